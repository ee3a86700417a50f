// The control service's entry: options, the start-up stages with their one-line JSON
// events, the hand-over to the application, the seventeen surface mounts in their fixed
// order, the listener, the wait while serving and the ordered stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/secret.h"
#include "control/application/application.h"
#include "control/application/product_lane.h"
#include "control/configuration/derivation.h"
#include "control/configuration/source_bundle.h"
#include "control/runtimeownership/configuration_view.h"

namespace quorvel::application {

using EnvironmentMap = std::map<std::string, std::string>;

// Split at the first "="; entries without one dropped; a later duplicate wins.
EnvironmentMap BuildEnvironment(char** envp);

struct commandOptions {
  std::string home;
  std::string config;
  std::string database;
  std::string transport;
  std::string digest;
  std::optional<std::string> key;
  uint64_t uid = 0;
  bool trial = false;
};

// `parseOptions`: "[--home H] [--config C] internal control [service options]".
// ErrArguments for every refusal. `real_uid` is the process's real user id.
base::Result<commandOptions> parseOptions(const std::vector<std::string>& args,
                                          const EnvironmentMap& env, uint32_t real_uid);

// What start-up preparation hands the entry. Implementations close what they hold when
// closed before activation; after a successful `Activate` the application owns it all.
class PreparedStartup {
 public:
  virtual ~PreparedStartup() = default;
  // Registers with the Supervisor on descriptor 3 (owner and control_ready packets, then
  // the initial registration frames). Takes the channel.
  virtual base::Status PrepareRegistered(const base::Context& ctx, base::fs::Fd channel) = 0;
  struct Activated {
    std::shared_ptr<Application> application;
    std::shared_ptr<ProductLane> lane;  // null when the builder made another kind of lane
    std::string listen;                 // the address the builder resolved
    base::Secret transport_token;
    std::shared_ptr<const operator_::TransportIngress> transport_ingress;  // none: not mounted
  };
  virtual base::Result<Activated> Activate(const base::Context& ctx) = 0;
  virtual base::Status Close() = 0;
};

// A compiled configuration as start-up keeps it.
using Derivation = std::shared_ptr<const runtimeownership::RuntimeDerivation>;
// The start-up compile step: the raw configuration JSON compiled for the home.
using CompileStep = std::function<base::Result<Derivation>(const base::Context&, std::string_view)>;

// The configuration compiler's `CompileActive` for `home` and the captured hydration
// environment, as a compile step.
CompileStep ActiveCompile(std::string home, configuration::CapturedHydrationEnvironment hydration);

// The digest-guarded compile step: with a non-empty `digest` (the Supervisor's start-up
// snapshot) the compiled configuration's start-up digest must equal it byte for byte;
// otherwise the "control.startup_refused" event with code "configuration_digest_mismatch"
// and ErrStartup.
CompileStep DigestGuardedCompile(CompileStep inner, std::string digest, base::Logger logger);

struct StartupOptions {
  std::string Home;
  EnvironmentMap Environment;
  std::string WorkingDirectory;
  CompileStep Compile;
  std::string AdminToken;                  // QUORVEL_ADMIN_TOKEN, empty when missing
  std::string TransportToken;              // --transport-token
  std::optional<std::string> DatabaseKey;  // --database-key; absent differs from empty
  // Compiles the home's configuration source files; needed only to create the core
  // database of a home that has none.
  std::shared_ptr<configuration::SourceCompiler> Source;
};

// `prepareControlStartup` as the program wires it.
using StartupPreparer = std::function<base::Result<std::unique_ptr<PreparedStartup>>(
    const base::Context& ctx, bool trial, const StartupOptions& options)>;

// `run`: everything after the parent checks. `channel` is descriptor 3 (closed on return),
// `signals` ends on SIGINT or SIGTERM; events go to `logger`'s standard output.
base::Status run(const base::Context& signals, const std::vector<std::string>& args,
                 const EnvironmentMap& env, base::fs::Fd channel, const base::Logger& logger,
                 const StartupPreparer& prepare);

// `PrepareStartup`: the home's gate and writer lease, the captured and serve secrets, the
// start-up tokens, the prepared core database, the active configuration compiled with the
// options' compile step, the provider environment and the running configuration. Every
// failure reads ErrStartup and carries its stage (`StartupPhase`); what was prepared is
// closed again. A missing core database and the update trial are refused at their stage
// in this build (ErrNotAvailable): their subsystems come later.
base::Result<std::unique_ptr<PreparedStartup>> PrepareControlStartup(const base::Context& ctx,
                                                                     bool trial,
                                                                     const StartupOptions& options);

// `listen` of the configuration as the listen address: an IP literal and port; the
// unspecified address becomes the loopback address of its family. ErrProfile otherwise.
base::Result<std::string> ResolveListen(std::string_view listen);

// The one line `main` writes on standard error when `run` failed.
inline constexpr char kStoppedLine[] =
    "quorvel-control: stopped; start-up or drain requires reconciliation";

}  // namespace quorvel::application
