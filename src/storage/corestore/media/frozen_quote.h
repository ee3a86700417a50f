// The quoted message frozen with an accepted turn: when a reply quotes a message that has no
// stored row of its own (an image or a voice note the transport delivered inline), the
// quoted envelope is kept in the turn's frozen context, and readers recover it from there.
// Whether it may still be used is decided at every call against the current mutes,
// exclusions, message rows and event lifecycles. Runs inside the caller's transaction.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/jobs.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// The envelope of `quoted` frozen in the context of `job`'s uncancelled accepted operation
// for the message `current` of (`account`, `chat`); none when there is no such operation or
// frozen context. `ErrData` for a frozen quote of another message, one without media, or one
// whose recovery is not permitted.
base::Result<std::optional<MessageEnvelope>> frozenImageQuoteOn(
    sqlcipher::Session& session, const DurableJob& job, std::string_view account,
    std::string_view chat, std::string_view current, std::string_view quoted, base::Time now);

}  // namespace quorvel::corestore
