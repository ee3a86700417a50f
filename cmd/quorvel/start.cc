#include "start.h"

#include <unistd.h>

#include "base/context.h"
#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "failures.h"
#include "control/application/errors.h"
#include "control/application/supervisor_startup.h"
#include "control/configuration/compiler.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/policy.h"
#include "control/configuration/source_bundle.h"
#include "control/configuration/startup_secrets.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/gate.h"
#include "supervisor/client.h"
#include "supervisor/errors.h"
#include "supervisor/run.h"
#include "supervisor/service.h"

namespace quorvel::cli {

namespace {

constexpr auto kPreparationLimit = std::chrono::seconds(30);

const base::Sentinel ErrPreparationRefused("Supervisor start-up preparation refused");

void Event(std::ostream& out, const char* stage) {
  out << R"({"event":"supervisor.startup","stage":")" << stage << "\"}\n";
  out.flush();
}

}  // namespace

namespace {

// What the drift check of the configuration files needs from the preparation: the home,
// its source compiler, the compile step, and the active revision's compiled form as the
// preparation compiled it (the last compile of the preparation is the active revision's).
struct SourceCheck {
  std::string home;
  std::shared_ptr<configuration::SourceCompiler> source;
  application::CompileStep compile;
  std::shared_ptr<std::string> active = std::make_shared<std::string>();
};

// The Supervisor's prepared start-up of the control application, as the command line holds it.
class ApplicationHome : public PreparedHome {
 public:
  ApplicationHome(std::unique_ptr<application::SupervisorStartup> s, SourceCheck check)
      : s_(std::move(s)), check_(std::move(check)) {}
  supervisor::Startup* startup() override { return s_.get(); }
  std::optional<UnappliedSources> Unapplied(const base::Context& ctx) override {
    constexpr auto kFilesLimit = std::chrono::seconds(5);
    auto files = configuration::Files::Open(check_.home, check_.source, kFilesLimit);
    if (!files.ok()) return UnappliedSources{"unreadable", {}};
    auto current = (*files)->ReadCurrent(ctx);
    (*files)->Close(ctx).IgnoreError();
    if (!current.ok()) {
      bool invalid = current.Is(configuration::ErrSourceYAML) ||
                     current.Is(configuration::ErrConfigurationType) ||
                     current.Is(configuration::ErrSourceComposition) ||
                     current.Is(configuration::ErrSourceBundle);
      return UnappliedSources{invalid ? "invalid" : "unreadable", {}};
    }
    UnappliedSources out;
    for (const auto& [path, text] : current->bundle.Files) out.files.push_back("config/" + path);
    auto prepared = configuration::PrepareSource(ctx, check_.source.get(), current->bundle);
    auto derived = prepared.ok() ? check_.compile(ctx, prepared->EffectiveJSON())
                                 : base::Result<application::Derivation>(prepared.error());
    if (!derived.ok() || !*derived) {
      out.reason = "invalid";
    } else if ((*derived)->JSON() != *check_.active) {
      out.reason = "changed";
    } else {
      return std::nullopt;
    }
    return out;
  }
  base::Status PrepareSupervisorAssets(const base::Context& ctx,
                                       const std::vector<std::string>& env) override {
    return s_->PrepareSupervisorAssets(ctx, env);
  }
  base::Status Close() override { return s_->Close(); }

 private:
  std::unique_ptr<application::SupervisorStartup> s_;
  SourceCheck check_;
};

}  // namespace

StartupPreparer& DefaultStartupPreparer() {
  static StartupPreparer preparer = [](const base::Context& ctx, const StartupRequest& req) {
    configuration::CapturedHydrationEnvironment hydration;
    hydration.WorkingDirectory = req.working_directory;
    hydration.CodexBinary = req.codex_binary;
    hydration.Path = req.path;
    application::SupervisorStartupOptions options;
    options.Home = req.home;
    options.Environment =
        application::EnvironmentMap(req.environment.begin(), req.environment.end());
    SourceCheck check;
    check.home = req.home;
    check.compile = application::ActiveCompile(req.home, hydration);
    check.source = configuration::Compiler::Default().Source(req.home, hydration, "");
    options.Compile = [inner = check.compile, active = check.active](
                          const base::Context& c,
                          std::string_view json) -> base::Result<application::Derivation> {
      auto derived = inner(c, json);
      if (derived.ok() && *derived) *active = (*derived)->JSON();
      return derived;
    };
    options.Source = check.source;
    options.AdminToken = req.admin_token;
    options.TransportToken = req.transport_token;
    options.DatabaseKey = req.database_key;
    auto prepared = application::PrepareSupervisorStartup(ctx, options);
    if (!prepared.ok()) {
      std::string stage = "existing_core";
      if (const auto* phase = prepared.error().As<application::StartupPhase>()) {
        stage = phase->stage;
      }
      return std::pair<std::unique_ptr<PreparedHome>, base::Status>(
          nullptr,
          base::Error::Join({base::Error::WithDetail(ErrPreparationRefused, StartupStage{stage}),
                             prepared.error()}));
    }
    return std::pair<std::unique_ptr<PreparedHome>, base::Status>(
        std::make_unique<ApplicationHome>(std::move(*prepared), std::move(check)),
        base::Status());
  };
  return preparer;
}

std::string RefusalClass(const base::Status& f) {
  if (f.Is(base::ErrDeadlineExceeded)) return "deadline";
  if (f.Is(configuration::ErrConfigurationCompiler) || f.Is(configuration::ErrConfigurationType) ||
      f.Is(configuration::ErrConfigurationPolicy) || f.Is(configuration::ErrRuntimeDerivation) ||
      f.Is(configuration::ErrSourceComposition)) {
    return "configuration";
  }
  if (f.Is(configuration::ErrSecretEntry) || f.Is(configuration::ErrSecretName) ||
      f.Is(configuration::ErrStartupSecrets)) {
    return "secrets";
  }
  if (f.Is(runtimeownership::ErrRecovery)) return "ownership";
  if (f.Is(runtimeownership::ErrBusy)) return "busy";
  if (f.Is(configuration::ErrAdmissionUnsafePath) || f.Is(configuration::ErrAdmissionPathInvalid)) {
    return "durable_path";
  }
  if (f.Is(runtimeownership::ErrInput)) return "ownership_input";
  return "validation";
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env, const options& o) {
  std::vector<std::string> out = env;
  auto replace = [&](const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(out, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    out.push_back(prefix + value);
  };
  if (o.key) replace("QUORVEL_DB_KEY", *o.key);
  if (!o.transport.empty()) replace("QUORVEL_TRANSPORT_TOKEN", o.transport);
  if (!o.codexHome.empty()) replace("QUORVEL_CODEX_HOME", o.codexHome);
  return out;
}

base::Status SupervisorStart(const base::Context& ctx, const EnvMap& env_map,
                             const std::vector<std::string>& env, std::ostream& out,
                             std::ostream& err, const options& o) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Error::Message("working directory");
  StartupRequest req;
  req.home = o.home;
  req.environment = env_map;
  req.working_directory = buf;
  if (auto it = env_map.find("PATH"); it != env_map.end()) req.path = it->second;
  if (auto it = env_map.find("QUORVEL_CODEX_BINARY"); it != env_map.end()) {
    req.codex_binary = it->second;
  }
  if (o.trial) {
    // The update-trial Supervisor belongs to the update machinery, not yet in this program.
    return errArguments;
  }
  if (auto it = env_map.find("QUORVEL_ADMIN_TOKEN"); it != env_map.end()) {
    req.admin_token = it->second;
  }
  req.transport_token = o.transport;
  req.database_key = o.key;

  std::unique_ptr<PreparedHome> prepared;
  base::Status result;
  {
    base::CancelScope preparation = base::WithTimeout(ctx, kPreparationLimit);
    Event(out, "existing_core");
    auto [home, status] = DefaultStartupPreparer()(preparation, req);
    prepared = std::move(home);
    if (!status.ok()) {
      const StartupStage* stage = status.error().As<StartupStage>();
      // The failure's own text names the file, key or mode at fault; the errors on this
      // path never carry a configuration value or a secret.
      std::string message = status.message();
      if (!base::json::ValidUTF8(message)) message = "(failure text is not valid UTF-8)";
      err << R"({"event":"supervisor.startup_refused","stage":")"
          << (stage ? stage->stage : "existing_core") << R"(","class":")" << RefusalClass(status)
          << R"(","message":)" << base::json::Quote(message) << "}\n";
      err.flush();
      if (prepared) return base::JoinStatus({status, prepared->Close()});
      return status;
    }
    if (auto unapplied = prepared->Unapplied(preparation)) {
      // Applying edited files is the configuration commands' work; the service runs the
      // active revision meanwhile, and says so.
      std::string files = "[";
      for (const auto& f : unapplied->files) {
        files += (files.size() > 1 ? "," : "") + base::json::Encode(base::json::Value::String(f));
      }
      out << base::Logger::EventLine("supervisor.configuration_not_applied",
                                     {{"reason", unapplied->reason},
                                      {"files", base::RawJSON{files + "]"}}})
          << "\n";
      out.flush();
    }
    Event(out, "selected_assets");
    result = prepared->PrepareSupervisorAssets(preparation, env);
  }
  if (result.ok()) {
    Event(out, "owned_control");
    supervisor::Config config;
    config.Home = o.home;
    config.Prepared = prepared->startup();
    config.Environment = ChildEnvironment(env, o);
    config.Native = !o.runners;
    config.Transports = !o.transportOff;
    config.ModelWorker = !o.worker;
    result = supervisor::Run(ctx, std::move(config));
  }
  base::Status closed = prepared->Close();
  supervisor::LogStopFailure(base::Logger(), "prepared_close", closed);
  return base::JoinStatus({result, closed});
}

base::Status ServiceCommand(const base::Context& ctx, const EnvMap&,
                            const std::vector<std::string>& env, std::ostream& out, std::ostream&,
                            const options& o) {
  const std::string command = "service " + o.command;
  // Installation, the journal and the memory report are not part of this program yet.
  if (o.command == "install" || o.command == "logs") return NotAvailable(command);
  if (o.command == "memory") {
    auto running = supervisor::openLocalClient(ctx, o.home);
    if (running.Is(supervisor::ErrNotRunning)) return NoSupervisor(command, o.home);
    return NotAvailable(command);
  }
  supervisor::ServiceOptions so;
  so.Home = o.home;
  so.Command = o.command;
  so.Role = o.role;
  so.Output = o.output;
  so.Environment = env;
  so.Writer = &out;
  bool handled = false;
  QUORVEL_RETURN_IF_ERROR(supervisor::ManageService(ctx, so, &handled));
  if (handled) return base::Status();
  // Said before any admission to the home is tried, which would fail for its own reasons.
  if (supervisor::openLocalClient(ctx, o.home).Is(supervisor::ErrNotRunning)) {
    return NoSupervisor(command, o.home);
  }
  // Stopping the Supervisor or replacing a role admits this process as a writer of the
  // home for the request's duration.
  supervisor::Admission admit =
      [&o](const base::Context& c) -> base::Result<std::function<void()>> {
    QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<runtimeownership::Gate> gate,
                             runtimeownership::OpenExisting(o.home));
    auto lease = gate->Admit(c);
    if (!lease.ok()) {
      gate->Close().IgnoreError();
      return lease.status();
    }
    std::shared_ptr<runtimeownership::Lease> held(std::move(*lease));
    return std::function<void()>([gate, held] {
      held->Close().IgnoreError();
      gate->Close().IgnoreError();
    });
  };
  base::Status sent =
      supervisor::ServiceRequest(ctx, o.home, o.command, o.role, o.output, out, admit);
  if (sent.Is(supervisor::ErrNotRunning)) return NoSupervisor(command, o.home);
  return sent;
}

}  // namespace quorvel::cli
