// The run journal's side schema as the core schema check sees it: the statement sets of its
// format versions and the version check. The run journal store itself grows around these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// The five statements of format version 1.
const std::vector<std::string>& controlJournalDDLV1();
// Versions 2 to 23: version 1 with "task_id TEXT" of the second statement made
// "subject_id TEXT".
const std::vector<std::string>& controlJournalDDL();
// Version 24: `controlJournalDDL` and the delegation chains table.
const std::vector<std::string>& controlJournalDDL24();

// The side schema's format version inside an open transaction: 0 when no object whose
// lower-cased name matches "control_run_*" exists; otherwise the version of the single
// format row, after checking that the objects are exactly the statements of that version and
// the row's digest is theirs. `ErrRunJournalSchema` on any mismatch; a failure of the listing
// query is returned unchanged.
base::Result<int64_t> controlJournalVersionOn(sqlcipher::Session& session);

// `controlJournalVersionOn`; with `required`, a version outside 2 to 24 is
// `ErrRunJournalSchema`. The core schema check calls it with `required` false, so an absent
// side schema passes and a damaged one fails.
base::Status checkControlJournalSchemaOn(sqlcipher::Session& session, bool required);

// Inside the caller's write transaction: creates the side schema from `statements` (the
// current set) at format version 2 when no object of it exists, upgrades an intact version
// 1 to 2, and leaves versions 2 to 24 alone; then checks it as `checkControlJournalSchemaOn`
// with `required`. `ErrRunJournalSchema` for a damaged side schema or an upgrade that did
// not change exactly one row; the engine's errors unchanged.
base::Status prepareControlJournalOn(sqlcipher::Session& session,
                                     const std::vector<std::string>& statements);

// Raises the format version from `from` to `to` by the guarded update of the single format
// row. `ErrRunJournalSchema` unless exactly one row changed; the engine's error unchanged.
base::Status raiseControlJournalOn(sqlcipher::Session& session, int64_t from, int64_t to);

}  // namespace quorvel::corestore
