#include "control/configuration/compiler.h"

#include <set>

#include "control/configuration/browser_profiles.h"
#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/value_access.h"
#include "control/configuration/migrate.h"
#include "control/configuration/policy.h"
#include "control/configuration/reasoning.h"
#include "control/configuration/render.h"
#include "control/configuration/types.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

namespace {

constexpr size_t kMaxConfigurationText = 8 * 1024 * 1024;

// The stored "schema_version" as an unsigned count, when it is a JSON number.
std::optional<uint64_t> SchemaOf(const Value& v) {
  if (!v.is_map()) return std::nullopt;
  const Value* s = v.Find("schema_version");
  if (s == nullptr || !s->is_number()) return std::nullopt;
  return ParseUint64(s->text());
}

base::Result<std::string> Migrated(const base::Context& ctx, std::string_view json) {
  QUORVEL_ASSIGN_OR_RETURN(ConfigurationMigration m, MigrateConfigurationValue(ctx, json));
  if (!m.Changed) return ErrConfigurationCompiler;
  return m.JSON;
}

class ProductSourceCompiler final : public SourceCompiler {
 public:
  ProductSourceCompiler(Compiler compiler, std::string home, CapturedHydrationEnvironment env,
                        std::string listen)
      : compiler_(std::move(compiler)),
        home_(std::move(home)),
        env_(std::move(env)),
        listen_(std::move(listen)) {}

  base::Result<std::string> CompileSource(const base::Context& ctx,
                                          const SourceBundle& bundle) override {
    QUORVEL_ASSIGN_OR_RETURN(std::string composed, ComposeSourceFiles(ctx, bundle, listen_));
    auto main = bundle.Files.find("quorvel.yaml");
    QUORVEL_ASSIGN_OR_RETURN(
        uint16_t schema,
        SourceSchemaText(ctx, main != bundle.Files.end() ? main->second : std::string()));
    if (bundle.SchemaVersion == 2 && schema >= 12 && schema <= 19) {
      QUORVEL_ASSIGN_OR_RETURN(composed, Migrated(ctx, composed));
    }
    base::Result<RuntimeDerivation> d = compiler_.compile(ctx, composed, home_, env_);
    if (!d.ok() && bundle.SchemaVersion == 2) {
      // A refusal at a key of the composed document names the source file of the key.
      base::Result<Value> doc = configurationRaw(composed);
      if (doc.ok()) return LocateComposedKey(d.error(), *doc);
    }
    if (!d.ok()) return std::move(d).error();
    return d->JSON();
  }
  base::Status InspectSource(const base::Context& ctx, const SourceBundle& bundle) override {
    return ComposeSourceFiles(ctx, bundle, listen_).status();
  }
  base::Result<uint16_t> SourceSchema(const base::Context& ctx, std::string_view text) override {
    return SourceSchemaText(ctx, text);
  }

 private:
  Compiler compiler_;
  std::string home_;
  CapturedHydrationEnvironment env_;
  std::string listen_;
};

}  // namespace

Compiler Compiler::Default() { return Compiler(hotwordregex::CompileSourceHotwordRegex); }

base::Result<RuntimeDerivation> Compiler::CompileActive(
    const base::Context& ctx, std::string_view json, std::string_view home,
    const CapturedHydrationEnvironment& env) const {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (json.size() > kMaxConfigurationText) return ErrConfigurationType;
  QUORVEL_ASSIGN_OR_RETURN(Value raw, configurationRaw(json));
  std::string text(json);
  if (auto schema = SchemaOf(raw); schema && *schema >= 10 && *schema <= 19) {
    QUORVEL_ASSIGN_OR_RETURN(text, Migrated(ctx, text));
  }
  return compile(ctx, text, home, env);
}

base::Result<RuntimeDerivation> Compiler::compile(const base::Context& ctx,
                                                  std::string_view json, std::string_view home,
                                                  const CapturedHydrationEnvironment& env) const {
  if (home.empty() || home[0] != '/' || env.WorkingDirectory.empty() ||
      env.WorkingDirectory[0] != '/') {
    return ErrConfigurationCompiler;
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_ASSIGN_OR_RETURN(Value decoded, decodeConfigurationData(ctx, json, true));
  QUORVEL_RETURN_IF_ERROR(
      validateHomeConfigurationPathsValue(ctx, decoded, home, env.WorkingDirectory));
  QUORVEL_ASSIGN_OR_RETURN(RuntimeDerivation d, DeriveConfigurationRuntime(ctx, json, home, env));
  QUORVEL_RETURN_IF_ERROR(ValidateConfigurationBrowserProfiles(ctx, d.JSON(), home));
  QUORVEL_ASSIGN_OR_RETURN(Value hydrated, configurationRaw(d.HydratedJSON()));
  QUORVEL_RETURN_IF_ERROR(
      validateDerivedConfigurationPathsValue(ctx, hydrated, home, env.WorkingDirectory));
  QUORVEL_RETURN_IF_ERROR(validateReasoningConfigurationValue(ctx, hydrated));
  QUORVEL_RETURN_IF_ERROR(validateConfigurationResourceValue(ctx, hydrated));
  QUORVEL_RETURN_IF_ERROR(validateConfigurationIdentityValue(ctx, hydrated));
  QUORVEL_RETURN_IF_ERROR(validateConfigurationCapabilityValue(ctx, hydrated));
  QUORVEL_RETURN_IF_ERROR(validateConfigurationInteractionValue(ctx, hydrated));
  QUORVEL_RETURN_IF_ERROR(validateConfigurationMCPValue(ctx, hydrated));
  QUORVEL_RETURN_IF_ERROR(validateConfigurationExtensionValue(ctx, hydrated));
  QUORVEL_RETURN_IF_ERROR(validateConfigurationRouteGraphValue(ctx, hydrated));
  QUORVEL_ASSIGN_OR_RETURN(d.hotwords_, compileConfigurationHotwords(ctx, hydrated, regex_));
  d.has_hotwords_ = true;
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return d;
}

std::shared_ptr<SourceCompiler> Compiler::Source(std::string home,
                                                 CapturedHydrationEnvironment env,
                                                 std::string listen) const {
  return std::make_shared<ProductSourceCompiler>(*this, std::move(home), std::move(env),
                                                 std::move(listen));
}

std::string canonicalTelegramMigrationEnvironment(std::string_view account) {
  std::string out = "QUORVEL_TELEGRAM_";
  size_t i = 0;
  while (i < account.size()) {
    unsigned char c = static_cast<unsigned char>(account[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      ++i;
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      // One "_" per character: a multi-byte character counts once.
      size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      out.push_back('_');
      i += std::min(len, account.size() - i);
    }
  }
  return out + "_TOKEN";
}

namespace {

using internal::Get;

bool True(const Value* v) { return v != nullptr && v->is_bool() && v->boolean(); }

std::string Text(const Value* v) { return v != nullptr && v->is_string() ? v->text() : ""; }

}  // namespace

base::Result<MigrationSource> Compiler::PrepareMigration(const base::Context& ctx,
                                                         const SourceBundle& rollback,
                                                         std::string_view home,
                                                         const CapturedHydrationEnvironment& env,
                                                         std::string_view listen) const {
  auto main = rollback.Files.find("quorvel.yaml");
  auto schema = SourceSchemaText(ctx, main != rollback.Files.end() ? main->second : "");
  if (!schema.ok() || *schema < 8 || *schema > 19) return ErrConfigurationMigration;
  QUORVEL_ASSIGN_OR_RETURN(std::string legacy, ComposeSourceFiles(ctx, rollback, listen));
  QUORVEL_ASSIGN_OR_RETURN(ConfigurationMigration migrated,
                           MigrateConfigurationValue(ctx, legacy));
  if (!migrated.Changed) return ErrConfigurationMigration;
  QUORVEL_ASSIGN_OR_RETURN(Value tree, configurationRaw(migrated.JSON));
  if (const Value* accounts = Get(tree, "accounts"); accounts != nullptr && accounts->is_map()) {
    for (const Member& a : accounts->map()) {
      if (Text(Get(a.value, "channel")) != "telegram") continue;
      const Value* env_name = Get(a.value, "telegram_token_env");
      if (env_name == nullptr) continue;
      if (!env_name->is_string() ||
          env_name->text() != canonicalTelegramMigrationEnvironment(a.key)) {
        return ErrConfigurationMigration;
      }
    }
  }
  if (const Value* agents = Get(tree, "agents"); agents != nullptr && agents->is_map()) {
    for (const Member& a : agents->map()) {
      const Value* rt = Get(a.value, "runtime");
      const Value& holder = rt != nullptr && rt->is_map() ? *rt : a.value;
      const Value* codex = Get(holder, "codex");
      const Value* search = Get(holder, "search");
      const Value* x = codex != nullptr ? Get(*codex, "web_search_allowed_domains") : nullptr;
      const Value* y = search != nullptr ? Get(*search, "allowed_domains") : nullptr;
      if (x != nullptr && y != nullptr && x->is_list() && y->is_list() && !x->list().empty() &&
          !y->list().empty() && *x != *y) {
        return ErrConfigurationMigration;
      }
    }
  }
  const bool stickers = True(Get(Get(tree, "stickers") ? *Get(tree, "stickers") : Value(),
                                 "enabled"));
  QUORVEL_ASSIGN_OR_RETURN(std::string normalized,
                           DecodeConfigurationType(ctx, marshalConfigurationValue(tree)));
  QUORVEL_ASSIGN_OR_RETURN(Value value, configurationRaw(normalized));
  if (*schema <= 12) {
    Value* retention = migrationObject(&value, "retention");
    if (retention != nullptr) {
      uint64_t longest = 0;
      for (const char* k : {"runtime_events", "terminal_jobs", "operations", "provider_updates"}) {
        QUORVEL_ASSIGN_OR_RETURN(uint64_t s, DurationSeconds(Text(retention->Find(k))));
        longest = std::max(longest, s);
      }
      const std::string days = std::to_string(longest / 86400) + "d";
      for (const char* k : {"runtime_events", "terminal_jobs", "operations", "provider_updates"}) {
        retention->Set(k, Value::String(days));
      }
    }
    const Value* ws = Get(value, "workspace");
    Value home_ws = ws != nullptr ? *ws : Value::NewMap();
    const Value* conversation = Get(value, "conversation");
    const Value* notifications = Get(value, "notifications");
    auto at = [](const Value* root, std::initializer_list<const char*> path) -> Value {
      const Value* cur = root;
      for (const char* p : path) {
        if (cur == nullptr) return Value::Null();
        cur = Get(*cur, p);
      }
      return cur != nullptr ? *cur : Value::Null();
    };
    if (Value* agents = value.Find("agents"); agents != nullptr && agents->is_map()) {
      for (Member& a : agents->map()) {
        Value* aws = migrationObject(&a.value, "workspace");
        if (aws != nullptr) {
          std::set<std::string> caps;
          if (const Value* c = aws->Find("capabilities"); c != nullptr && c->is_list()) {
            for (const Value& x : c->list()) {
              if (x.is_string()) caps.insert(x.text());
            }
          }
          if (True(Get(home_ws, "filesystem_enabled"))) caps.insert("files");
          if (True(Get(home_ws, "downloads_enabled"))) caps.insert("downloads");
          if (True(Get(home_ws, "execution_enabled"))) caps.insert("execution");
          aws->Set("capabilities", migrationStrings(caps));
          if (True(Get(home_ws, "network_execution_enabled"))) {
            aws->Set("allowed_network_domains", at(&home_ws, {"network", "allowed_domains"}));
          }
        }
        Value* interaction = migrationObject(&a.value, "interaction");
        if (interaction != nullptr) {
          interaction->Set("busy_input",
                           at(conversation, {"busy_input", "default_disposition"}));
          interaction->Set("acknowledgement_reaction",
                           at(conversation, {"feedback", "group_acknowledgement_reaction"}));
          interaction->Set("background_result", at(notifications, {"background", "success_mode"}));
        }
      }
    }
    if (stickers) {
      if (Value* s = migrationObject(&value, "stickers")) s->Set("enabled", Value::Bool(true));
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(RuntimeDerivation d,
                           compile(ctx, marshalConfigurationValue(value), home, env));
  QUORVEL_ASSIGN_OR_RETURN(SourceBundle rendered, NormalizedSourceBundle(ctx, d.JSON()));
  auto verifier = Source(std::string(home), env, std::string(listen));
  QUORVEL_ASSIGN_OR_RETURN(PreparedSource forward, PrepareSource(ctx, verifier.get(), rendered));
  return MigrationSource{std::move(legacy), std::move(forward)};
}

}  // namespace quorvel::configuration
