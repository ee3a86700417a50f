// Codex context epochs: the live epoch of a conversation key (account, chat, agent and an
// optional delegation target), which a run must still be in when it acts. Only the reader
// lives here so far; the runs read it inside their own transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// A conversation key.
struct ThreadContext {
  std::string Account;
  std::string Chat;
  std::string Agent;
  std::string DelegationTarget;  // empty when none
};

// One row of a key's context epochs.
struct ContextEpoch {
  ThreadContext Key;
  uint64_t Epoch = 0;
  std::string WorkerID;
  std::optional<std::string> CodexThreadID;
  std::optional<std::string> ProjectedThroughTransportID;
  std::string PromptFingerprint;
  std::string State;  // "reserved", "active", or a later state
  std::string CreatedAt;
  std::string UpdatedAt;
};

// The key's epoch in state "reserved" or "active", or none. `ErrData` for a row that does
// not read; the query's errors unchanged.
base::Result<std::optional<ContextEpoch>> currentContextOn(sqlcipher::Session& session,
                                                           const ThreadContext& key);

}  // namespace quorvel::corestore
