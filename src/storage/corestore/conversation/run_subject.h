// The conversation run subject and the lease checks every step of a conversation run
// repeats inside its own transaction: how a turn's identity is frozen inside its run journal
// record, whether the leased job of a turn is still current, and whether a bound run still
// belongs to its lease, operation and agent run.
//
// Every refusal is `ErrRunJournal`; failures of the store's reads pass unchanged. Nothing
// here writes. Run inside the caller's transaction; thread-safe as the store is.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/records.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store_records.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// A turn's identity frozen when its run is bound: the accepted operation as read then and
// the SHA-256 of the configuration active then.
struct conversationRunSubject {
  AcceptedOperation Operation;
  std::string ConfigurationSHA256;
  bool operator==(const conversationRunSubject&) const = default;
};

// The subject's stored text (the journal JSON of {Operation, ConfigurationSHA256}).
base::Result<std::string> conversationSubjectJSON(const conversationRunSubject& subject);
// The subject of a stored text: exactly its own journal JSON, an "agent_turn" operation
// with a lower-case UUID, a job and an agent, running, not cancelled and without result,
// and a configuration digest of 64 lower-case hexadecimal digits.
base::Result<conversationRunSubject> decodeConversationSubject(std::string_view text);
// The value of a record's `subject_id`: the operation of a conversation run; records of
// the kinds this build cannot bind have none.
base::Result<std::string> journalSubject(const ControlRunRecord& record);

// The operation and the active configuration of a leased job whose lease is still current
// for `revision` at `now` (see the run subject Part of the design for every condition).
base::Result<std::pair<AcceptedOperation, Configuration>> validateInteractiveLeaseOn(
    sqlcipher::Session& session, const DurableJob& lease, int64_t revision, base::Time now,
    bool allow_result, std::string_view kind);
// `validateInteractiveLeaseOn` for the kind "agent_turn", giving the operation.
base::Result<AcceptedOperation> validateConversationLeaseOn(sqlcipher::Session& session,
                                                            const DurableJob& lease,
                                                            int64_t revision, base::Time now,
                                                            bool allow_result);
// Whether a bound version 2 or 3 run still belongs to its lease, operation and agent run:
// with `business` the lease is live for the record's configuration revision at `now`;
// without, the job still carries the lease or the operation's attempt under it ended.
base::Status conversationRunOwnerOn(sqlcipher::Session& session, bool business, base::Time now,
                                    const ControlRunRecord& record);

}  // namespace quorvel::corestore
