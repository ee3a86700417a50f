// The Supervisor start (`service foreground`, `internal supervisor`) and the hand-off of
// the other `service` commands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli.h"
#include "supervisor/startup.h"

namespace quorvel::cli {

// Configuration source files of the home that the running service does not use: "reason"
// "changed" when they compile to another configuration than the active revision, "invalid"
// when they do not compile, "unreadable" when they cannot be read. `files` are the source
// files relative to the home, when they could be read.
struct UnappliedSources {
  std::string reason;
  std::vector<std::string> files;
};

// A prepared start-up of the home as the command line holds it.
class PreparedHome {
 public:
  virtual ~PreparedHome() = default;
  virtual supervisor::Startup* startup() = 0;
  // Whether the home's configuration files differ from the active revision (nothing when
  // they compile to it).
  virtual std::optional<UnappliedSources> Unapplied(const base::Context&) { return std::nullopt; }
  virtual base::Status PrepareSupervisorAssets(const base::Context& ctx,
                                               const std::vector<std::string>& env) = 0;
  virtual base::Status Close() = 0;
};

struct StartupRequest {
  std::string home;
  EnvMap environment;
  std::string admin_token;
  std::string transport_token;
  std::optional<std::string> database_key;
  std::string working_directory;
  std::optional<std::string> codex_binary;
  std::optional<std::string> path;
};

// Prepares the home's start-up; may return a partly prepared start-up together with a
// failure (the caller closes it). Failures carry the stage they reached as `StartupStage`.
using StartupPreparer = std::function<std::pair<std::unique_ptr<PreparedHome>, base::Status>(
    const base::Context&, const StartupRequest&)>;
struct StartupStage {
  std::string stage;
};
// The preparer the program uses; replaced where the control application is linked in.
StartupPreparer& DefaultStartupPreparer();

// The refusal line's class of a preparation failure.
std::string RefusalClass(const base::Status& failure);

// The child environment of the Supervisor: the list with the key, the transport token and
// the provider home replaced by the given values.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env, const options& o);

base::Status SupervisorStart(const base::Context& ctx, const EnvMap& env_map,
                             const std::vector<std::string>& env, std::ostream& out,
                             std::ostream& err, const options& o);
base::Status ServiceCommand(const base::Context& ctx, const EnvMap& env_map,
                            const std::vector<std::string>& env, std::ostream& out,
                            std::ostream& err, const options& o);

}  // namespace quorvel::cli
