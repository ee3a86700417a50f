// The chat run surface: the state of each run of a local chat session as surface events,
// and the partial reply text of a run that is still streaming, which a client replays from
// a delta ordinal after a reconnect. Only sessions of the account "local" have a run
// surface; the run operations succeed for other accounts without writing anything.
//
// A run is named on the surface by its operation's source transport identifier (a UUID),
// its stream epoch is the binding's run for a reasoning attempt and its invocation
// otherwise, and every event's correlation is the operation. Every function runs inside the
// caller's write transaction, so surface changes commit or roll back with the run's own
// records. Refusals are `ErrChatSession`; a run whose job is gone or changed is
// `ErrRunJournal`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/chat/sessions.h"
#include "storage/corestore/journal/records.h"
#include "storage/corestore/operations.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// The local session of a conversation ("tui:" and a session identifier names it directly),
// or none.
base::Result<std::optional<ChatSession>> localSurfaceOn(sqlcipher::Session& handle,
                                                        std::string_view account,
                                                        std::string_view conversation,
                                                        std::string_view agent);
// Appends the run event `kind` (scope of its identifier, run, operation, state) for `session`.
base::Status runSurfaceEventOn(sqlcipher::Session& handle, const ChatSession& session,
                               std::string_view scope, std::string_view run,
                               std::string_view operation, std::string_view kind,
                               std::string_view state, base::Time at);
// "run.submitted" then "run.queued" for an accepted text turn of a local chat.
base::Status submittedSurfaceOn(sqlcipher::Session& handle, const AcceptedOperation* operation,
                                base::Time at);
// The run's local session (none for other accounts and continuations) and the run text.
base::Result<std::pair<std::optional<ChatSession>, std::string>> surfaceForRunOn(
    sqlcipher::Session& handle, const ControlRunRecord& record);
// "run.started" and a fresh partial text for the record's stream epoch.
base::Status startSurfaceRunOn(sqlcipher::Session& handle, base::Time at,
                               const ControlRunRecord& record);
// "run." + `state` and the run's partial text dropped; a stale epoch is refused.
base::Status finishSurfaceRunOn(sqlcipher::Session& handle, std::string_view state, base::Time at,
                                const ControlRunRecord& record);
// `finishSurfaceRunOn` with "cancelled" when the job's cancellation was requested,
// "completed" for "completed", "failed" for anything else.
base::Status finishTerminalSurfaceOn(sqlcipher::Session& handle, std::string_view state,
                                     base::Time at, const ControlRunRecord& record);
// The stored object of one descriptor.
OwnedValue partialValue(const ChatPartialDescriptor& descriptor);
// Writes the session's partial texts after checking every rule, advancing its partial
// generation from the one read.
base::Status persistPartialsOn(sqlcipher::Session& handle, const ChatSession& session,
                               const std::vector<ChatPartialDescriptor>& partials, base::Time at);

// What a client reconnecting to a run's partial text gets.
struct ChatPartialReplayDocument {
  std::string Kind;  // "replay", "reset" or "finished"
  std::string RunID;
  std::string StreamEpoch;                          // "replay"
  uint64_t AfterOrdinal = 0;                        // "replay"
  std::vector<ChatTextDelta> Frames;                // "replay"
  std::optional<ChatPartialDescriptor> Descriptor;  // "reset"
  std::string Reason;                               // "reset"
  // The document as a JSON object (members in the order above, only those of the kind).
  std::string JSON() const;
  bool operator==(const ChatPartialReplayDocument&) const = default;
};

}  // namespace quorvel::corestore
