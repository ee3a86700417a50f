// The configuration export: the canonical source files of a configuration as one review
// text, optionally with every value that identifies people, chats, addresses, commands or
// secret references replaced by a placeholder.
#include "control/configuration/export.h"

#include "base/sha256.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/render.h"

namespace quorvel::configuration {

base::Result<Value> exportDecode(std::string_view json) { return DecodeFirstJSONValue(json); }

namespace {

Value* MapAt(Value& v, std::string_view key) {
  Value* x = v.is_map() ? v.Find(key) : nullptr;
  return x != nullptr && x->is_map() ? x : nullptr;
}

void SanitizeOwners(Value& cfg) {
  Value* owners = MapAt(cfg, "owners");
  if (owners == nullptr) return;
  for (Member& o : owners->map()) {
    if (!o.value.is_map()) continue;
    o.value.Set("display_name", Value::String("<redacted-owner>"));
    if (Value* ids = MapAt(o.value, "identities")) {
      for (Member& kind : ids->map()) {
        kind.value = Value::NewList({Value::String("<redacted-identity>")});
      }
    }
  }
}

void SanitizeAgents(Value& cfg) {
  Value* agents = MapAt(cfg, "agents");
  if (agents == nullptr) return;
  for (Member& a : agents->map()) {
    if (a.value.is_map()) a.value.Set("instructions", Value::String("<redacted-agent-instructions>"));
  }
}

void SanitizeRouting(Value& cfg) {
  Value* routing = MapAt(cfg, "routing");
  if (routing == nullptr) return;
  if (Value* routes = MapAt(*routing, "routes")) {
    for (Member& r : routes->map()) {
      if (!r.value.is_map()) continue;
      r.value.Set("conversation", Value::String("<redacted-chat>"));
      if (Value* access = MapAt(r.value, "access")) {
        Value* senders = access->Find("senders");
        if (senders != nullptr && senders->is_list() && !senders->list().empty()) {
          *senders = Value::NewList({Value::String("<redacted-caller>")});
        }
      }
    }
  }
  if (Value* roles = MapAt(*routing, "sender_roles")) {
    for (Member& account : roles->map()) {
      if (!account.value.is_map()) continue;
      // The map keeps its keys in ascending byte order: the place of each sender.
      Value renamed = Value::NewMap();
      size_t place = 0;
      for (Member& sender : account.value.map()) {
        renamed.Set("<redacted-sender-" + std::to_string(place++) + ">", std::move(sender.value));
      }
      account.value = std::move(renamed);
    }
  }
}

void SanitizeAddons(Value& cfg) {
  Value* addons = MapAt(cfg, "addons");
  if (addons == nullptr) return;
  for (Member& a : addons->map()) {
    if (Value* settings = MapAt(a.value, "settings")) {
      for (Member& s : settings->map()) s.value = Value::String("<redacted-setting>");
    }
  }
}

void SanitizeServers(Value& cfg) {
  Value* mcp = MapAt(cfg, "mcp");
  Value* servers = mcp != nullptr ? MapAt(*mcp, "servers") : nullptr;
  if (servers == nullptr) return;
  for (Member& s : servers->map()) {
    Value& server = s.value;
    if (!server.is_map()) continue;
    const Value* transport = server.Find("transport");
    if (transport == nullptr || !transport->is_string()) continue;
    if (transport->text() == "http") {
      server.Set("url", Value::String("<redacted-url>"));
      Value* token = server.Find("bearer_token_env");
      if (token != nullptr && !token->is_null()) *token = Value::String("<redacted-secret-reference>");
    } else if (transport->text() == "stdio") {
      server.Set("command", Value::String("<redacted-command>"));
      Value* args = server.Find("args");
      bool had_items = args != nullptr && args->is_list() && !args->list().empty();
      server.Set("args", had_items ? Value::NewList({Value::String("<redacted-argument>")})
                                   : Value::NewList());
      Value* cwd = server.Find("cwd");
      if (cwd != nullptr && !cwd->is_null()) *cwd = Value::String("<redacted-directory>");
      server.Set("sha256", Value::String("<redacted-digest>"));
      if (Value* env = MapAt(server, "env_from")) {
        for (Member& e : env->map()) e.value = Value::String("<redacted-secret-reference>");
      }
    }
  }
}

}  // namespace

base::Result<Value> SanitizedConfiguration(const Value& configuration, bool replace_listen) {
  QUORVEL_ASSIGN_OR_RETURN(Value cfg, exportDecode(marshalConfigurationValue(configuration)));
  if (!cfg.is_map()) return ErrSourceComposition;
  if (replace_listen) cfg.Set("listen", Value::String("<redacted-listen-address>"));
  SanitizeOwners(cfg);
  SanitizeAgents(cfg);
  SanitizeRouting(cfg);
  SanitizeAddons(cfg);
  SanitizeServers(cfg);
  return cfg;
}

std::string RenderExportBundle(const SourceBundle& bundle, bool sanitised) {
  std::string out;
  if (sanitised) {
    out += "# QUORVEL SANITIZED EXPORT: review-only and intentionally non-importable.\n";
    out += "# Replace every <redacted-...> placeholder from an exact owner-private source "
           "before validation.\n\n";
  }
  for (const auto& [path, text] : bundle.Files) {
    out += "# ===== " + path + " =====\n";
    out += text;
    if (text.empty() || text.back() != '\n') out += "\n";
    out += "\n";
  }
  return out;
}

base::Result<std::string> ExportYAML(const base::Context& ctx, std::string_view json,
                                     bool sanitise) {
  QUORVEL_ASSIGN_OR_RETURN(Value cfg, exportDecode(json));
  if (sanitise) {
    QUORVEL_ASSIGN_OR_RETURN(cfg, SanitizedConfiguration(cfg, true));
  }
  QUORVEL_ASSIGN_OR_RETURN(SourceBundle bundle,
                           NormalizedSourceBundle(ctx, marshalConfigurationValue(cfg)));
  return RenderExportBundle(bundle, sanitise);
}

std::string ExportImplementationDigest() {
  return base::Sha256Hex(internal::ExportImplementation());
}

}  // namespace quorvel::configuration
