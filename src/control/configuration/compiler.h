// The configuration compiler: the one place that fixes the order in which a configuration
// is migrated, decoded, tested against the home, derived, hydrated and judged by every rule
// family, producing its `RuntimeDerivation` or a refusal. It compiles one JSON document
// (`CompileActive`) or, bound to a home, source bundles (`Source`, the `SourceCompiler` of
// the configuration files store), and prepares migrations of older homes.
//
// Immutable and thread-safe; compilation keeps no state between calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/derivation.h"
#include "control/configuration/source_bundle.h"

namespace quorvel::configuration {

// The result of preparing a migration: the configuration the old sources stand for and the
// verified sources in the current layout.
struct MigrationSource {
  std::string LegacyJSON;
  PreparedSource Forward;
};

class Compiler {
 public:
  // `NewCompiler`; without a regular-expression compiler every configuration with a
  // regular-expression hotword is refused (`ErrHotwordRegexUnavailable`).
  explicit Compiler(hotwordregex::RegexCompiler regex) : regex_(std::move(regex)) {}
  // `DefaultCompiler`: with the control service's hotword engine.
  static Compiler Default();

  // `CompileActive`: migrates a schema 10 to 19 document first, then compiles.
  base::Result<RuntimeDerivation> CompileActive(const base::Context& ctx,
                                                std::string_view json, std::string_view home,
                                                const CapturedHydrationEnvironment& env) const;
  // `compile`: the pipeline without migration.
  base::Result<RuntimeDerivation> compile(const base::Context& ctx, std::string_view json,
                                          std::string_view home,
                                          const CapturedHydrationEnvironment& env) const;
  // `Source`: a source compiler bound to a home, environment and listen address.
  std::shared_ptr<SourceCompiler> Source(std::string home, CapturedHydrationEnvironment env,
                                         std::string listen) const;
  // `PrepareMigration`: the old sources (schema 8 to 19) migrated, compiled, rendered into
  // the canonical layout and verified. `ErrConfigurationMigration` for what the new layout
  // cannot carry over.
  base::Result<MigrationSource> PrepareMigration(const base::Context& ctx,
                                                 const SourceBundle& rollback,
                                                 std::string_view home,
                                                 const CapturedHydrationEnvironment& env,
                                                 std::string_view listen) const;

 private:
  hotwordregex::RegexCompiler regex_;
};

// `canonicalTelegramMigrationEnvironment`: "QUORVEL_TELEGRAM_" + the id mapped + "_TOKEN".
std::string canonicalTelegramMigrationEnvironment(std::string_view account);

}  // namespace quorvel::configuration
