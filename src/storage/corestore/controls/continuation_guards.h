// Continuation guards: the checks an admission runs so that no new work joins a request
// whose root was cancelled. Run inside the caller's transaction; thread-safe as the store is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// For each of the principal members "request_root_operation_id", "task_root_operation_id"
// and "hil_root_operation_id" that is a text, refuses with `ErrData` when the accepted
// operation of that identifier in `account` and `chat`, with the same agent (or both without
// agent), has its cancellation requested. A principal that is not a JSON object names no
// root. Statement errors are returned.
base::Status ensureContinuationActiveOn(sqlcipher::Session& session, std::string_view account,
                                        std::string_view chat,
                                        const std::optional<std::string>& agent,
                                        std::string_view principal_json);

}  // namespace quorvel::corestore
