// Start material of a typed conversation run: the context snapshot of revision zero that
// binds exactly the turn's triggering event, the accepted input the run answers and the
// event's binding, all derived from the store's own rows in one read transaction while the
// turn's lease is current (`Store::PrepareConversationStartMaterial`, store.h).
//
// Also here: the recovery context that tells a turn about earlier runs of its conversation
// whose outcome stayed unconfirmed, and the sequence history every context of a chat must
// agree with. Functions ending in `On` run inside the caller's transaction.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/context/snapshot.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

struct ConversationStartMaterial {
  std::string SnapshotJSON;  // normal "context_snapshot" text with its digest filled in
  std::string SnapshotID;
  std::string SnapshotDigest;
  std::string AcceptedInputDigest;
  std::string SessionRevision;  // "context_epoch_" and the context epoch
  experiment::runner::v1::ContextInputRef Input;
  ContextEventBinding Binding;
};

// The rendered base of revision zero: the accepted input `input` of `event` (content digest
// `digest`) with the canonical text `text` (a placeholder when empty), cut to the budget of
// 262,144 bytes, then the recovery block when `recovery` is not empty. `ErrContextBase` when
// header and recovery block alone exceed the budget.
struct startRendering {
  std::string Full;      // the accepted input uncut
  std::string Accepted;  // the accepted input as rendered
  std::string Block;     // the recovery block, or empty
  std::string Rendered;  // `Accepted` followed by `Block`
  bool Truncated = false;
};
base::Result<startRendering> renderStartMaterial(std::string_view input, std::string_view event,
                                                 std::string_view digest, std::string_view text,
                                                 std::string_view recovery);

// The identifier of the live context of `agent` in a chat that has no local chat session: a
// name-based UUID over the three values.
std::string liveContextSessionID(std::string_view account, std::string_view chat,
                                 std::string_view agent);

// Every (event, sequence) pair the stored snapshot sources and context revision items of a
// chat record, read in pages; `ErrContextBase` unless they form a one-to-one map.
struct ContextSequenceHistory {
  std::map<std::string, uint64_t, std::less<>> SequenceOf;
  std::map<uint64_t, std::string> EventAt;
};
base::Result<ContextSequenceHistory> contextSequenceHistoryOn(sqlcipher::Session& session,
                                                              std::string_view account,
                                                              std::string_view chat);

// The text that tells the turn of `operation` about earlier interrupted runs of its
// conversation lane and generation; empty when there are none. `ErrRunJournal` for an
// operation without agent.
base::Result<std::string> conversationRecoveryContextOn(sqlcipher::Session& session,
                                                        std::string_view operation);

}  // namespace quorvel::corestore
