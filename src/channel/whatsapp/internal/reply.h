// The reading of one transport reply line, shared by the client and its fuzz target.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::whatsapp {

// The reply's "value" as canonical JSON ("null" without one) when "ok" is true; otherwise a
// dispatched `Failure`: the reply's "error" text, "native WhatsApp request failed", or
// "decode native WhatsApp response" for a reply that is not such an object.
base::Result<std::string> decodeReply(std::string_view reply);

}  // namespace quorvel::whatsapp
