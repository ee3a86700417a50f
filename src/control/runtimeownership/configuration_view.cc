#include "control/runtimeownership/configuration_view.h"

#include "control/configuration/errors.h"

namespace quorvel::runtimeownership {

base::Result<bool> RuntimeDerivation::RouteHotwordMatches(const base::Context&, std::string_view,
                                                          std::string_view) const {
  return base::Error(configuration::ErrRuntimeDerivation);
}

}  // namespace quorvel::runtimeownership
