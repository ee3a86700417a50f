#include "envelope.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace quorvel::cli {

namespace json = base::json;
using json::Value;

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Label(const std::string& key) {
  std::string l = key;
  std::replace(l.begin(), l.end(), '_', ' ');
  if (!l.empty()) l[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(l[0])));
  return l;
}

const Value* Member(const Value& v, const char* key) {
  return v.is_object() ? v.Find(key) : nullptr;
}

std::string Text(const Value* v) { return v && v->is_string() ? v->text : std::string(); }

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

std::string EnvelopeLine(const Value& envelope) {
  return json::Encode(envelope, {.sort_keys = true, .escape_html = true});
}

Value cliRedact(const Value& v) {
  if (v.is_object()) {
    Value out = Value::Object();
    for (const auto& [k, m] : v.members) {
      std::string lk = Lower(k);
      bool secret = false;
      for (const char* word : {"password", "secret", "token", "authorization", "cookie"}) {
        secret = secret || lk.find(word) != std::string::npos;
      }
      out.members.emplace_back(k, secret ? Value::String("[redacted]") : cliRedact(m));
    }
    return out;
  }
  if (v.is_array()) {
    Value out = Value::Array();
    for (const auto& i : v.items) out.items.push_back(cliRedact(i));
    return out;
  }
  return v;
}

bool cliScalar(const Value& v, std::string* text) {
  switch (v.kind) {
    case Value::Kind::kNull:
      *text = "—";
      return true;
    case Value::Kind::kBool:
      *text = v.boolean ? "yes" : "no";
      return true;
    case Value::Kind::kNumber:
    case Value::Kind::kString:
      *text = v.text;
      return true;
    default:
      return false;
  }
}

void cliHuman(const Value& v, int indent, std::vector<std::string>* lines) {
  const std::string pad(static_cast<size_t>(indent), ' ');
  std::string text;
  if (v.is_object()) {
    std::vector<const std::pair<std::string, Value>*> members;
    for (const auto& m : v.members) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(),
                     [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* m : members) {
      if (cliScalar(m->second, &text)) {
        lines->push_back(pad + Label(m->first) + ": " + text);
      } else {
        lines->push_back(pad + Label(m->first) + ":");
        cliHuman(m->second, indent + 2, lines);
      }
    }
  } else if (v.is_array()) {
    if (v.items.empty()) lines->push_back(pad + "None.");
    for (const auto& item : v.items) {
      if (cliScalar(item, &text)) {
        lines->push_back(pad + "• " + text);
      } else {
        lines->push_back(pad + "•");
        cliHuman(item, indent + 2, lines);
      }
    }
  } else if (!v.is_null()) {
    cliScalar(v, &text);
    lines->push_back(pad + text);
  }
}

int64_t cliCount(const Value* v) {
  if (v == nullptr || v->kind != Value::Kind::kNumber) return 0;
  const std::string& t = v->text;
  if (t.find_first_of(".eE") != std::string::npos) return 0;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec == std::errc::result_out_of_range) {
    return t[0] == '-' ? 0 : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return n > 0 ? n : 0;
}

bool cliPublicHuman(const std::string& command, const Value& v, std::string* text) {
  std::vector<std::string> lines;
  if (command == "config diff") {
    const Value* diff = Member(v, "semantic_diff");
    if (diff == nullptr || !diff->is_array() || diff->items.empty()) {
      *text = "No semantic config changes.";
      return true;
    }
    lines.push_back(Format("%zu semantic config change(s):", diff->items.size()));
    for (const auto& i : diff->items) lines.push_back("  " + (i.is_string() ? i.text : ""));
  } else if (command == "config status") {
    const Value* active = Member(v, "active_revision");
    if (active != nullptr && active->is_object()) {
      std::string actor = Text(Member(*active, "actor"));
      if (actor.empty()) actor = "unknown";
      lines.push_back(Format("Active config: revision %lld by %s (%s)",
                             static_cast<long long>(cliCount(Member(*active, "id"))), actor.c_str(),
                             Text(Member(*active, "sha256")).substr(0, 12).c_str()));
    } else {
      lines.push_back("Active config: none");
    }
    const char* pairs[][2] = {{"Running process", "runtime_matches_active"},
                              {"Canonical YAML bundle", "canonical_matches_active"},
                              {"Exact source bundle", "source_bundle_matches_active"},
                              {"Restart snapshot", "snapshot_matches_active"}};
    for (auto& p : pairs) {
      const Value* m = Member(v, p[1]);
      bool in_sync = m && m->kind == Value::Kind::kBool && m->boolean;
      lines.push_back(Format("  %-22s %s", p[0], in_sync ? "in sync" : "DRIFTED"));
    }
    const Value* runtime_diff = Member(v, "runtime_diff");
    if (runtime_diff && runtime_diff->is_array() && !runtime_diff->items.empty()) {
      lines.push_back(
          Format("Restart pending for %zu runtime path(s).", runtime_diff->items.size()));
    }
    for (auto& p : {std::pair{"Canonical config error", "canonical_error"},
                    std::pair{"Snapshot error", "snapshot_error"}}) {
      const Value* m = Member(v, p.second);
      if (m && m->is_string()) lines.push_back(std::string(p.first) + ": " + m->text);
    }
  } else if (command == "config revisions") {
    if (!v.is_array()) return false;
    if (v.items.empty()) {
      *text = "No config revisions.";
      return true;
    }
    for (const auto& i : v.items) {
      const Value* a = Member(i, "active");
      bool active = a && a->kind == Value::Kind::kBool && a->boolean;
      lines.push_back(Format(
          "%s %-5lld %-25s %-18s %s", active ? "*" : " ",
          static_cast<long long>(cliCount(Member(i, "id"))), Text(Member(i, "created_at")).c_str(),
          Text(Member(i, "actor")).c_str(), Text(Member(i, "sha256")).substr(0, 12).c_str()));
    }
  } else if (command == "operations queue") {
    const Value* h = Member(v, "health");
    Value empty = Value::Object();
    const Value& health = h && h->is_object() ? *h : empty;
    auto count = [&](const char* k) { return static_cast<long long>(cliCount(Member(health, k))); };
    bool healthy = count("failed") == 0 && count("retried") == 0 && count("expired_running") == 0 &&
                   count("ambiguous_deliveries") == 0 && count("ambiguous_effects") == 0 &&
                   count("invariant_violations") == 0;
    lines.push_back(Format("Queue %s: %lld queued, %lld running, %lld failed, %lld retried.",
                           healthy ? "is healthy" : "needs attention", count("queued"),
                           count("running"), count("failed"), count("retried")));
    if (count("expired_running")) {
      lines.push_back(
          Format("  %lld running job(s) have expired leases.", count("expired_running")));
    }
    if (count("ambiguous_deliveries") || count("ambiguous_effects")) {
      lines.push_back(Format("  %lld ambiguous delivery item(s), %lld ambiguous effect(s).",
                             count("ambiguous_deliveries"), count("ambiguous_effects")));
    }
    if (count("invariant_violations")) {
      lines.push_back(
          Format("  %lld queue invariant violation(s).", count("invariant_violations")));
    }
    const Value* jobs = Member(v, "attention_jobs");
    if (jobs && jobs->is_array() && !jobs->items.empty()) {
      lines.push_back("Work requiring attention:");
      for (size_t i = 0; i < jobs->items.size() && i < 8; ++i) {
        const Value& j = jobs->items[i];
        std::string kind = Text(Member(j, "kind")), state = Text(Member(j, "state"));
        lines.push_back(Format("  %s: %s (attempt %lld)", kind.empty() ? "unknown" : kind.c_str(),
                               state.empty() ? "unknown" : state.c_str(),
                               static_cast<long long>(cliCount(Member(j, "attempts")))));
      }
      if (jobs->items.size() > 8) {
        lines.push_back(Format("  …and %zu more", jobs->items.size() - 8));
      }
    }
    lines.push_back("Use `quorvel --output json operations queue` for full diagnostics.");
  } else if (command == "capability status") {
    std::vector<std::pair<std::string, std::string>> rows;
    const Value* caps = Member(v, "capabilities");
    if (caps && caps->is_array()) {
      for (const auto& c : caps->items) {
        const Value* id = Member(c, "capability_id");
        const Value* impls = Member(c, "implementations");
        if (!id || !id->is_string() || !impls || !impls->is_array()) continue;
        int best = -1;
        for (const auto& i : impls->items) {
          std::string r = Text(Member(i, "readiness"));
          int rank = r == "ready" ? 2 : r == "degraded" ? 1 : r == "setup_required" ? 0 : -1;
          best = std::max(best, rank);
        }
        const char* states[] = {"setup required", "degraded", "ready"};
        rows.emplace_back(id->text, best < 0 ? "unavailable" : states[best]);
      }
    }
    std::stable_sort(rows.begin(), rows.end());
    size_t ready =
        std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.second == "ready"; });
    lines.push_back(
        Format("Quorvel capabilities: %zu/%zu ready (rollout scopes are not runtime gates)", ready,
               rows.size()));
    for (const auto& r : rows)
      lines.push_back(Format("  %-34s %s", r.first.c_str(), r.second.c_str()));
  } else {
    return false;
  }
  *text = Join(lines);
  return true;
}

base::Status cliEmit(std::ostream& out, const std::string& format, const std::string& command,
                     const Value& value) {
  Value redacted = cliRedact(value);
  if (format == "json") {
    Value envelope = Value::Object({{"schema", Value::String(kEnvelopeSchema)},
                                    {"command", Value::String(command)},
                                    {"ok", Value::Bool(true)},
                                    {"data", redacted}});
    out << EnvelopeLine(envelope) << "\n";
  } else {
    std::string text;
    if (cliPublicHuman(command, redacted, &text)) {
      out << text << "\n";
    } else {
      std::vector<std::string> lines;
      cliHuman(redacted, 0, &lines);
      if (lines.empty()) lines.push_back("Completed.");
      out << Join(lines) << "\n";
    }
  }
  out.flush();
  if (!out) return base::Error::Message("write command result");
  return base::Status();
}

base::Status cliEmitFailure(std::ostream& out, const std::string& command,
                            const std::string& code, const std::string& message) {
  Value envelope = Value::Object(
      {{"schema", Value::String(kEnvelopeSchema)},
       {"command", Value::String(command)},
       {"ok", Value::Bool(false)},
       {"error", Value::Object({{"code", Value::String(code)},
                                {"message", Value::String(message)}})}});
  out << EnvelopeLine(envelope) << "\n";
  out.flush();
  if (!out) return base::Error::Message("write command result");
  return base::Status();
}

}  // namespace quorvel::cli
