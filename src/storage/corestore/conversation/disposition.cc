// Disposal of a typed conversation run that ended with a runner failure: the failure is
// found again from the run's own terminal frame, reconciled with what the turn already did
// outside, and the turn is queued again for an automatic retry or failed for good, its
// agent run interrupted, its chat surface finished, its context epoch retired and the
// invocation settled with the decision. The same proof later validates the settled run.
#include <google/protobuf/util/message_differencer.h>

#include "base/sha256.h"
#include "base/text.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/failure.h"
#include "runner/domain/lifetime.h"
#include "runner/wire/codec.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/run_surface.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/context/epochs.h"
#include "storage/corestore/conversation/lineage.h"
#include "storage/corestore/conversation/replies.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using google::protobuf::util::MessageDifferencer;

constexpr size_t kErrorCodePoints = 2048;

// The first `limit` code points of `text`.
std::string CodePointPrefix(std::string_view text, size_t limit) {
  size_t pos = 0;
  for (size_t n = 0; n < limit && pos < text.size(); ++n) base::NextCodePoint(text, &pos);
  return std::string(text.substr(0, pos));
}

// The invocation's single frame of `kind` whose source digest is `digest`; a second one
// fails the read with the row limit.
base::Result<std::optional<ControlRunFrame>> FrameOn(Session& session, const ControlRunRecord& r,
                                                     std::string_view kind,
                                                     const std::string& digest) {
  return controlFrameWhereOn(session, r.Binding.InvocationID, "kind=? AND source_digest=?",
                             {std::string(kind), digest});
}

// The run's settled failure disposition checked against everything the disposal wrote.
base::Status ValidateOn(Session& session, const ControlRunSnapshot& expected) {
  QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(session, expected));
  const ControlRunRecord& r = current.Record;
  if (r.Phase != "settled" && r.Phase != "consumed") return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunFrame> frame,
                           controlFrameWhereOn(session, r.Binding.InvocationID,
                                               "kind='typed.failure_disposition'", {}));
  if (!frame) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(ConversationFailureDisposition d,
                           DecodeConversationFailureDisposition(frame->Step.Payload, r));
  if (d.PreviousHead != frame->PreviousSHA256 ||
      frame->Step.SourceDigest != base::Sha256Hex(frame->Step.Payload)) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::Failed> failed,
                           conversationFailedTerminalOn(session, r));
  base::Result<std::string> normal = dtoNormalize(d.FailureJSON, "run_failure");
  if (!normal.ok()) return ErrRunJournal;
  auto members = dtoMap(*normal);
  const std::string effects = dtoText(members["effect_status"]);
  base::Result<std::shared_ptr<const v1::FullRunFailure>> reconciled =
      reconciledConversationFailure(failed->full_failure(), effects, d.Attempt);
  if (!reconciled.ok()) return ErrRunJournal;
  base::Result<std::string> json = domain::FullRunFailureJSON(reconciled->get());
  if (!json.ok() || *json != d.FailureJSON) return ErrRunJournal;
  if (d.JobState == "queued" && !automaticFailure(d.FailureJSON)) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(AgentRun run, matchConversationAgentRun(session, false, r));
  if (run.State != "interrupted" || !run.CompletedAt || run.FailureJSON != d.FailureJSON) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> attempts,
      session.Query("SELECT state FROM operation_attempts WHERE operation_id=? AND lease_owner=? "
                    "AND lease_token=? AND attempt=?",
                    {r.OperationID, r.LeaseOwner, r.LeaseToken, d.Attempt}, Limits{1, 2, 64}));
  const std::string* state =
      attempts.size() == 1 ? std::get_if<std::string>(&attempts[0][0]) : nullptr;
  if (state == nullptr || *state != "failed") return ErrRunJournal;
  return conversationRunOwnerOn(session, false, base::Time{}, r);
}

}  // namespace

base::Result<std::shared_ptr<const v1::Failed>> conversationFailedTerminalOn(
    Session& session, const ControlRunRecord& record) {
  if (record.Version != 3 || !journalHex(record.TerminalDigest, 32)) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunFrame> frame,
                           FrameOn(session, record, "provider.failed", record.TerminalDigest));
  if (frame) {
    v1::RunEvent event;
    if (!wire::FullCodec().Unmarshal(frame->Step.Payload, &event).ok() || !event.has_failed()) {
      return ErrRunJournal;
    }
    base::Result<std::shared_ptr<const v1::StartRequest>> start =
        typedControlRequest(record.Binding);
    base::Result<std::string> digest = domain::FullTerminalConsumptionDigest(&event);
    if (!start.ok() || !digest.ok() || *digest != record.TerminalDigest ||
        !event.failed().has_authority() ||
        !MessageDifferencer::Equals((*start)->authority(), event.failed().authority())) {
      return ErrRunJournal;
    }
    return std::shared_ptr<const v1::Failed>(std::make_shared<v1::Failed>(event.failed()));
  }
  QUORVEL_ASSIGN_OR_RETURN(
      frame, FrameOn(session, record, "typed.failed_outcome_terminal", record.TerminalDigest));
  if (!frame) return ErrRunJournal;
  base::Result<DetachedOutcomeTerminal> terminal =
      DecodeDetachedOutcomeTerminal(frame->Step.Payload, record);
  if (!terminal.ok() || !terminal->Failed || terminal->Receipt == nullptr ||
      !terminal->Receipt->has_failed() || terminal->Digest != record.TerminalDigest) {
    return ErrRunJournal;
  }
  return std::shared_ptr<const v1::Failed>(std::make_shared<v1::Failed>(terminal->Receipt->failed()));
}

base::Status validateConversationFailureDispositionOn(Session& session,
                                                      const ControlRunSnapshot& expected) {
  return ValidateOn(session, expected);
}

base::Status Store::ValidateConversationFailureDisposition(const base::Context& ctx,
                                                           const ControlRunSnapshot& expected) {
  return view(ctx, [&](Session& s) { return ValidateOn(s, expected); });
}

base::Result<ControlRunSnapshot> Store::DisposeTypedConversationFailure(
    const base::Context& ctx, const ControlRunSnapshot& expected, base::Time now) {
  std::optional<ControlRunSnapshot> out;
  std::string stage = "ownership";
  base::Status status = update(ctx, [&](Session& s) -> base::Status {
    stage = "ownership";
    out.reset();
    if (!validStoreTime(now)) return ErrRunJournal;
    QUORVEL_ASSIGN_OR_RETURN(int64_t format, controlJournalVersionOn(s));
    if (format < 7 || format > 24) return ErrRunJournalSchema;
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    if (r.Version != 3 || r.Phase != "terminal") return ErrRunJournal;
    QUORVEL_RETURN_IF_ERROR(conversationRunOwnerOn(s, false, now, r));

    stage = "terminal proof";
    QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::Failed> failed,
                             conversationFailedTerminalOn(s, r));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(s, r.JobID));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> op, operationOn(s, r.OperationID));
    QUORVEL_ASSIGN_OR_RETURN(corestore::AgentRun run, matchConversationAgentRun(s, false, r));
    if (!op || op->ResultJSON || op->CancellationRequested || !job || job->State != "running" ||
        job->LeaseOwner != r.LeaseOwner || job->LeaseToken != r.LeaseToken ||
        !job->LeaseExpiresAt || job->CancellationRequested || run.CancellationRequested ||
        run.State != "running" || run.FailureJSON) {
      return ErrRunJournal;
    }
    std::optional<base::Time> expiry = parseStoredTime(*job->LeaseExpiresAt);
    if (!expiry || !(now < *expiry)) return ErrRunJournal;

    stage = "source domain";
    QUORVEL_ASSIGN_OR_RETURN(bool background, backgroundOwnedOn(s, r.OperationID));
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> chains,
        s.Query("SELECT COUNT(*) FROM reasoning_chains WHERE run_id=?", {r.Binding.RunID},
                Limits{1, 1, 64}));
    const int64_t* chained = chains.size() == 1 ? std::get_if<int64_t>(&chains[0][0]) : nullptr;
    if (chained == nullptr) return ErrRunJournal;
    if (*chained != 0) return ErrPendingControl;
    QUORVEL_ASSIGN_OR_RETURN(std::string effects, operationEffectStatusOn(s, r.OperationID));
    QUORVEL_ASSIGN_OR_RETURN(
        std::shared_ptr<const v1::FullRunFailure> reconciled,
        reconciledConversationFailure(failed->full_failure(), effects, job->Attempts));
    QUORVEL_ASSIGN_OR_RETURN(std::string failure_json,
                             domain::FullRunFailureJSON(reconciled.get()));

    stage = "canonical failure";
    const std::string now_text = stamp(now);
    static const std::string kCommit =
        jobSQL("commit_agent_run_failure", "UPDATE agent_runs SET");
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t committed,
        s.Exec(kCommit, {std::string("interrupted"), now_text, failure_json,
                         CodePointPrefix(failed->error(), kErrorCodePoints), r.Binding.RunID}));
    if (committed != 1) return ErrRunJournal;

    const bool queued = !background &&
                        reconciled->retry_disposition() == v1::RUN_RETRY_DISPOSITION_AUTOMATIC &&
                        job->Attempts < job->MaxAttempts;
    const base::Time available = queued ? now.Add(std::chrono::seconds(30)) : now;

    stage = "job disposition";
    QUORVEL_RETURN_IF_ERROR(
        failConversationJobOn(s, r, queued, available, now, reconciled->safe_reason()));

    stage = "surface";
    QUORVEL_RETURN_IF_ERROR(finishTerminalSurfaceOn(s, "interrupted", now, r));

    stage = "context rotation";
    if (failed->full_failure().code() != v1::FAILURE_CODE_AUTHENTICATION_REQUIRED) {
      if (!op->AgentID) return ErrRunJournal;
      QUORVEL_RETURN_IF_ERROR(rotateBoundContextEpochOn(
          s, {op->AccountID, op->ChatID, *op->AgentID, ""}, r.Binding.ContextEpoch,
          "runner or provider state became ambiguous", now, ErrRunJournal));
    }

    stage = "journal";
    ConversationFailureDisposition d{r.HeadSHA256, failure_json, queued ? "queued" : "failed",
                                     job->Attempts};
    QUORVEL_ASSIGN_OR_RETURN(std::string payload, failureDispositionJSON(d));

    stage = "receipt schema";
    QUORVEL_RETURN_IF_ERROR(DecodeConversationFailureDisposition(payload, r).status());

    stage = "append disposition";
    QUORVEL_ASSIGN_OR_RETURN(
        ControlRunSnapshot settled,
        appendControlStepOn(s, current,
                            {"typed.failure_disposition", 0, payload, base::Sha256Hex(payload), now},
                            true));

    stage = "disposition proof";
    QUORVEL_RETURN_IF_ERROR(ValidateOn(s, settled));
    out = std::move(settled);
    return base::Status();
  });
  if (!status.ok()) return status.Wrap("conversation failure " + stage);
  notifyJobs();
  return std::move(*out);
}

}  // namespace quorvel::corestore
