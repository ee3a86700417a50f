#include "api_client.h"

#include <arpa/inet.h>

#include "cli.h"
#include "httpclient/client.h"

namespace quorvel::cli {

namespace {

const base::Sentinel ErrResponseLimit("Control response exceeds limit");
const base::Sentinel ErrListen("saved control listen address is invalid");
constexpr size_t kReplyLimit = 8388608;

// Checks an endpoint: http or https, a host, no user information, query or fragment.
bool ValidEndpoint(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  std::string rest = url.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string::npos) return false;
  std::string authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return !host.empty();
}

}  // namespace

base::Result<APIReply> cliAPIRequest(const base::Context& ctx, const std::string& endpoint,
                                     const std::string& token, const apiArguments& args) {
  if (!ValidEndpoint(endpoint)) return errArguments;
  httpclient::Request req;
  req.method = args.method;
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + args.path;
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (args.body) {
    req.has_body = true;
    req.body = base::json::Encode(*args.body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = std::chrono::seconds(30);
  req.body_limit = kReplyLimit;
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) {
    if (resp.Is(httpclient::ErrBodyLimit)) return ErrResponseLimit;
    return resp.status();
  }
  APIReply reply;
  reply.status = resp->status;
  if (resp->body.find_first_not_of(" \t\r\n") == std::string::npos) {
    reply.value = base::json::Value::Null();
  } else if (auto v = base::json::ParseFirst(resp->body); v.ok()) {
    reply.value = std::move(*v);
  } else {
    reply.value = base::json::Value::String(resp->body);
  }
  return reply;
}

base::Result<std::string> EndpointFromListen(const std::string& listen) {
  std::string host, port;
  if (!listen.empty() && listen[0] == '[') {
    size_t close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return base::Error::Message("split listen address: " + listen);
    }
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos || listen.find(':') != colon) {
      return base::Error::Message("split listen address: " + listen);
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (v4.s_addr == 0) host = "127.0.0.1";
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr any = IN6ADDR_ANY_INIT;
    bool mapped_any = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr32[3] == 0;
    if (mapped_any)
      host = "127.0.0.1";
    else if (std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(any.s6_addr)))
      host = "::1";
  } else {
    return ErrListen;
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port;
}

base::Result<Flags> cliFlags(const std::vector<std::string>& words,
                             const std::map<std::string, bool>& allowed) {
  Flags out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() >= 2 && w.compare(0, 2, "--") == 0) {
      std::string body = w.substr(2);
      size_t eq = body.find('=');
      std::string name = body.substr(0, eq);
      auto it = allowed.find(name);
      if (it == allowed.end() || out.values.contains(name)) return errArguments;
      if (!it->second) {
        if (eq != std::string::npos) return errArguments;
        out.values[name] = "true";
      } else if (eq != std::string::npos) {
        out.values[name] = body.substr(eq + 1);
      } else {
        if (i + 1 >= words.size()) return errArguments;
        out.values[name] = words[++i];
      }
      continue;
    }
    if (!w.empty() && w[0] == '-') return errArguments;
    out.positional.push_back(w);
  }
  return out;
}

}  // namespace quorvel::cli
