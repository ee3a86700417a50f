// Resolving the serve secrets and collecting the provider environment from a captured
// start-up snapshot.
#include <ostream>
#include <vector>

#include "control/configuration/errors.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/internal/value_access.h"
#include "control/configuration/reasoning.h"
#include "control/configuration/startup_secrets.h"

namespace quorvel::configuration {

const base::Sentinel ErrStartupSecrets("startup secret preparation refused");

namespace {

constexpr const char kValueMarker[] = "[redacted startup secret]";

struct StartupSecretContract {
  std::vector<std::string> optional;
  std::string soniox;
};

base::Result<std::shared_ptr<const StartupSecretContract>> startupSecretContract() {
  static const auto* loaded = new base::Result<std::shared_ptr<const StartupSecretContract>>(
      []() -> base::Result<std::shared_ptr<const StartupSecretContract>> {
        auto doc = configurationRaw(internal::StartupSecretRegistry());
        if (!doc.ok() || !doc->is_map()) return ErrStartupSecrets;
        auto c = std::make_shared<StartupSecretContract>();
        for (const Member& m : doc->map()) {
          if (m.key == "source_inputs") {
            if (!m.value.is_map()) return ErrStartupSecrets;
          } else if (m.key == "optional_provider_names") {
            if (!m.value.is_list()) return ErrStartupSecrets;
            for (const Value& n : m.value.list()) {
              if (!n.is_string()) return ErrStartupSecrets;
              c->optional.push_back(n.text());
            }
          } else if (m.key == "soniox_api_key_env") {
            if (!m.value.is_string()) return ErrStartupSecrets;
            c->soniox = m.value.text();
          } else {
            return ErrStartupSecrets;
          }
        }
        if (c->optional.empty() || c->soniox.empty()) return ErrStartupSecrets;
        return std::shared_ptr<const StartupSecretContract>(std::move(c));
      }());
  return *loaded;
}

using internal::Get;

std::string Text(const Value* v) { return v != nullptr && v->is_string() ? v->text() : ""; }

}  // namespace

base::Result<std::shared_ptr<const ServeSecrets>> ResolveServeSecrets(
    const base::Context& ctx, std::string_view transport,
    const std::optional<std::string>& database, const SecretSnapshot* snapshot) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  auto s = std::make_shared<ServeSecrets>();
  if (!transport.empty()) {
    s->transport_ = base::Secret(std::string(transport), kValueMarker);
  } else if (const base::Secret* t = SecretSnapshot::Lookup(snapshot, "QUORVEL_TRANSPORT_TOKEN")) {
    s->transport_ = t->Clone();
  } else {
    return base::Error::Message(
        "QUORVEL_TRANSPORT_TOKEN is missing from the environment and secrets.env");
  }
  if (database) {
    s->database_.emplace(*database, kValueMarker);
  } else if (const base::Secret* k = SecretSnapshot::Lookup(snapshot, "QUORVEL_DB_KEY")) {
    s->database_.emplace(k->Clone());
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return std::shared_ptr<const ServeSecrets>(std::move(s));
}

base::Status ValidateStartupTokens(const base::Context& ctx, std::string_view admin,
                                   std::string_view transport) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (admin.size() < 24) {
    return base::Error::Message("QUORVEL_ADMIN_TOKEN must contain at least 24 characters");
  }
  if (transport.size() < 24) {
    return base::Error::Message("QUORVEL_TRANSPORT_TOKEN must contain at least 24 characters");
  }
  if (base::ConstantTimeEqual(admin, transport)) {
    return base::Error::Message("admin and transport tokens must be different");
  }
  return base::Status();
}

std::map<std::string, std::string> ControlProviderEnvironment::Values(
    const ControlProviderEnvironment* env) {
  std::map<std::string, std::string> out;
  if (env == nullptr) return out;
  for (const auto& [name, value] : env->values_) out[name] = std::string(value.Reveal());
  return out;
}

std::ostream& operator<<(std::ostream& os, const ControlProviderEnvironment& env) {
  const std::string marker = env.String();
  os.width(0);
  return os.write(marker.data(), static_cast<std::streamsize>(marker.size()));
}

base::Result<std::shared_ptr<const ControlProviderEnvironment>> CollectControlProviderEnvironment(
    const base::Context& ctx, std::string_view json, const SecretSnapshot* snapshot) {
  QUORVEL_ASSIGN_OR_RETURN(Value config, reasoningConfiguration(ctx, json));
  QUORVEL_ASSIGN_OR_RETURN(auto contract, startupSecretContract());
  auto env = std::make_shared<ControlProviderEnvironment>();
  auto store = [&](const std::string& name, const base::Secret& value) {
    env->values_.insert_or_assign(name, value.Clone());
  };
  if (const Value* accounts = Get(config, "accounts"); accounts != nullptr && accounts->is_map()) {
    for (const Member& a : accounts->map()) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      const Value* enabled = Get(a.value, "enabled");
      if (enabled == nullptr || !enabled->is_bool() || !enabled->boolean() ||
          Text(Get(a.value, "channel")) != "telegram") {
        continue;
      }
      const Value* var = Get(a.value, "telegram_token_env");
      if (var == nullptr) {
        return base::Error::Message("validated Telegram account has no token environment");
      }
      const std::string name = Text(var);
      const base::Secret* value = SecretSnapshot::Lookup(snapshot, name);
      if (value == nullptr) {
        return base::Error::Message("Telegram account " + a.key + " requires " + name);
      }
      store(name, *value);
    }
  }
  const Value* mcp = Get(config, "mcp");
  const Value* servers = mcp != nullptr ? Get(*mcp, "servers") : nullptr;
  if (servers != nullptr && servers->is_map()) {
    for (const Member& s : servers->map()) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      const Value* enabled = Get(s.value, "enabled");
      if (enabled == nullptr || !enabled->is_bool() || !enabled->boolean()) continue;
      std::vector<std::string> names;
      if (Text(Get(s.value, "transport")) == "http") {
        if (const Value* b = Get(s.value, "bearer_token_env")) names.push_back(Text(b));
      } else if (const Value* from = Get(s.value, "env_from"); from != nullptr && from->is_map()) {
        for (const Member& e : from->map()) names.push_back(Text(&e.value));
      }
      for (const std::string& name : names) {
        const base::Secret* value = SecretSnapshot::Lookup(snapshot, name);
        if (value == nullptr) {
          return base::Error::Message("MCP server requires secret reference " + name);
        }
        store(name, *value);
      }
    }
  }
  for (const std::string& name : contract->optional) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (const base::Secret* value = SecretSnapshot::Lookup(snapshot, name)) store(name, *value);
  }
  if (const base::Secret* value = SecretSnapshot::Lookup(snapshot, contract->soniox)) {
    store(contract->soniox, *value);
    env->soniox_unavailable_ = false;
  } else {
    const Value* speech = Get(config, "speech");
    env->soniox_unavailable_ =
        speech != nullptr && (Text(Get(*speech, "transcription")) == "soniox" ||
                              Text(Get(*speech, "text_to_speech")) == "soniox");
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return std::shared_ptr<const ControlProviderEnvironment>(std::move(env));
}

}  // namespace quorvel::configuration
