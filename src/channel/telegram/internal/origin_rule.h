// The origin rule shared by the client's constructor and the process setting.
#pragma once

#include <string_view>

namespace quorvel::telegram {

// True for the published origin byte for byte, or "http://127.0.0.1:" and a decimal port
// from 1 to 65535 with nothing after it.
bool OriginAllowed(std::string_view origin);

}  // namespace quorvel::telegram
