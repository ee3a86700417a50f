#include "supervisor/render.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "supervisor/errors.h"

namespace quorvel::supervisor {

namespace json = base::json;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const json::Value* FindFold(const json::Value& obj, std::string_view key) {
  if (const auto* v = obj.Find(key)) return v;
  for (const auto& [k, v] : obj.members) {
    if (EqualFold(k, key)) return &v;
  }
  return nullptr;
}

std::string Label(const std::string& key) {
  std::string l = key;
  std::replace(l.begin(), l.end(), '_', ' ');
  if (!l.empty()) l[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
  return l;
}

bool Scalar(const json::Value& v, std::string* text) {
  switch (v.kind) {
    case json::Value::Kind::kBool:
      *text = v.boolean ? "yes" : "no";
      return true;
    case json::Value::Kind::kNumber:
    case json::Value::Kind::kString:
      *text = v.text;
      return true;
    case json::Value::Kind::kNull:
      *text = "—";
      return true;
    default:
      return false;
  }
}

struct Entry {
  std::string role;
  std::string state;
  bool required = false;
  bool has_pid = false;
  std::string pid;
  std::string restarts = "0";
  std::string detail;
};

// A role entry as a lenient decoder reads it: missing members stay zero, mistyped ones
// refuse the whole list.
bool DecodeEntry(const json::Value& v, Entry* e) {
  if (!v.is_object()) return false;
  if (const auto* r = FindFold(v, "role")) {
    if (r->is_string())
      e->role = r->text;
    else if (!r->is_null())
      return false;
  }
  if (const auto* s = FindFold(v, "state")) {
    if (s->is_string())
      e->state = s->text;
    else if (!s->is_null())
      return false;
  }
  if (const auto* q = FindFold(v, "required_for_readiness")) {
    if (q->kind == json::Value::Kind::kBool)
      e->required = q->boolean;
    else if (!q->is_null())
      return false;
  }
  if (const auto* p = FindFold(v, "pid")) {
    if (p->kind == json::Value::Kind::kNumber) {
      if (p->text.find_first_not_of("0123456789") != std::string::npos) return false;
      e->has_pid = true;
      e->pid = p->text;
    } else if (!p->is_null()) {
      return false;
    }
  }
  if (const auto* c = FindFold(v, "restart_count")) {
    if (c->kind == json::Value::Kind::kNumber) {
      if (c->text.find_first_not_of("0123456789") != std::string::npos) return false;
      e->restarts = c->text;
      while (e->restarts.size() > 1 && e->restarts[0] == '0') e->restarts.erase(0, 1);
    } else if (!c->is_null()) {
      return false;
    }
  }
  for (const char* name : {"degraded_reason", "last_error", "last_exit"}) {
    const json::Value* d = v.Find(name);
    if (d != nullptr && d->is_string()) {
      e->detail = d->text;
      break;
    }
  }
  return true;
}

bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

base::Status writeRoleSummary(std::ostream& out, std::string_view raw) {
  auto data = json::Parse(raw);
  if (!data.ok() || !data->is_array()) return ErrProtocol;
  std::vector<Entry> entries;
  for (const auto& item : data->items) {
    Entry e;
    if (!DecodeEntry(item, &e)) return ErrProtocol;
    entries.push_back(std::move(e));
  }
  size_t ready = 0;
  bool all_required_ready = true;
  bool control_ready = false;
  std::set<std::string> seen;
  for (const Entry& e : entries) {
    bool is_ready = e.state == "ready";
    if (is_ready) ++ready;
    if (Blank(e.role) || !seen.insert(e.role).second || (!is_ready && e.required)) {
      all_required_ready = false;
    }
    if (e.role == "control" && is_ready && e.required) control_ready = true;
  }
  std::string opening = "Quorvel needs attention: ";
  if (all_required_ready && control_ready) {
    opening = ready == entries.size() ? "Quorvel is healthy: "
                                      : "Quorvel is ready with optional features degraded: ";
  }
  std::string text =
      opening + std::to_string(ready) + "/" + std::to_string(entries.size()) + " roles ready.";
  for (const Entry& e : entries) {
    std::vector<std::string> notes;
    if (!e.required) notes.push_back("optional");
    if (e.has_pid) notes.push_back("pid " + e.pid);
    if (e.restarts != "0") notes.push_back(e.restarts + " restart(s)");
    if (e.state != "ready" && !e.detail.empty()) notes.push_back(e.detail);
    std::string name = e.role;
    if (name.size() < 24) name.append(24 - name.size(), ' ');
    text += "\n  " + name + " " + e.state;
    if (!notes.empty()) {
      text += " — ";
      for (size_t i = 0; i < notes.size(); ++i) text += (i ? ", " : "") + notes[i];
    }
  }
  text += "\nUse `quorvel --output json service status` for full diagnostics.\n";
  out << text;
  if (!out) return base::Error::Message("write role summary");
  return base::Status();
}

std::vector<std::string> renderHuman(const json::Value* value, int indent) {
  std::vector<std::string> lines;
  if (value == nullptr) return lines;
  const std::string pad(static_cast<size_t>(indent), ' ');
  std::string text;
  if (value->is_object()) {
    std::vector<const std::pair<std::string, json::Value>*> members;
    for (const auto& m : value->members) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* m : members) {
      if (Scalar(m->second, &text)) {
        lines.push_back(pad + Label(m->first) + ": " + text);
      } else {
        lines.push_back(pad + Label(m->first) + ":");
        auto sub = renderHuman(&m->second, indent + 2);
        lines.insert(lines.end(), sub.begin(), sub.end());
      }
    }
    return lines;
  }
  if (value->is_array()) {
    if (value->items.empty()) return {pad + "None."};
    for (const auto& item : value->items) {
      if (Scalar(item, &text)) {
        lines.push_back(pad + "• " + text);
      } else {
        lines.push_back(pad + "•");
        auto sub = renderHuman(&item, indent + 2);
        lines.insert(lines.end(), sub.begin(), sub.end());
      }
    }
    return lines;
  }
  if (value->is_null()) return lines;
  Scalar(*value, &text);
  return {pad + text};
}

}  // namespace quorvel::supervisor
