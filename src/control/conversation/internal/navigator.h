// The capability navigator of the system prompt and the families' JSON form. Pure
// functions over validated families (every tier one of the three, every text UTF-8).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "control/conversation/projection.h"

namespace quorvel::conversation::internal {

// The navigator's hard size limit in bytes.
inline constexpr size_t kNavigatorBudget = 6144;

// `capabilityNavigator`: the families by tier, each with its one-line summary, within
// `kNavigatorBudget` bytes; families that do not fit are counted in a closing notice. Empty
// for no families. `progressive` when the meta tool "tool__search" is in the run's tools.
std::string capabilityNavigator(const std::vector<Family>& families, bool progressive);

// `familyLine`: "• <display name> — <summary>" with up to two intent examples, and a line
// break. Search aliases are never shown.
std::string familyLine(const Family& family);

// `familyJSON`: the families in input order as a JSON array of objects with the members
// "id", "display_name", "summary", "tier", "intent_examples" and "search_aliases" in this
// order. A text that cannot be encoded stops the process (the texts are validated).
std::string familyJSON(const std::vector<Family>& families);

}  // namespace quorvel::conversation::internal
