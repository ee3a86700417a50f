// The Bot API origin of this process. QUORVEL_TELEGRAM_API_ORIGIN, when set, points every
// Telegram client of the process at another origin, which must pass the origin rule of
// `NewClientWithHTTP` byte for byte (a plain HTTP origin on 127.0.0.1 with a port, for a
// local stand-in of the Bot API); unset, the published origin is used.
#pragma once

#include <string>

#include "base/error.h"
#include "base/log.h"

namespace quorvel::telegram {

// The name of the setting in the environment.
inline constexpr char kAPIOriginVariable[] = "QUORVEL_TELEGRAM_API_ORIGIN";

// The origin: the variable's value when set, else `kBotAPIOrigin`. The environment is read
// once per process. ErrOrigin (naming the variable, never its value) when the value breaks
// the origin rule. The first call that finds a valid value set writes one diagnostic line
// naming it to `logger`. Thread-safe.
base::Result<std::string> APIOrigin(const base::Logger& logger = base::Logger());

}  // namespace quorvel::telegram
