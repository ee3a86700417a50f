// Chat surface events: the durable entries of a chat session's event log that tell a chat
// client what changed after the snapshot it loaded (a session created or archived, a run
// started or finished, a queue change, an approval, a task, a notification ...). They are
// rows of the runtime event log with the source "kelm.surface.v1" whose payload is the
// event document in its normal text: the contract's "surface_event" kind, whose payload is
// one of 17 families with 89 kinds in all (chat/contract_tables.h).
//
// Every refusal is `ErrChatSession`; the functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quorvel::corestore {

// The family of a surface event kind; empty for a kind the contract does not know.
std::string_view surfaceKindFamily(std::string_view kind);
// The normal text of a stored or new surface event: schema version 1, a sequence of 1 or
// more, `chat_id` only with `account_id`, a payload of the kind's family that keeps that
// family's rules (non-blank texts, 64-digit hexadecimal digests, the release identifiers).
base::Result<std::string> DecodeSurfaceEvent(std::string_view raw);
// The check before an event is appended: `DecodeSurfaceEvent` (its error unchanged), an
// identifier other than the nil UUID, a kind that is ever appended (not
// "surface.connection.changed" or "run.text_delta"), and for the "session", "run", "queue"
// and "setting" families a payload `session_id` equal to `session` byte for byte.
base::Status validateNewSurfaceEvent(std::string_view raw, std::string_view session);
// The `sequence` (0 when absent or not a decimal number) and the `session_id` text (empty
// when absent) of an event's normal text. Never fails.
std::pair<uint64_t, std::string> surfaceEventIdentity(std::string_view text);

}  // namespace quorvel::corestore
