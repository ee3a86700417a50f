// The journal JSON of the records that several journal-form documents embed: a typed run's
// binding material and an accepted operation. One writer and one reader each, so a record
// embedded in a run journal record, a conversation subject or a conversation claim is
// written the same way everywhere. Only .cc files of this package include this header.
#pragma once

#include "base/error.h"
#include "base/json_value.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/journal/records.h"
#include "storage/corestore/operations.h"

namespace quorvel::corestore {

// {StartWire, SnapshotJSON, SessionRevision, EventBindings} (null without bindings).
void writeTypedControlBinding(JournalWriter& w, const TypedControlBinding& typed);
base::Result<TypedControlBinding> readTypedControlBinding(const base::json::Value* v);
// The nineteen members of an accepted operation in column order; times as stored texts.
void writeAcceptedOperation(JournalWriter& w, const AcceptedOperation& op);
base::Result<AcceptedOperation> readAcceptedOperation(const base::json::Value* v);

}  // namespace quorvel::corestore
