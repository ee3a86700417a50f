// The human output of the Supervisor service commands: the role summary of a status reply
// and the generic indented rendering of any other reply data. Stateless.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace quorvel::supervisor {

// Writes the role summary of the raw status data (a list of role entries) and a newline;
// `ErrProtocol` and nothing written when the data is not such a list.
base::Status writeRoleSummary(std::ostream& out, std::string_view raw);

// Indented lines of labels and values for `value`.
std::vector<std::string> renderHuman(const base::json::Value* value, int indent);

}  // namespace quorvel::supervisor
