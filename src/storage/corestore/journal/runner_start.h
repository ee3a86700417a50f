// Runner start records and run input records. A run started by the runner protocol's start
// request (a full Codex run, or a control-chain run whose parent request carries a model
// chain) keeps one start record in `run_start_projections`: the canonical start request as
// its start candidate (with the run's start input in `run_input_events`), then the runner's
// start projection acknowledgement, its projection and the run's initial context tip. A
// second start of one accepted operation is admitted only as that operation's automatic
// retry.
//
// Every input a run receives has one `run_input_events` row holding its runner input record
// as it currently stands, next to the record as admitted and the stored digest of that text.
// Every read normalises a record and checks its rules (`decodeRunnerInput`); a current record
// must keep its admitted identity.
//
// Refusals are `ErrRunnerStart`; errors of the session, the canonical event read and the
// runner contract pass unchanged. The `Store` operations are declared in store.h; the
// functions ending in `On` run inside the caller's transaction. Thread-safe as the store is.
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
#include "storage/sqlcipher/db.h"

namespace quorvel::experiment::runner::v1 {
class StartRequest;
class StartProjectionAck;
}  // namespace quorvel::experiment::runner::v1

namespace quorvel::corestore {

// ---- run input records ----

// One input of a run as the runner input record holds it. Times are canonical runner
// timestamps; the anchor is the normal text of a "runner_anchor" document.
struct runnerInitialInput {
  uint32_t Schema = 1;
  std::string ID;
  std::string RunID;
  uint64_t Ordinal = 0;
  std::string EventID;
  std::vector<uint32_t> Parts;
  std::string Disposition;  // "append", "correct", "separate", "queue" or "interrupt"
  std::optional<std::string> Separate;  // "new_turn" or "background_task"
  std::vector<std::string> Targets;
  std::optional<std::string> Anchor;
  std::string Admission;       // "admitted" or "failed"
  std::string Projection;      // "not_applicable", "prepared", "projecting", "projected", ...
  std::string Routed;          // "none", "queued_next_turn", ...
  std::string Representation;  // "not_represented", "represented" or "recovery_required"
  std::string AdmittedAt;
  std::optional<std::string> ProjectedAt;
  std::optional<std::string> CandidateID;
  std::optional<std::string> CandidateDigest;
  std::optional<std::string> ResourceID;
  std::optional<std::string> Reason;
  bool operator==(const runnerInitialInput&) const = default;
};

// The normal text of a record ("runner_input" of the contract's normaliser).
base::Result<std::string> runnerInputJSON(const runnerInitialInput& input);
// The record of a JSON text, normalised and checked against every rule of a run input.
base::Result<runnerInitialInput> decodeRunnerInput(std::string_view text);
// Equal once the five mutable members (projection, routing, representation, projection time
// and reason) are cleared in both.
bool sameRunnerInputIdentity(const runnerInitialInput& a, const runnerInitialInput& b);
// SHA-256 over `tag`, a zero byte, the 8-byte big-endian length of `text` and `text`, in
// lower-case hexadecimal: the stored digest of a JSON text the stores keep.
std::string steeringDigest(std::string_view tag, std::string_view text);

// The start input of `start`, checked against the conversation event it names (a visible or
// edited event of the thread key's chat whose content digest and part count fit).
base::Result<runnerInitialInput> initialRunnerInputOn(
    sqlcipher::Session& session, const experiment::runner::v1::StartRequest& start);
// The state revision and current record of the start input's row, after checking it
// against its admitted text.
base::Result<std::pair<uint64_t, runnerInitialInput>> initialRunnerInputForOn(
    sqlcipher::Session& session, const experiment::runner::v1::StartRequest& start);

// ---- start records ----

// The context tip of a run (the stored "runner_tip").
struct RunnerProjectionTip {
  std::string RunID;
  std::string SnapshotID;
  std::string SnapshotDigest;
  std::string RevisionID;
  uint64_t RevisionNumber = 0;
  std::string RevisionDigest;
  std::string InputDigest;
  uint64_t Cutoff = 0;
  std::vector<std::string> InputIDs;
  bool operator==(const RunnerProjectionTip&) const = default;
};

// A stored start as read back.
struct RunnerStartRecord {
  std::string Lifecycle;  // "submitted", "projected" or "fallback_queued"
  // Present only when projected; carries no admission ticket.
  std::shared_ptr<const experiment::runner::v1::StartProjectionAck> Acknowledgement;
  std::optional<RunnerProjectionTip> Tip;
  uint64_t StateRevision = 0;
};

// The canonical run start JSON in its control-chain form (a start whose execution carries a
// reasoning chain) or its full Codex form; the contract's error otherwise.
base::Result<std::string> sourceRunStartJSON(const experiment::runner::v1::StartRequest& start);
// `sourceRunStartJSON` of a start whose proposed input appends and whose event cutoff is at
// most 2^63 - 1; `ErrRunnerStart` otherwise.
base::Result<std::string> canonicalStartBytes(const experiment::runner::v1::StartRequest& start);
// The acknowledgement belongs to `start` under the control-chain or the full start rules.
base::Status validateSourceStartProjection(const experiment::runner::v1::StartRequest& start,
                                           const experiment::runner::v1::StartProjectionAck& ack);
// Equal in every stored field of an acknowledgement (all but the admission ticket).
bool sameStartAck(const experiment::runner::v1::StartProjectionAck& a,
                  const experiment::runner::v1::StartProjectionAck& b);
// True when `stored` is runner structured JSON and both texts have the same canonical form.
bool sameRunnerJSON(std::string_view stored, std::string_view expected);
// The normal "runner_tip" text of a tip.
base::Result<std::string> runnerTipJSON(const RunnerProjectionTip& tip);

// The stored start of `start`'s run, or none; `ErrRunnerStart` for a stored start of another
// candidate or request, or one whose acknowledgement, projection or tip do not agree.
base::Result<std::optional<RunnerStartRecord>> runnerStartForOn(
    sqlcipher::Session& session, const experiment::runner::v1::StartRequest& start,
    std::string_view bytes);
// Admits a second start of `operation` under `run` only as its automatic retry: the latest
// earlier run failed or was interrupted with an automatic, effect-free failure, and the new
// run runs under the operation's job on exactly its second attempt. `ErrRunnerStart`
// otherwise.
base::Status validateRetryStartOn(sqlcipher::Session& session, std::string_view operation,
                                  std::string_view run, base::Time now);

}  // namespace quorvel::corestore
