#include <strings.h>

#include <algorithm>

#include "httpserver/http.h"

namespace quorvel::httpserver {

using base::Error;
using base::Status;

const base::Sentinel ErrPattern("invalid or conflicting route pattern");

namespace {

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 1;  // past the leading "/"
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool IsParam(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

}  // namespace

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) {
      out.push_back(v);
    }
  }
  return out;
}

const std::string* Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) {
      return &v;
    }
  }
  return nullptr;
}

const std::string& Request::Param(const std::string& name) const {
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

Status Router::Handle(std::string_view pattern, Handler handler, Lane lane) {
  Route r;
  r.text = std::string(pattern);
  r.lane = lane;
  size_t space = pattern.find(' ');
  std::string_view path = pattern;
  if (space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    path = pattern.substr(space + 1);
  }
  if (path.empty() || path[0] != '/' || !handler) return Error(ErrPattern);
  r.subtree = path.size() > 1 && path.back() == '/';
  if (r.subtree) path.remove_suffix(1);
  r.segments = path == "/" ? std::vector<std::string>{} : Split(path);
  for (size_t i = 0; i < r.segments.size(); ++i) {
    const std::string& s = r.segments[i];
    if (s.empty() && !(i + 1 == r.segments.size() && r.subtree)) return Error(ErrPattern);
    if (s.size() > 5 && s.front() == '{' && s.substr(s.size() - 4) == "...}") {
      if (i + 1 != r.segments.size()) return Error(ErrPattern);
      r.rest = true;
    }
  }
  if (path == "/") r.subtree = true;
  for (const Route& other : routes_) {
    if (other.text == r.text) return Error(ErrPattern);
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return Status();
}

bool Router::Has(std::string_view pattern) const {
  return std::any_of(routes_.begin(), routes_.end(),
                     [&](const Route& r) { return r.text == pattern; });
}

Router::Match Router::Find(const Request& request) const {
  std::vector<std::string> parts =
      request.path == "/" ? std::vector<std::string>{} : Split(request.path);
  Match best;
  int best_score = -1;
  for (const Route& r : routes_) {
    std::map<std::string, std::string> params;
    size_t n = r.segments.size();
    bool ok = true;
    if (r.rest) {
      ok = parts.size() >= n;
    } else if (r.subtree) {
      ok = parts.size() >= n;
    } else {
      ok = parts.size() == n;
    }
    int literals = 0;
    for (size_t i = 0; ok && i < n; ++i) {
      const std::string& s = r.segments[i];
      if (r.rest && i + 1 == n) {
        std::string rest;
        for (size_t j = i; j < parts.size(); ++j) rest += (j == i ? "" : "/") + parts[j];
        params[s.substr(1, s.size() - 5)] = rest;
      } else if (IsParam(s)) {
        if (parts[i].empty()) ok = false;
        params[s.substr(1, s.size() - 2)] = parts[i];
      } else if (s != parts[i]) {
        ok = false;
      } else {
        ++literals;
      }
    }
    if (!ok) continue;
    best.path_matched = true;
    bool method_ok = r.method.empty() || r.method == request.method ||
                     (r.method == "GET" && request.method == "HEAD");
    if (!method_ok) {
      if (!best.allow.empty()) best.allow += ", ";
      best.allow += r.method;
      continue;
    }
    // Exact paths over subtrees, more literals first, a method over none.
    int score = (r.subtree ? 0 : 1 << 20) + literals * 4 + static_cast<int>(n) * 2 +
                (r.method.empty() ? 0 : 1);
    if (score > best_score) {
      best.route = &r;
      best_score = score;
      best.params = std::move(params);
    }
  }
  return best;
}

Lane Router::LaneOf(const Request& request) const {
  Match m = Find(request);
  return m.route == nullptr ? Lane::kWork : m.route->lane;
}

void Router::Serve(Request& request, ResponseWriter& response) const {
  Match m = Find(request);
  if (m.route == nullptr) {
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.SetHeader("X-Content-Type-Options", "nosniff");
    if (m.path_matched) {
      response.SetHeader("Allow", m.allow);
      response.Write(405, "Method Not Allowed\n");
    } else {
      response.Write(404, "404 page not found\n");
    }
    return;
  }
  request.params = std::move(m.params);
  m.route->handler(request, response);
}

}  // namespace quorvel::httpserver
