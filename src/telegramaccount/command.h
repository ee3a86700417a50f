// The Telegram transport command: "quorvel internal transport --channel telegram
// --quorvel-url URL --account-id ACCOUNT --telegram-state-dir DIR sync". It admits itself as a
// writer of the existing home, opens the account's private state and long-polls the Bot API,
// handing every update to the control service, until its context is cancelled.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::telegramaccount {

// Arguments, the home or the account's options refused.
extern const base::Sentinel ErrArguments;  // "lifecycle arguments refused"

// The published command list: the primary entries of the chat command catalog, in catalog
// order, each {"command", "description"}.
std::vector<std::map<std::string, std::string>> PrimaryCommands();

// Runs the command with the words after "internal transport" and the process environment.
// Ends successfully when `ctx` is cancelled; otherwise with the error that ended it, after one
// line {"event":"telegram.startup_refused","stage":...,"class":...} on `err`. Writes nothing
// to `out`.
base::Status runTelegram(const base::Context& ctx, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, std::ostream& out,
                         std::ostream& err);

// The class of a start-up refusal: "busy", "ownership", ..., "validation".
std::string refusalClass(const base::Error& error);

}  // namespace quorvel::telegramaccount
