// The run journal inside an open transaction: reading and verifying records and frames,
// binding (the one insertion every kind of run uses), appending a step under the phase
// machine and the owner check, the replay that proves a whole journal, the typed run's
// binding, and the detached terminals of typed and reasoning runs. The `Store` operations
// around them are declared in store.h.
//
// Every refusal is `ErrRunJournal`, a format the database's side schema does not admit is
// `ErrRunJournalSchema`; errors of the session and of other stores pass unchanged. A refusal
// inside a write transaction rolls back everything the transaction wrote.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/journal/records.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::experiment::runner::v1 {
class StartRequest;
class FinalizeRunReceipt;
}  // namespace quorvel::experiment::runner::v1

namespace quorvel::corestore {

namespace runnerv1 = experiment::runner::v1;

// ---- reading (every record and frame is verified before it is handed out) ----

// The record of `invocation`, verified against its digest, its decoding, the side schema's
// format version, its subject, its binding and its head frame; none when there is none.
base::Result<std::optional<ControlRunSnapshot>> controlRunOn(sqlcipher::Session& session,
                                                             std::string_view invocation);
// Frame `ordinal` with its payload, verified against its digest and its predecessor (or
// the binding); none when there is none. `ErrRunJournal` for an ordinal of 0.
base::Result<std::optional<ControlRunFrame>> controlFrameOn(sqlcipher::Session& session,
                                                            std::string_view invocation,
                                                            uint64_t ordinal);
// The current snapshot, only while the stored text and digest are the expected ones.
base::Result<ControlRunSnapshot> controlRunCurrentOn(sqlcipher::Session& session,
                                                     const ControlRunSnapshot& expected);

// The one frame of `invocation` that matches `condition` (an SQL condition on
// `control_run_frames` with `args` for its parameters), read with `controlFrameOn`; none when
// no frame matches. A second match, like any failing query, is `ErrRunJournal`.
base::Result<std::optional<ControlRunFrame>> controlFrameWhereOn(
    sqlcipher::Session& session, std::string_view invocation, std::string_view condition,
    std::vector<sqlcipher::Value> args);

// ---- binding and appending ----

// The nine kinds whose source digest becomes the record's terminal digest, and the three
// others that must carry a source digest.
bool controlTerminalKind(std::string_view kind);
bool controlDigestKind(std::string_view kind);

// The record text as an SQL expression of "?" parts joined by "||" and its parameters:
// parts of at most 16 MiB, never cut inside a character. `ErrRunJournal` for a text of
// 0 or more than 67,043,328 bytes or one that is not UTF-8.
base::Result<std::pair<std::string, std::vector<std::string>>> journalRecordSQL(
    std::string_view text);
// Inserts a new record (its subject computed from it) and reads it back. The shared
// insertion of every binding; the insert's error (a second open record of the job lease)
// passes unchanged.
base::Result<ControlRunSnapshot> insertControlRunOn(sqlcipher::Session& session,
                                                    const ControlRunRecord& record);
// Appends `step` to the record of `expected` and gives the new snapshot. `settlement` is
// set by the store's own settling, retiring and recovering operations only; it admits the
// settlement kinds and the recovery steps.
base::Result<ControlRunSnapshot> appendControlStepOn(sqlcipher::Session& session,
                                                     const ControlRunSnapshot& expected,
                                                     const ControlRunStep& step, bool settlement);

// ---- ownership ----

// The latest attempt of an accepted operation: lease owner, lease token and state; none
// when it has none.
struct OperationAttempt {
  std::string LeaseOwner;
  std::string LeaseToken;
  std::string State;
};
base::Result<std::optional<OperationAttempt>> latestOperationAttemptOn(sqlcipher::Session& session,
                                                                       std::string_view operation);

// Nil when the owner of the run may append: with `business` it may still start new work
// (the lease is live), without it it held the run (the lease is current, or its attempt
// ended).
base::Status controlOwnerOn(sqlcipher::Session& session, const ControlRunRecord& record,
                            bool business, base::Time now);

// ---- the replay ----

// Verifies a whole journal frame by frame from the binding to the record's state.
class ControlRunReplay {
 public:
  // `ErrRunJournal` (from `OriginalRecord`) when the snapshot does not decode.
  static base::Result<ControlRunReplay> New(const ControlRunSnapshot& snapshot);
  // Accepts the next frame (none is refused); on a refusal the replay is unchanged.
  base::Status Accept(const std::optional<ControlRunFrame>& frame);
  // Nil once the replay reached exactly the record's state.
  base::Status Finish() const;

 private:
  ControlRunRecord expected_;
  std::string phase_ = "bound";
  std::string head_;
  std::string terminal_;
  uint64_t ordinal_ = 0;
  uint64_t cursor_ = 0;
  base::Time at_;
};

// Replays every frame of `snapshot` read inside `session`, then finishes.
base::Status replayControlRunOn(sqlcipher::Session& session, const ControlRunSnapshot& snapshot);

// ---- typed runs ----

// A typed run's binding of `start` for `worker`; the start request must be a sealed full
// start without call and admission whose capability is the worker's.
base::Result<ControlRunBinding> NewTypedControlBinding(
    std::string_view invocation, std::string_view worker, std::string_view epoch,
    const runnerv1::StartRequest& start, std::string_view snapshot,
    std::string_view session_revision, const std::vector<ContextEventBinding>& events);
// The start request of a typed binding, checked against every other member.
base::Result<std::shared_ptr<const runnerv1::StartRequest>> typedControlRequest(
    const ControlRunBinding& binding);
// Checks `typed` (session revision, snapshot, event bindings) against `start`; the snapshot
// normaliser's and check's errors pass unchanged.
base::Status validateTypedControlSnapshot(const runnerv1::StartRequest& start,
                                          const std::optional<TypedControlBinding>& typed);

// ---- detached terminals ----

// The acknowledgement that a settled run's terminal was retired under the worker's new
// epoch: the payload of "typed.detached_terminal" and "reasoning.detached_terminal".
struct DetachedTerminalReceipt {
  std::string Worker;
  std::string PreviousEpoch;
  std::string ReplacementEpoch;
  std::string TerminalDigest;
  // Version 3, or 2 with a reasoning binding; the record's worker, epoch and terminal
  // digest; a new epoch of 32 lower-case hexadecimal digits.
  bool ValidFor(const ControlRunRecord& record) const;
  base::Result<std::string> JSON() const;
  bool operator==(const DetachedTerminalReceipt&) const = default;
};
base::Result<DetachedTerminalReceipt> DecodeDetachedTerminalReceipt(std::string_view payload,
                                                                    const ControlRunRecord& record);

// The finalize receipt of a typed run recorded from the worker's new epoch, with its
// consumption digest.
struct DetachedOutcomeTerminal {
  std::string Worker;
  std::string PreviousEpoch;
  std::string ReplacementEpoch;
  std::string ReceiptWire;  // bytes
  std::shared_ptr<const runnerv1::FinalizeRunReceipt> Receipt;
  bool Failed = false;
  std::string Digest;
};
base::Result<DetachedOutcomeTerminal> DecodeDetachedOutcomeTerminal(std::string_view payload,
                                                                    const ControlRunRecord& record);

// Commits the requested cancellation of a run that has stopped, against its exact lease.
base::Status acknowledgeCancelledControlRunOn(sqlcipher::Session& session,
                                              const ControlRunSnapshot& expected, base::Time now);

}  // namespace quorvel::corestore
