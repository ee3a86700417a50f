#include "control/application/entry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstring>

#include "control/application/bootstrap_core.h"
#include "control/application/errors.h"
#include "control/application/product_assembly.h"
#include "control/configuration/compiler.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/source_bundle.h"
#include "control/configuration/gate.h"
#include "control/configuration/startup_secrets.h"
#include "control/operator/store_sessions.h"
#include "control/runtimeownership/captured_secrets.h"
#include "control/runtimeownership/control_parent.h"
#include "control/runtimeownership/control_registration.h"
#include "control/runtimeownership/corestore_engine.h"
#include "control/runtimeownership/gate.h"

namespace quorvel::application {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr auto kStartupLimit = std::chrono::seconds(120);
constexpr auto kStopLimit = std::chrono::seconds(30);

// One option set in the manner of the system's flag parser: one or two dashes, values
// after "=" or as the next argument, switches optionally "=true"/"=false", parsing stops
// at the first non-option or after "--".
struct OptionSet {
  struct Option {
    bool is_switch = false;
    std::function<void(const std::string&)> set;
  };
  std::map<std::string, Option> options;

  // The index of the first argument not consumed, or an error.
  Result<size_t> Parse(const std::vector<std::string>& args, size_t from) const {
    size_t i = from;
    while (i < args.size()) {
      const std::string& a = args[i];
      if (a.size() < 2 || a[0] != '-') break;
      size_t dashes = a[1] == '-' ? 2 : 1;
      if (a.size() == 2 && dashes == 2) return i + 1;  // "--"
      std::string body = a.substr(dashes);
      if (body.empty() || body[0] == '-' || body[0] == '=') return Error(ErrArguments);
      std::string name = body, value;
      bool has_value = false;
      if (size_t eq = body.find('='); eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
        has_value = true;
      }
      auto it = options.find(name);
      if (it == options.end()) return Error(ErrArguments);  // --help included
      ++i;
      if (it->second.is_switch) {
        if (!has_value) {
          value = "true";
        } else if (value == "1" || value == "t" || value == "T" || value == "true" ||
                   value == "TRUE" || value == "True") {
          value = "true";
        } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
                   value == "FALSE" || value == "False") {
          value = "false";
        } else {
          return Error(ErrArguments);
        }
      } else if (!has_value) {
        if (i >= args.size()) return Error(ErrArguments);
        value = args[i++];
      }
      it->second.set(value);
    }
    return i;
  }
};

std::string Lookup(const EnvironmentMap& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// The lexically cleaned form of an absolute path.
std::string Clean(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string p = path.substr(i, j - i);
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

EnvironmentMap BuildEnvironment(char** envp) {
  EnvironmentMap env;
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

Result<commandOptions> parseOptions(const std::vector<std::string>& args, const EnvironmentMap& env,
                                    uint32_t real_uid) {
  commandOptions o;
  o.home = Lookup(env, "QUORVEL_HOME");
  o.config = Lookup(env, "QUORVEL_CONFIG");
  o.database = Lookup(env, "QUORVEL_DB");
  std::string uid_text = env.count("QUORVEL_RUNTIME_UID") ? Lookup(env, "QUORVEL_RUNTIME_UID")
                                                          : std::to_string(real_uid);
  bool plaintext = false, no_runners = false;

  OptionSet global;
  global.options["home"] = {false, [&](const std::string& v) { o.home = v; }};
  global.options["config"] = {false, [&](const std::string& v) { o.config = v; }};
  QUORVEL_ASSIGN_OR_RETURN(size_t next, global.Parse(args, 0));
  if (args.size() - next < 2 || args[next] != "internal" || args[next + 1] != "control") {
    return Error(ErrArguments);
  }
  OptionSet service;
  service.options["database"] = {false, [&](const std::string& v) { o.database = v; }};
  service.options["transport-token"] = {false, [&](const std::string& v) { o.transport = v; }};
  service.options["startup-config-digest"] = {false, [&](const std::string& v) { o.digest = v; }};
  service.options["database-key"] = {false, [&](const std::string& v) { o.key = v; }};
  service.options["runtime-uid"] = {false, [&](const std::string& v) { uid_text = v; }};
  service.options["allow-plaintext-development"] = {
      true, [&](const std::string& v) { plaintext = v == "true"; }};
  service.options["no-runners"] = {true, [&](const std::string& v) { no_runners = v == "true"; }};
  service.options["update-trial"] = {true, [&](const std::string& v) { o.trial = v == "true"; }};
  QUORVEL_ASSIGN_OR_RETURN(size_t rest, service.Parse(args, next + 2));
  if (rest != args.size() || plaintext || no_runners) return Error(ErrArguments);

  uint64_t uid = 0;
  auto [p, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
  if (uid_text.empty() || ec != std::errc() || p != uid_text.data() + uid_text.size() ||
      uid > UINT32_MAX || uid != real_uid) {
    return Error(ErrArguments);
  }
  o.uid = uid;
  if (o.home.empty() || o.home[0] != '/' || Clean(o.home) != o.home || o.home == "/") {
    return Error(ErrArguments);
  }
  const std::string config = o.home + "/config/quorvel.yaml";
  const std::string database = o.home + "/state/quorvel.db";
  if (o.config.empty()) o.config = config;
  if (o.database.empty()) o.database = database;
  if (o.config != config || o.database != database) return Error(ErrArguments);
  if (Lookup(env, "QUORVEL_ALLOW_PLAINTEXT_DEV") == "1") return Error(ErrArguments);
  if (!o.digest.empty()) {
    if (o.digest.size() != 64 ||
        o.digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return Error(ErrArguments);
    }
  }
  return o;
}

Result<std::string> ResolveListen(std::string_view listen) {
  std::string host, port;
  if (!listen.empty() && listen[0] == '[') {
    size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      return Error(ErrProfile);
    }
    host = std::string(listen.substr(1, close - 1));
    port = std::string(listen.substr(close + 2));
  } else {
    size_t colon = listen.rfind(':');
    if (colon == std::string_view::npos) return Error(ErrProfile);
    host = std::string(listen.substr(0, colon));
    port = std::string(listen.substr(colon + 1));
    if (host.find(':') != std::string::npos) return Error(ErrProfile);
  }
  unsigned port_number = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || port_number > 65535) {
    return Error(ErrProfile);
  }
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (v4.s_addr == INADDR_ANY) host = "127.0.0.1";
    return host + ":" + port;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return "[::1]:" + port;
    ::inet_ntop(AF_INET6, &v6, text, sizeof(text));
    return "[" + std::string(text) + "]:" + port;
  }
  return Error(ErrProfile);
}

namespace {

// The compiled configuration seen through the view the ownership code reads.
class CompiledDerivation : public runtimeownership::RuntimeDerivation {
 public:
  explicit CompiledDerivation(configuration::RuntimeDerivation d) : d_(std::move(d)) {}
  std::string JSON() const override { return d_.JSON(); }
  std::string RuntimeJSON() const override { return d_.RuntimeJSON(); }
  Result<bool> NativeReadinessRequired() const override { return d_.NativeReadinessRequired(); }
  Result<bool> RouteHotwordMatches(const base::Context& ctx, std::string_view route,
                                   std::string_view text) const override {
    return d_.RouteHotwordMatches(ctx, route, text);
  }

 private:
  configuration::RuntimeDerivation d_;
};

}  // namespace

CompileStep ActiveCompile(std::string home, configuration::CapturedHydrationEnvironment hydration) {
  auto compiler =
      std::make_shared<const configuration::Compiler>(configuration::Compiler::Default());
  return [compiler, home = std::move(home), hydration = std::move(hydration)](
             const base::Context& ctx, std::string_view json) -> Result<Derivation> {
    QUORVEL_ASSIGN_OR_RETURN(configuration::RuntimeDerivation d,
                             compiler->CompileActive(ctx, json, home, hydration));
    return Derivation(std::make_shared<CompiledDerivation>(std::move(d)));
  };
}

CompileStep DigestGuardedCompile(CompileStep inner, std::string digest, base::Logger logger) {
  return [inner = std::move(inner), digest = std::move(digest), logger](
             const base::Context& ctx, std::string_view json) -> Result<Derivation> {
    QUORVEL_ASSIGN_OR_RETURN(Derivation d, inner(ctx, json));
    if (digest.empty()) return d;
    auto have = runtimeownership::ControlStartupDigest(d.get());
    if (!have.ok() || *have != digest) {
      logger.Event("control.startup_refused", {{"code", "configuration_digest_mismatch"}});
      return Error(ErrStartup);
    }
    return d;
  };
}

Status run(const base::Context& signals, const std::vector<std::string>& args,
           const EnvironmentMap& env, base::fs::Fd channel, const base::Logger& logger,
           const StartupPreparer& prepare) {
  auto options = parseOptions(args, env, ::getuid());
  if (!options.ok()) return Error(ErrArguments);
  int type = 0;
  socklen_t len = sizeof(type);
  if (!channel.valid() || ::getsockopt(channel.get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 ||
      type != SOCK_SEQPACKET) {
    return Error(ErrControlAuthority);
  }
  (void)::fcntl(channel.get(), F_SETFD, FD_CLOEXEC);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) return Error(ErrArguments);
  // A control service started from a generation answers only to that generation's
  // Supervisor; an impostor parent is turned away before the home is touched.
  QUORVEL_RETURN_IF_ERROR(runtimeownership::CheckGenerationParent(signals));

  base::CancelScope startup = base::WithTimeout(signals, kStartupLimit);
  logger.Event("control.startup", {{"stage", "existing_core"}});
  configuration::CapturedHydrationEnvironment hydration;
  hydration.WorkingDirectory = cwd;
  if (auto it = env.find("QUORVEL_CODEX_BINARY"); it != env.end())
    hydration.CodexBinary = it->second;
  if (auto it = env.find("PATH"); it != env.end()) hydration.Path = it->second;
  StartupOptions startup_options{
      options->home,
      env,
      cwd,
      DigestGuardedCompile(ActiveCompile(options->home, hydration), options->digest, logger),
      Lookup(env, "QUORVEL_ADMIN_TOKEN"),
      options->transport,
      options->key,
      configuration::Compiler::Default().Source(options->home, hydration,
                                                Lookup(env, "QUORVEL_LISTEN"))};
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<PreparedStartup> prepared,
                           prepare(startup, options->trial, startup_options));
  auto close_prepared = [&prepared](Status result) -> Status {
    if (!prepared) return result;
    Status closed = prepared->Close();
    prepared.reset();
    if (closed.ok()) return result;
    if (result.ok()) return closed;
    return Error::Join({result.error(), closed.error()});
  };

  logger.Event("control.startup", {{"stage", "inherited_registration"}});
  if (Status s = prepared->PrepareRegistered(startup, std::move(channel)); !s.ok()) {
    return close_prepared(s);
  }
  logger.Event("control.startup", {{"stage", "activation"}});
  auto activated = prepared->Activate(startup);
  if (!activated.ok()) return close_prepared(activated.status());
  prepared.reset();  // the application owns what the start-up held
  std::shared_ptr<Application> app = activated->application;
  auto stop_app = [&app](Status result) -> Status {
    base::CancelScope ctx = base::WithTimeout(base::Context::Background(), kStopLimit);
    Status stopped = app->Stop(ctx);
    if (stopped.ok()) return result;
    if (result.ok()) return stopped;
    return Error::Join({result.error(), stopped.error()});
  };
  if (!activated->lane) return stop_app(Error(ErrProfile));
  ProductLane& lane = *activated->lane;

  const base::Context& c = signals;
  const std::function<Status()> mounts[] = {
      [&] { return app->MountReadiness(c, lane.readinessConfig()); },
      [&] { return app->MountLocalChatIngress(c); },
      [&] { return app->MountSchedules(c); },
      [&] { return app->MountHistoryInventory(c); },
      [&] { return app->MountOverview(c); },
      [&] { return app->MountInsights(c); },
      [&] { return app->MountSettings(c); },
      [&] { return app->MountConfiguration(c); },
      [&] { return app->MountSentinel(c); },
      [&] { return app->MountReferences(c); },
      [&] { return app->MountWorkspaces(c); },
      [&] { return app->MountWorkspaceSkills(c); },
      [&] { return app->MountApprovals(c); },
      [&] { return app->MountTransportState(c, activated->transport_token); },
      [&] { return app->MountTransportIngress(c, activated->transport_ingress); },
      [&] { return app->MountConnectors(c); },
      [&] { return app->MountArtifacts(c); },
  };
  for (const auto& mount : mounts) {
    if (Status s = mount(); !s.ok()) return stop_app(s);
  }
  auto listener = httpserver::Listen(activated->listen);
  if (!listener.ok()) return stop_app(listener.status());
  logger.Event("control.startup", {{"stage", "recovery"}});
  if (Status s = app->Start(startup, std::move(*listener)); !s.ok()) return stop_app(s);
  startup.Cancel();
  logger.Event("control.serving", {{"profile", "native-local-text"}, {"cutover_ready", false}});

  // Serve until a signal or the end of serving, whichever comes first.
  auto wake = std::make_shared<registration::Signal>();
  app->Served()->OnRaise([wake] { wake->Raise(); });
  {
    base::HookRegistration hook = base::AfterFunc(signals, [wake] { wake->Raise(); });
    (void)wake->Wait(base::Context::Background());
  }
  Status result;
  if (!signals.Done()) result = app->ServeError();
  return stop_app(result);
}

namespace {

// A start-up prepared as far as the core store and the running configuration; it registers
// with the Supervisor and activates into the application.
class ControlStartup : public PreparedStartup {
 public:
  std::string home;
  std::vector<std::string> environment;  // NAME=value, for the pinned start-up assets
  base::Logger logger;
  std::shared_ptr<runtimeownership::Gate> gate;
  std::unique_ptr<runtimeownership::Lease> lease;
  std::shared_ptr<runtimeownership::CapturedSecrets> secrets;
  std::shared_ptr<const configuration::SecretSnapshot> snapshot;
  std::shared_ptr<const configuration::ServeSecrets> serve;
  std::optional<base::Secret> admin;
  std::shared_ptr<runtimeownership::PreparedCoreStore> prepared;
  Derivation derivation;
  std::shared_ptr<configuration::Runtime> runtime;
  std::shared_ptr<configuration::AdmissionGate> admission;
  std::shared_ptr<const configuration::ControlProviderEnvironment> provider;
  std::shared_ptr<runtimeownership::PreparedControlRegistration> registration;
  bool handed_over = false;

  Status PrepareRegistered(const base::Context& ctx, base::fs::Fd channel) override {
    if (handed_over || registration || !lease || !derivation || !channel.valid()) {
      return Error(ErrStartup);
    }
    if (secrets) QUORVEL_RETURN_IF_ERROR(secrets->Revalidate(ctx));
    auto assets = lease->PrepareControlAssetStartup(ctx, derivation.get(), environment);
    if (!assets.ok()) return assets.error();
    QUORVEL_ASSIGN_OR_RETURN(registration, runtimeownership::PrepareControlRegistration(
                                               *lease, ctx, std::move(channel), derivation.get()));
    return Status();
  }

  Result<Activated> Activate(const base::Context& ctx) override {
    if (handed_over || !registration || !lease || !prepared || !admin) return Error(ErrStartup);
    QUORVEL_RETURN_IF_ERROR(registration->Check(ctx));
    QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<runtimeownership::CoreStore> store,
                             lease->ActivateCanonicalStore(ctx, prepared));
    prepared.reset();
    corestore::Store* core = runtimeownership::CorestoreOf(store.get());
    std::shared_ptr<corestore::Store> core_shared(store, core);
    QUORVEL_ASSIGN_OR_RETURN(
        operator_::Authenticator auth,
        operator_::Authenticator::New(core ? operator_::StoreSessions(core_shared) : nullptr,
                                      runtime, *admin));
    auto check = [r = registration](const base::Context& c) { return r->Check(c); };
    std::optional<std::string_view> key = configuration::ServeSecrets::DatabaseKey(serve.get());
    auto writer = std::make_shared<SemanticIndexWriter>(
        home, std::make_shared<base::Secret>(std::string(key.value_or(""))), check, nullptr);
    StartupServices services;
    services.Configuration = derivation;
    services.Runtime = runtime;
    services.CheckControl = check;
    services.Registry = registration->Registry();
    services.TransportToken = std::make_shared<base::Secret>(
        std::string(configuration::ServeSecrets::TransportToken(serve.get())));
    services.ProviderEnvironment =
        configuration::ControlProviderEnvironment::Values(provider.get());
    services.Store = core_shared;
    if (services.Registry) {
      QUORVEL_ASSIGN_OR_RETURN(services.ControlIdentity, services.Registry->ControlIdentity(ctx));
    }
    services.Gate = admission;
    services.Hotword = [d = derivation](const base::Context& c, std::string_view route,
                                        std::string_view text) {
      return d->RouteHotwordMatches(c, route, text);
    };
    QUORVEL_ASSIGN_OR_RETURN(TextLane lane, buildTextLane(ctx, home, {}, services, logger));
    // The local chat's admission, with the conversation runtime's live-text target when the
    // lane has one.
    std::vector<operator_::LiveTextTarget> live;
    if (auto target = lane.lane->LiveLocalText()) live.push_back(std::move(target));
    QUORVEL_ASSIGN_OR_RETURN(
        auto local_admission,
        operator_::LocalChatAdmission::New(auth, core_shared, admission, {}, std::move(live)));
    Ownership own;
    own.gate = gate;
    own.lease = std::move(lease);
    own.store = store;
    own.registration = FromPreparedRegistration(registration);
    own.writer = writer;
    own.local_admission = std::move(local_admission);
    ApplicationOptions options;
    options.logger = logger;
    // The largest body a route takes: a local chat text with its attachments.
    options.limits.max_body_bytes = operator_::kLocalBodyMax;
    auto app = Application::New(std::move(own), std::make_shared<operator_::Authenticator>(auth),
                                lane.lane, options);
    if (!app.ok()) return app.error();
    handed_over = true;
    return Activated{
        *app, lane.lane, lane.listen,
        base::Secret(std::string(configuration::ServeSecrets::TransportToken(serve.get()))),
        lane.transport_ingress};
  }

  Status Close() override {
    if (handed_over) return Status();
    std::vector<Error> errors;
    if (lease) {
      // The lease closes what is bound to it: the prepared store, the registration.
      if (Status s = lease->Close(); !s.ok()) errors.push_back(s.error());
      lease.reset();
    }
    if (gate) {
      if (Status s = gate->Close(); !s.ok()) errors.push_back(s.error());
      gate.reset();
    }
    admin.reset();
    if (errors.empty()) return Status();
    return Error::Join(std::move(errors));
  }
};

}  // namespace

Result<std::unique_ptr<PreparedStartup>> PrepareControlStartup(const base::Context& ctx, bool trial,
                                                               const StartupOptions& options) {
  if (trial) return startupPhaseError("arguments", Error(ErrNotAvailable));
  auto startup = std::make_unique<ControlStartup>();
  startup->home = options.Home;
  for (const auto& [k, v] : options.Environment) startup->environment.push_back(k + "=" + v);
  auto fail = [&startup](const char* stage, const Error& cause) -> Error {
    Error err = startupPhaseError(stage, cause);
    if (Status closed = startup->Close(); !closed.ok()) return Error::Join({err, closed.error()});
    return err;
  };
  if (!options.Compile) return fail("arguments", Error(ErrStartup));
  auto gate = runtimeownership::OpenRuntime(options.Home);
  if (!gate.ok()) return fail("home_admission", gate.error());
  startup->gate = *gate;
  auto missing = startup->gate->CanonicalStoreMissing();
  if (!missing.ok()) return fail("core_presence", missing.error());
  // A home without its core database is admitted for bootstrap, which alone may create it.
  auto lease = *missing ? startup->gate->AdmitBootstrap(ctx) : startup->gate->Admit(ctx);
  if (!lease.ok()) return fail("writer_admission", lease.error());
  startup->lease = std::move(*lease);
  runtimeownership::Environment environment(options.Environment.begin(), options.Environment.end());
  auto secrets = startup->lease->CaptureRuntimeSecrets(ctx, environment);
  if (!secrets.ok()) return fail("secret_capture", secrets.error());
  startup->secrets = *secrets;
  auto snapshot = startup->secrets->Snapshot(ctx);
  if (!snapshot.ok()) return fail("secret_capture", snapshot.error());
  startup->snapshot = *snapshot;
  auto serve = configuration::ResolveServeSecrets(ctx, options.TransportToken, options.DatabaseKey,
                                                  startup->snapshot.get());
  if (!serve.ok()) return fail("serve_secrets", serve.error());
  startup->serve = *serve;
  std::string admin = options.AdminToken;
  if (admin.empty()) {
    if (const base::Secret* s = startup->snapshot->Lookup("QUORVEL_ADMIN_TOKEN")) {
      admin = std::string(s->Reveal());
    }
  }
  Status tokens = configuration::ValidateStartupTokens(
      ctx, admin, configuration::ServeSecrets::TransportToken(startup->serve.get()));
  if (!tokens.ok()) return fail("startup_tokens", tokens.error());
  startup->admin.emplace(admin, "[redacted admin token]");
  std::fill(admin.begin(), admin.end(), '\0');
  auto key = configuration::ServeSecrets::DatabaseKey(startup->serve.get());
  if (!key || key->empty()) return fail("canonical_core", Error(ErrStartup));
  if (*missing) {
    if (Status made = bootstrapCore(ctx, options.Home, options.Source, options.Compile, startup->lease.get(), *key); !made.ok()) {
      return fail("initial_core", made.error());
    }
    if (Status s = startup->lease->FinishBootstrap(ctx); !s.ok()) {
      return fail("initial_core", s.error());
    }
  }
  auto prepared = startup->lease->PrepareCanonicalStore(ctx, *key);
  if (!prepared.ok()) return fail("canonical_core", prepared.error());
  startup->prepared = *prepared;
  auto active = startup->lease->ReadActiveConfiguration(ctx, *key);
  if (!active.ok()) return fail("active_configuration", active.error());
  if (!*active) return fail("active_configuration", Error(ErrStartup));
  auto derivation = options.Compile(ctx, (*active)->json);
  if (!derivation.ok()) return fail("active_configuration", derivation.error());
  startup->derivation = *derivation;
  auto provider = configuration::CollectControlProviderEnvironment(ctx, startup->derivation->JSON(),
                                                                   startup->snapshot.get());
  if (!provider.ok()) return fail("provider_credentials", provider.error());
  startup->provider = *provider;
  configuration::SavedConfiguration saved{(*active)->id, (*active)->json, (*active)->sha256};
  auto running = configuration::Running::FromActive(startup->derivation->JSON(), &saved);
  if (!running.ok()) return fail("running_configuration", running.error());
  auto runtime = configuration::Runtime::New(*running);
  if (!runtime.ok()) return fail("running_configuration", runtime.error());
  startup->runtime = std::shared_ptr<configuration::Runtime>(std::move(*runtime));
  auto admission =
      configuration::AdmissionGate::New(startup->runtime.get(), std::chrono::seconds(30));
  if (!admission.ok()) return fail("running_configuration", admission.error());
  startup->admission = std::shared_ptr<configuration::AdmissionGate>(std::move(*admission));
  if (Status s = startup->secrets->Revalidate(ctx); !s.ok())
    return fail("final_revalidation", s.error());
  if (Status s = startup->lease->Check(); !s.ok()) return fail("final_revalidation", s.error());
  return std::unique_ptr<PreparedStartup>(std::move(startup));
}

}  // namespace quorvel::application
