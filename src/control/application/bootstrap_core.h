// Creating the core database of a home that has none, shared by the Supervisor's and the
// control service's start-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/application/entry.h"
#include "control/configuration/source_bundle.h"
#include "control/runtimeownership/gate.h"

namespace quorvel::application {

// Creates the core database of the home at `home` from its configuration source files
// (compiled by `source`, then by `compile`), with the compiled configuration as its first
// active revision, on the bootstrap `lease`. The source must not change while the database
// is made: an operator's edit in the meantime refuses the creation (`ErrSourceChanged`)
// instead of being silently left out of it. `ErrStartup` without a compiler.
base::Status bootstrapCore(const base::Context& ctx, const std::string& home,
                           const std::shared_ptr<configuration::SourceCompiler>& source,
                           const CompileStep& compile, runtimeownership::Lease* lease,
                           std::string_view key);

}  // namespace quorvel::application
