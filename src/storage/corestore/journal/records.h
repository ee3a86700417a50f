// The run journal's records: for every invocation of a runner worker or of a model
// provider, one record bound to the job lease it runs under, and an ordered, hash-chained
// list of step frames. A record is stored as its journal JSON (members in declaration
// order, compact, "<", ">", "&", U+2028 and U+2029 escaped) beside the SHA-256 of that
// text; a frame's digest covers the previous frame's digest (the binding digest for the
// first frame), so no frame can be changed, dropped or reordered unseen.
//
// Record versions name the kind of run: 1 background task, 2 conversation turn (with a
// `Reasoning` member for one attempt of a model chain), 3 typed conversation turn, 4 task
// reasoning, 5 scheduled run, 6 sentinel attempt, 7 delegation. Only versions 2 and 3 can
// be bound in this build: the binding members of the others are not known here, so their
// records are refused wherever they are met.
//
// Everything here is a plain value or a pure function; thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/context/snapshot.h"
#include "storage/corestore/operations.h"

namespace quorvel::experiment::runner::v1 {
class StartRequest;
}  // namespace quorvel::experiment::runner::v1

namespace quorvel::corestore {

// The control service process that owns a run executed inside it: process identifier,
// user identifier and the process's start time in clock ticks since boot.
struct DirectReasoningOwner {
  uint32_t PID = 0;
  uint32_t UID = 0;
  uint64_t Start = 0;
  bool operator==(const DirectReasoningOwner&) const = default;
};

// What a typed conversation run starts from: the start request in its stored wire form,
// the context snapshot, the session revision and the events the run covers.
struct TypedControlBinding {
  std::string StartWire;  // bytes
  std::string SnapshotJSON;
  std::string SessionRevision;
  std::vector<ContextEventBinding> EventBindings;  // written as null when empty
  bool operator==(const TypedControlBinding&) const = default;
};

// One attempt of a conversation turn's model chain: the parent turn, the plan entry, the
// attempt's time limit and, for an attempt run inside the control service, its owner.
struct ReasoningControlBinding {
  std::optional<TypedControlBinding> Parent;  // written as null when absent
  uint64_t Index = 0;
  uint64_t TimeoutMS = 0;
  std::optional<DirectReasoningOwner> Direct;  // omitted when absent
  bool operator==(const ReasoningControlBinding&) const = default;
};

// What an invocation is bound to.
struct ControlRunBinding {
  std::string InvocationID;   // canonical lower-case UUID, not nil; the record's key
  std::string RunID;          // the same form
  std::string WorkerID;       // not blank, valid UTF-8, at most 4,096 bytes
  std::string WorkerEpoch;    // 32 lower-case hexadecimal digits
  uint64_t ContextEpoch = 0;  // 1 to 2^63 - 1
  std::string RequestJSON;    // 1 byte to 8 MiB of stored JSON
  std::string RequestDigest;  // 64 lower-case hexadecimal digits
  std::string CapabilitySHA256;
  std::optional<TypedControlBinding> Typed;          // exactly on version 3
  std::optional<ReasoningControlBinding> Reasoning;  // only on version 2
  bool operator==(const ControlRunBinding&) const = default;
};

// The record of one invocation; member order is the stored order.
struct ControlRunRecord {
  int64_t Version = 0;
  ControlRunBinding Binding;
  std::string TaskSnapshotJSON;
  std::string JobID;
  std::string OperationID;
  std::string LeaseOwner;
  std::string LeaseToken;
  std::string ConversationSnapshotJSON;  // omitted when empty
  std::string ScheduleSnapshotJSON;      // omitted when empty
  std::string JobPayloadJSON;
  std::string JobOriginJSON;
  int64_t ConfigurationRevision = 0;
  uint64_t Generation = 0;
  std::string Phase;
  uint64_t Revision = 0;     // frames appended; the ordinal of the head frame
  uint64_t EventCursor = 0;  // provider sequence of the last "provider." step
  std::string HeadSHA256;    // the head frame's digest; the binding digest at revision 0
  std::string TerminalDigest;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  bool operator==(const ControlRunRecord&) const = default;
};

// A step to append.
struct ControlRunStep {
  std::string Kind;
  uint64_t ProviderSequence = 0;  // non-zero exactly on kinds beginning with "provider."
  std::string Payload;            // bytes
  std::string SourceDigest;       // empty or 64 lower-case hexadecimal digits
  base::Time At;
  bool operator==(const ControlRunStep&) const = default;
};

// One appended step as stored.
struct ControlRunFrame {
  std::string InvocationID;
  uint64_t Ordinal = 0;
  ControlRunStep Step;
  std::string PreviousSHA256;
  std::string SHA256;
  bool operator==(const ControlRunFrame&) const = default;
};

// One stored record as the journal hands it out. `Record` is for the caller to read; the
// snapshot is identified by the exact stored text and its stored digest, which only the
// journal's reading fills. Callers pass a snapshot back as the expected state of a write,
// which is refused once anything was appended since.
class ControlRunSnapshot {
 public:
  ControlRunRecord Record;

  // The record decoded afresh from the stored text (never taken from `Record`):
  // `ErrRunJournal` for an empty snapshot, a digest that does not match, a text that does
  // not decode strictly or does not write back to itself byte for byte, or a binding that
  // does not fit the version.
  base::Result<ControlRunRecord> OriginalRecord() const;
  // The accepted operation of a version 2 or 3 record's conversation subject.
  base::Result<AcceptedOperation> ConversationOperation() const;
  // The start request of a version 3 record.
  base::Result<std::shared_ptr<const experiment::runner::v1::StartRequest>> TypedStartRequest()
      const;
  // The parent start request of a version 2 record with a reasoning binding.
  base::Result<std::shared_ptr<const experiment::runner::v1::StartRequest>> ReasoningParentRequest()
      const;

  const std::string& storedJSON() const { return stored_json_; }
  const std::string& storedSHA256() const { return stored_sha256_; }

 private:
  friend ControlRunSnapshot journalSnapshot(std::string json, std::string sha256,
                                            ControlRunRecord record);
  std::string stored_json_;
  std::string stored_sha256_;
};

// A snapshot of the stored text `json` with the stored digest `sha256` and its decoded
// `record`. Only the journal's reading makes snapshots.
ControlRunSnapshot journalSnapshot(std::string json, std::string sha256, ControlRunRecord record);

// ---- the journal JSON and the digests ----

// The journal JSON of a binding or a record. Fails (`ErrRunJournal`) only when a time lies
// outside the years 0 to 9999.
base::Result<std::string> journalJSON(const ControlRunBinding& binding);
base::Result<std::string> journalJSON(const ControlRunRecord& record);
// The record of a stored text: strict decoding (unknown members refused), then the text
// must be exactly what `journalJSON` writes for it. `ErrRunJournal` otherwise.
base::Result<ControlRunRecord> decodeControlRunRecord(std::string_view text);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string journalSHA(std::string_view bytes);
// True when `text` is exactly 2 * `bytes` lower-case hexadecimal digits.
bool journalHex(std::string_view text, size_t bytes);
// The frame digest: SHA-256 over "quorvel-go-control-run-frame-v1", a zero byte and the
// journal JSON of {InvocationID, Ordinal, Kind, ProviderSequence, PayloadSHA256,
// SourceDigest, PreviousSHA256, At}. The frame's own `SHA256` is ignored.
base::Result<std::string> journalFrameSHA(const ControlRunFrame& frame);
// The binding digest: for versions 2, 3 and 5 over the record put back into its bound
// state under the version's tag; for the others over the binding object.
base::Result<std::string> journalBindingSHA(const ControlRunRecord& record);

// The binding check: the identifiers, worker, epochs, digests and request of the binding
// table, then the typed or reasoning member's own check (whose errors pass unchanged).
// `ErrRunJournal` otherwise.
base::Status validateControlBinding(const ControlRunBinding& binding);

// ---- phases and step kinds ----

// True for one of the fourteen phases.
bool controlPhase(std::string_view phase);
// The next phase of `kind` from `phase` (empty: unchanged), or `ErrRunJournal`. With
// `read`, the phase is ignored and the phase the kind leads to when read back is given.
base::Result<std::string> controlStepPhase(std::string_view phase, std::string_view kind,
                                           bool read);
// The rule of the "typed." kinds, with the same contract.
base::Result<std::string> typedJournalPhase(std::string_view phase, std::string_view kind,
                                            bool read);
// The rule every append and replay applies: nothing after "interrupted", "delegation.
// interrupted" only on version 7, "provider.failed" from "prepared" on version 3, else
// `controlStepPhase` with `read` false.
base::Result<std::string> controlRecordStepPhase(int64_t version, std::string_view phase,
                                                 std::string_view kind);
// The payload limit of a step kind in bytes.
uint64_t controlStepLimit(std::string_view kind);

}  // namespace quorvel::corestore
