// The runtime derivation of a configuration: from the configuration, the home and the
// environment captured at start-up it computes where the sockets are, which Codex
// executable runs, where the models lie, each agent's resolved reasoning plan, the Telegram
// token variables and the add-on members, and writes three JSON forms (producer, runtime,
// hydrated). The compiler adds the route hotwords.
//
// A `RuntimeDerivation` is immutable once the compiler has returned it and may be read by
// any number of threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/value.h"
#include "hotwordregex/hotwords.h"

namespace quorvel::configuration {

// The environment of the control process as captured at start-up.
struct CapturedHydrationEnvironment {
  std::string WorkingDirectory;            // must be absolute
  std::optional<std::string> CodexBinary;  // QUORVEL_CODEX_BINARY when set
  std::optional<std::string> Path;         // PATH when set
};

// The hotwords of one route.
struct CompiledHotwords {
  std::vector<std::string> literals;  // normalized; display name first on addressed routes
  std::vector<std::shared_ptr<const hotwordregex::HotwordRegex>> regexes;
};

class RuntimeDerivation {
 public:
  // The producer form (the typed configuration with derived public values).
  const std::string& JSON() const { return producer_; }
  // The runtime form (sockets, Codex executable, models, resolved reasoning, ...).
  const std::string& RuntimeJSON() const { return runtime_; }
  // The whole configuration with private members and derived values.
  const std::string& HydratedJSON() const { return hydrated_; }
  const std::map<std::string, CompiledHotwords>& Hotwords() const { return hotwords_; }

  // Whether every agent's plan runs on native Codex runners alone.
  // `ErrRuntimeDerivation` for an unreadable runtime form or an invalid plan.
  base::Result<bool> NativeReadinessRequired() const;
  // Whether the message `text` addresses route `route` by a hotword. Literal hotwords are
  // compared in normalized form on word boundaries; regular-expression hotwords on the text
  // as received. `ErrConfigurationCompiler` for an unknown route or text that is not UTF-8.
  base::Result<bool> RouteHotwordMatches(const base::Context& ctx, std::string_view route,
                                         std::string_view text) const;

 private:
  friend base::Result<RuntimeDerivation> DeriveConfigurationRuntime(
      const base::Context& ctx, std::string_view configuration_json, std::string_view home,
      const CapturedHydrationEnvironment& environment);
  friend class Compiler;
  std::string producer_;
  std::string runtime_;
  std::string hydrated_;
  std::map<std::string, CompiledHotwords> hotwords_;
  bool has_hotwords_ = false;
};

// `DeriveConfigurationRuntime`: the three forms (without hotwords). `ErrRuntimeDerivation`
// for a broken built-in contract, an identifier outside the identifier form, more than 8
// dedicated reasoning workers, an add-on reference to a missing instance or a relative
// working directory; other steps' errors pass through.
base::Result<RuntimeDerivation> DeriveConfigurationRuntime(
    const base::Context& ctx, std::string_view configuration_json, std::string_view home,
    const CapturedHydrationEnvironment& environment);

// `ResolveCodexTool`: the explicit executable, else the home's managed one, else the first
// "codex" regular file on the search path, else "codex".
base::Result<std::string> ResolveCodexTool(const base::Context& ctx, std::string_view home,
                                           const CapturedHydrationEnvironment& environment);

// `runtimePathJoin`: joins without cleaning.
std::string runtimePathJoin(std::string_view base, std::string_view relative);
// `runtimePathDisplay`: the path with each ill-formed UTF-8 subpart replaced by U+FFFD.
std::string runtimePathDisplay(std::string_view path);

// `compileConfigurationHotwords`: the hotwords of every route of the hydrated configuration.
base::Result<std::map<std::string, CompiledHotwords>> compileConfigurationHotwords(
    const base::Context& ctx, const Value& config, const hotwordregex::RegexCompiler& regex);

extern const base::Sentinel ErrHotwordRegexUnavailable;  // "source-compatible hotword regex engine unavailable"

}  // namespace quorvel::configuration
