// Contract rules of a run's start: the start request's pieces and preimages, the execution
// and reasoning chain documents, the terminal result digest, the full start and its
// projection, the context tip, the run preparation and the control chain. Validators
// return ok or ErrInvalid; builders return canonical bytes; digests return 64 lower-case
// hexadecimal characters. Pure functions over protocol messages (absent messages are
// null pointers); thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

// Digest tags of the start request family.
inline constexpr std::string_view kTagExecutableCandidate = "kelm-run-start-executable-candidate-v1";
inline constexpr std::string_view kTagExecutionDescriptor = "kelm-runner-execution-descriptor-v1";
inline constexpr std::string_view kTagStartRequest = "kelm-run-start-request-v1";
inline constexpr std::string_view kTagTerminalResult = "kelm-runner-terminal-result-v1";

// The three preimages of a start request.
struct StartPreimages {
  std::string candidate;  // the executable candidate: [candidate object, execution object]
  std::string execution;  // the execution descriptor: the execution object
  std::string request;    // the start request: schema version, authority, thread key, digest
};

// The exact prompt text of a start (a view into `start`), once every digest naming it
// agrees with the text's SHA-256.
base::Result<std::string_view> ExtractPrompt(const v1::StartRequest* start);

// The canonical JSON of a reasoning chain plan.
base::Result<std::string> ReasoningChainJSON(const v1::ReasoningChainPlan* plan);

// The terminal result digest with the list bound 4,096.
base::Result<std::string> FullResultDigest(const v1::TextResult* result);

// --- Full start --------------------------------------------------------------------------

// The three preimages with the full limits (structured depth 127, bound 8,388,608,
// structured material at most 1,048,576 bytes).
base::Result<StartPreimages> FullCodexStartPreimages(const v1::StartRequest* start);
// A sealed full-profile start: no reasoning chain, no raw response capture together with
// a thread to resume, the three digests as recomputed, and a start JSON that fits the
// runner's request frame.
base::Status ValidateFullCodexStart(const v1::StartRequest* start);
// The canonical start JSON (the stored form of a runner start), after validation.
base::Result<std::string> FullCodexStartJSON(const v1::StartRequest* start);
// The canonical preimage of a start projection; its plain SHA-256 is the projection's
// projected_revision_digest.
base::Result<std::string> FullCodexProjectionPreimage(const v1::StartProjectionAck* ack);
// The acknowledgement belongs to exactly this (full-profile) start.
base::Status ValidateFullCodexProjection(const v1::StartRequest* start,
                                         const v1::StartProjectionAck* ack);

// --- Context tip ---------------------------------------------------------------------------

// Where a full run's context stands. Immutable: advancing gives a new tip sharing the same
// copy of the start request.
class ContextTip {
 public:
  ContextTip(bool full_codex, std::shared_ptr<const v1::StartRequest> start,
             std::string revision_id, uint64_t revision_number, std::string revision_digest,
             std::string accepted_input_digest, uint64_t event_cutoff)
      : fullCodex_(full_codex),
        start_(std::move(start)),
        revisionID_(std::move(revision_id)),
        revisionNumber_(revision_number),
        revisionDigest_(std::move(revision_digest)),
        acceptedInputDigest_(std::move(accepted_input_digest)),
        eventCutoff_(event_cutoff) {}

  bool fullCodex() const { return fullCodex_; }
  const v1::StartRequest* start() const { return start_.get(); }
  const std::shared_ptr<const v1::StartRequest>& shared_start() const { return start_; }
  const std::string& revisionID() const { return revisionID_; }
  uint64_t revisionNumber() const { return revisionNumber_; }
  const std::string& revisionDigest() const { return revisionDigest_; }
  const std::string& acceptedInputDigest() const { return acceptedInputDigest_; }
  uint64_t eventCutoff() const { return eventCutoff_; }

  // A start request with authority, candidate and thread key.
  bool valid() const;
  // The frozen tip of the run's outcome; ErrInvalid for a tip that is not valid.
  base::Result<v1::FrozenRunTip> Freeze() const;
  // May `request` extend this tip (input projection rules)?
  base::Status CheckProjectInput(const v1::ProjectInputRequest* request) const;
  // The next tip after a projected answer; ErrInvalid for rejected and unknown answers.
  base::Result<ContextTip> ApplyProjected(const v1::ProjectInputRequest* request,
                                          const v1::InputProjectionAck* ack) const;

 private:
  bool fullCodex_;
  std::shared_ptr<const v1::StartRequest> start_;
  std::string revisionID_;
  uint64_t revisionNumber_;
  std::string revisionDigest_;
  std::string acceptedInputDigest_;
  uint64_t eventCutoff_;
};

// The tip of a full run made from its start and checked acknowledgement: revision 0.
base::Result<ContextTip> NewFullCodexTip(const v1::StartRequest* start,
                                         const v1::StartProjectionAck* ack);

// A preparation that belongs to the start (and, when resumed, to its thread).
base::Status ValidateRunPreparation(const v1::StartRequest* start,
                                    const v1::RunPreparation* preparation);

// --- Control chain ---------------------------------------------------------------------------

// A sealed start whose execution carries a reasoning chain plan.
base::Status ValidateControlChainStart(const v1::StartRequest* start);
base::Result<std::string> ControlChainStartJSON(const v1::StartRequest* start);
base::Status ValidateControlChainProjection(const v1::StartRequest* start,
                                            const v1::StartProjectionAck* ack);
// The control service's own projection of a control chain start. On a validation failure
// the error is returned and the acknowledgement discarded.
base::Result<v1::StartProjectionAck> MakeControlChainStartProjection(
    const v1::StartRequest* start, std::string_view projection_id, std::string_view projected_at);
base::Result<ContextTip> NewControlChainTip(const v1::StartRequest* start,
                                            const v1::StartProjectionAck* ack);
// The legacy run request of the attempt at plan entry `index` with time limit `timeout_ms`.
// Always the same request for the same three arguments.
base::Result<v1::LegacyRunRequest> ControlChainAttempt(const v1::StartRequest* parent,
                                                       uint64_t index, uint64_t timeout_ms);
// The same attempt with its canonical JSON (`LegacyRunRequestJSON`), for a parent that has
// already passed `ValidateControlChainStart`: readers that rebuild a stored attempt to
// compare it check the parent and write the request once instead of again and again.
struct ControlChainAttemptWithJSON {
  v1::LegacyRunRequest request;
  std::string json;
};
base::Result<ControlChainAttemptWithJSON> ControlChainAttemptOfValidStart(
    const v1::StartRequest* parent, uint64_t index, uint64_t timeout_ms);

}  // namespace quorvel::domain
