// The replay: a whole journal proved frame by frame from the binding to the state the
// record claims.
#include "base/sha256.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool TerminalConsuming(std::string_view kind) {
  return oneOf(kind, {"settled", "reasoning.settled", "typed.detached_terminal",
                      "reasoning.detached_terminal"});
}

// The kinds of runs this build cannot bind; a journal holding one is not this build's.
bool ForeignKind(std::string_view kind) {
  return StartsWith(kind, "sentinel.native_") || StartsWith(kind, "scheduled.") ||
         StartsWith(kind, "task.reasoning.") || StartsWith(kind, "delegation.");
}

}  // namespace

base::Result<ControlRunReplay> ControlRunReplay::New(const ControlRunSnapshot& snapshot) {
  QUORVEL_ASSIGN_OR_RETURN(ControlRunRecord record, snapshot.OriginalRecord());
  ControlRunReplay replay;
  QUORVEL_ASSIGN_OR_RETURN(replay.head_, journalBindingSHA(record));
  replay.at_ = record.CreatedAt;
  replay.expected_ = std::move(record);
  return replay;
}

base::Status ControlRunReplay::Accept(const std::optional<corestore::ControlRunFrame>& maybe) {
  if (!maybe) return ErrRunJournal;
  const ControlRunFrame& frame = *maybe;
  const ControlRunStep& step = frame.Step;
  const ControlRunRecord& r = expected_;
  if (frame.InvocationID != r.Binding.InvocationID || frame.Ordinal != ordinal_ + 1 ||
      frame.Ordinal > r.Revision || frame.PreviousSHA256 != head_) {
    return ErrRunJournal;
  }
  base::Result<std::string> digest = journalFrameSHA(frame);
  if (!digest.ok() || *digest != frame.SHA256) return ErrRunJournal;
  if (step.Payload.empty() || step.Payload.size() > controlStepLimit(step.Kind) ||
      !notificationTime(step.At) || step.At < at_) {
    return ErrRunJournal;
  }
  const bool direct = r.Binding.Reasoning && r.Binding.Reasoning->Direct;
  if (StartsWith(step.Kind, "reasoning.direct_") && !direct) return ErrRunJournal;
  if (direct) {
    if (!StartsWith(step.Kind, "reasoning.direct_") && step.Kind != "reasoning.interrupted") {
      return ErrRunJournal;
    }
    if (step.Kind == "reasoning.direct_intent" || step.Kind == "reasoning.direct_abandoned") {
      base::Result<std::string> binding = journalJSON(r.Binding);
      if (!binding.ok() || *binding != step.Payload ||
          step.SourceDigest != r.Binding.RequestDigest) {
        return ErrRunJournal;
      }
    } else if (step.Kind == "reasoning.direct_result") {
      base::Result<DirectTerminal> terminal = decodeDirectReasoningTerminal(step.Payload, r);
      if (!terminal.ok() || terminal->Digest != step.SourceDigest) return ErrRunJournal;
    } else if (step.Kind == "reasoning.direct_retired") {
      if (step.SourceDigest != terminal_) return ErrRunJournal;
      QUORVEL_RETURN_IF_ERROR(DecodeReasoningControlDisposition(step.Payload, r).status());
    }
  }
  if (ForeignKind(step.Kind) || r.Version == 4 || r.Version == 5) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::string next, controlRecordStepPhase(r.Version, phase_, step.Kind));
  const bool provider = StartsWith(step.Kind, "provider.");
  if (step.ProviderSequence != (provider ? cursor_ + 1 : 0)) return ErrRunJournal;
  if (!step.SourceDigest.empty() && !journalHex(step.SourceDigest, 32)) return ErrRunJournal;
  if (step.Kind == "typed.outcome_terminal" || step.Kind == "typed.failed_outcome_terminal") {
    base::Result<DetachedOutcomeTerminal> terminal = DecodeDetachedOutcomeTerminal(step.Payload, r);
    if (!terminal.ok() || terminal->Digest != step.SourceDigest ||
        terminal->Failed != (step.Kind == "typed.failed_outcome_terminal")) {
      return ErrRunJournal;
    }
  }
  if (step.Kind == "typed.interrupted" || step.Kind == "reasoning.interrupted") {
    QUORVEL_RETURN_IF_ERROR(DecodeInterruptedConversation(step.Payload, r).status());
    if (step.SourceDigest != base::Sha256Hex(step.Payload)) return ErrRunJournal;
  }
  if (step.Kind == "typed.failure_disposition") {
    QUORVEL_RETURN_IF_ERROR(DecodeConversationFailureDisposition(step.Payload, r).status());
    if (step.SourceDigest != base::Sha256Hex(step.Payload)) return ErrRunJournal;
  }
  if ((controlTerminalKind(step.Kind) || controlDigestKind(step.Kind)) &&
      step.SourceDigest.empty()) {
    return ErrRunJournal;
  }
  if (TerminalConsuming(step.Kind) && step.SourceDigest != terminal_) return ErrRunJournal;
  if (step.Kind == "reasoning.detached_terminal") {
    QUORVEL_RETURN_IF_ERROR(DecodeDetachedTerminalReceipt(step.Payload, r).status());
  }
  if (step.Kind == "reasoning.settled") {
    QUORVEL_RETURN_IF_ERROR(DecodeReasoningControlDisposition(step.Payload, r).status());
  }
  if (provider) cursor_ = step.ProviderSequence;
  if (controlTerminalKind(step.Kind)) terminal_ = step.SourceDigest;
  if (!next.empty()) phase_ = next;
  ordinal_ = frame.Ordinal;
  head_ = frame.SHA256;
  at_ = step.At;
  return base::Status();
}

base::Status ControlRunReplay::Finish() const {
  const ControlRunRecord& r = expected_;
  if (r.Revision != ordinal_ || r.EventCursor != cursor_ || r.HeadSHA256 != head_ ||
      r.Phase != phase_ || r.TerminalDigest != terminal_ || r.UpdatedAt != at_) {
    return ErrRunJournal;
  }
  return base::Status();
}

base::Status replayControlRunOn(Session& session, const ControlRunSnapshot& snapshot) {
  QUORVEL_ASSIGN_OR_RETURN(ControlRunReplay replay, ControlRunReplay::New(snapshot));
  for (uint64_t n = 1; n <= snapshot.Record.Revision; ++n) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ControlRunFrame> frame,
                             controlFrameOn(session, snapshot.Record.Binding.InvocationID, n));
    QUORVEL_RETURN_IF_ERROR(replay.Accept(frame));
  }
  return replay.Finish();
}

base::Status Store::ReplayControlRun(const base::Context& ctx,
                                      const ControlRunSnapshot& snapshot) {
  return view(ctx, [&](Session& s) { return replayControlRunOn(s, snapshot); });
}

base::Status Store::ControlRunCleanupCurrent(const base::Context& ctx,
                                             const ControlRunSnapshot& expected) {
  return view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& r = current.Record;
    QUORVEL_RETURN_IF_ERROR(controlOwnerOn(s, r, false, base::Time{}));
    if ((r.Version == 2 || r.Version == 3) && oneOf(r.Phase, {"settled", "consumed"})) {
      return r.Binding.Reasoning ? validateReasoningDispositionOn(s, r)
                                 : conversationReplySettledOn(s, r);
    }
    return base::Status();
  });
}

}  // namespace quorvel::corestore
