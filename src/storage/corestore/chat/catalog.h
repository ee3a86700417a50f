// The chat session catalog: making sure a channel conversation has an active session for an
// agent, listing sessions, creating local chat sessions, renaming and archiving. Each change
// appends its surface event ("session.created", "session.updated", "session.archived") in
// the same transaction; any error rolls back the row change and the event together. The
// `Store` operations are declared in store.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/chat/sessions.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// The result of `CreateChatSession`: the session, and whether an active one was reused.
struct CreatedChatSession {
  ChatSession Session;
  bool Reused = false;
  bool operator==(const CreatedChatSession&) const = default;
};

// True for no title, or a valid UTF-8 title that is not blank and is at most 512 bytes.
bool validChatTitle(const std::optional<std::string>& title);

// Inside the caller's write transaction: the channel conversation (`account`,
// `conversation`) has an active session for `agent` whose `updated_at` is not before `at`,
// created with its "session.created" event when there was none. `ErrChatSession` for the
// account "local" (local sessions are created by id), a blank account, conversation or
// agent, or a time outside the years 0 to 9999.
base::Status ensureChannelSessionOn(sqlcipher::Session& session, std::string_view account,
                                    std::string_view conversation, std::string_view agent,
                                    base::Time at);

}  // namespace quorvel::corestore
