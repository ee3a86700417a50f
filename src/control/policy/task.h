// The principal a background task acts for, decoded against the running configuration.
#pragma once

#include <string_view>

#include "base/error.h"
#include "control/policy/principal.h"
#include "control/policy/store.h"

namespace quorvel::policy {

// `BackgroundTaskPrincipal`: decodes the effective configuration (its error returned) and
// answers `backgroundTaskPrincipal` of the task.
base::Result<Principal> BackgroundTaskPrincipal(std::string_view configuration_json,
                                                std::string_view digest, const TaskRecord& task);

}  // namespace quorvel::policy
