// Codex context epochs: which Codex thread a turn of a conversation key (account, chat, agent
// and an optional delegation target) may continue. At most one epoch of a key is live
// ("reserved": bound to a runner worker and a prompt fingerprint, no thread yet; "active": a
// thread is bound); a turn reserves the live epoch before it runs (reused while worker and
// fingerprint are unchanged, otherwise rotated and the next one opened), commits it when its
// run reports the thread, and whatever must force a fresh thread rotates it with a reason.
// After a restart every live epoch is rotated, and the next reservation by the same worker
// with the same fingerprint carries the thread over into the new epoch.
//
// The `Store` operations are declared in store.h; the functions here run inside the caller's
// transaction. Every argument and stored-row fault is `ErrData`. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// A conversation key.
struct ThreadContext {
  std::string Account;
  std::string Chat;
  std::string Agent;
  std::string DelegationTarget;  // empty when none
  bool operator==(const ThreadContext&) const = default;
};

// One live epoch of a key.
struct ContextEpoch {
  ThreadContext Key;
  uint64_t Epoch = 0;  // from 1
  std::string WorkerID;
  std::optional<std::string> CodexThreadID;
  std::optional<std::string> ProjectedThroughTransportID;
  std::string PromptFingerprint;
  std::string State;  // "reserved" or "active"
  base::Time CreatedAt;
  base::Time UpdatedAt;
  bool operator==(const ContextEpoch&) const = default;
};

// The rotation reason after a restart, the only one after which a thread is carried over.
inline constexpr std::string_view kRestartRotation = "Kelm runtime restarted";

// Account, chat and agent non-blank after trimming, valid UTF-8 and at most 4,096 bytes; a
// delegation target valid UTF-8 of at most 4,096 bytes.
bool validThreadContext(const ThreadContext& key);

// The key's epoch in state "reserved" or "active", or none. `ErrData` for a row that does
// not read; the query's errors unchanged.
base::Result<std::optional<ContextEpoch>> currentContextOn(sqlcipher::Session& session,
                                                           const ThreadContext& key);
// Binds `thread` (none: no thread) and, when given, `projected` (the transport identifier of
// the last message projected into the thread, which must be a message of the key's chat) to
// the epoch `expected` while it is still live with the same number, worker and fingerprint,
// and records the key's thread (or forgets it without one). False when the epoch was
// rotated or replaced meanwhile. Arguments are not validated here.
base::Result<bool> commitContextEpochOn(sqlcipher::Session& session,
                                        const std::optional<std::string>& thread,
                                        const std::optional<std::string>& projected,
                                        base::Time now, const ContextEpoch& expected);
// Rotates the key's live epoch for `reason` when it is epoch `epoch`; nothing when another
// epoch (or none) is live. `error` unless exactly one row changes then.
base::Status rotateBoundContextEpochOn(sqlcipher::Session& session, const ThreadContext& key,
                                       uint64_t epoch, std::string_view reason, base::Time now,
                                       const base::Sentinel& error);

}  // namespace quorvel::corestore
