// The write side of the run journal: the one insertion of a new record, and the append of a
// step as a new frame under the kind checks, the phase machine and the owner check.
#include "base/json_reader.h"
#include "base/sha256.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr uint64_t kMaxSigned = 9223372036854775807ULL;
constexpr size_t kPart = 16777216;
constexpr size_t kRecordMax = 67043328;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool SettlementKind(std::string_view kind) {
  return oneOf(kind,
               {"settled", "reasoning.settled", "typed.failure_disposition", "scheduled.result"});
}

bool BusinessKind(std::string_view kind) {
  return oneOf(kind, {"reserve_intent", "prepare_intent", "dispatch_intent", "tool_result_request",
                      "typed.start_intent", "typed.prepare_intent", "typed.dispatch_intent",
                      "typed.projection_intent", "typed.tool_intent", "typed.finalize_intent",
                      "reasoning.direct_intent", "task.reasoning.started",
                      "scheduled.reasoning.started", "delegation.direct.started"});
}

// The format version must lie in [low, high]; `read_error` decides whether a failed read
// of the version is passed on (true) or is a format refusal.
base::Status FormatIn(Session& s, int64_t low, int64_t high, bool pass_read_error,
                      const base::Sentinel& refusal = ErrRunJournalSchema) {
  base::Result<int64_t> version = controlJournalVersionOn(s);
  if (!version.ok()) return pass_read_error ? version.status() : base::Status(ErrRunJournalSchema);
  if (*version < low || *version > high) return refusal;
  return base::Status();
}

bool ReasoningV2(const ControlRunRecord& r) { return r.Version == 2 && r.Binding.Reasoning; }

// The kind checks of the append. The kinds of runs this build cannot bind (delegation,
// sentinel, scheduled and task runs) are refused.
base::Status KindChecks(Session& s, bool settlement, const ControlRunRecord& r,
                        const ControlRunStep& step) {
  const std::string& kind = step.Kind;
  if (StartsWith(kind, "delegation.direct.") || StartsWith(kind, "sentinel.native_") ||
      StartsWith(kind, "scheduled.native_") || kind == "scheduled.result" ||
      StartsWith(kind, "scheduled.reasoning.") || StartsWith(kind, "task.reasoning.") ||
      r.Version == 4) {
    return ErrRunJournal;
  }
  const bool direct = r.Binding.Reasoning && r.Binding.Reasoning->Direct;
  if (StartsWith(kind, "reasoning.direct_")) return directReasoningStepOn(s, r, step, settlement);
  if (direct && kind != "reasoning.interrupted") return ErrRunJournal;
  if (kind == "reasoning.settled") {
    QUORVEL_RETURN_IF_ERROR(FormatIn(s, 8, 24, false));
    if (!r.Binding.Reasoning) return ErrRunJournalSchema;
    base::Result<ReasoningControlDisposition> decoded =
        DecodeReasoningControlDisposition(step.Payload, r);
    if (!decoded.ok() || step.SourceDigest != decoded->TerminalDigest) return ErrRunJournal;
    base::Result<ReasoningControlDisposition> derived = reasoningDispositionOn(s, r);
    if (!derived.ok() || *derived != *decoded) return ErrRunJournal;
    return base::Status();
  }
  if (kind == "reasoning.interrupted" || kind == "reasoning.detached_terminal") {
    QUORVEL_RETURN_IF_ERROR(FormatIn(s, 10, 24, false));
    if (!ReasoningV2(r) || !settlement) return ErrRunJournalSchema;
    if (kind == "reasoning.interrupted") {
      QUORVEL_RETURN_IF_ERROR(DecodeInterruptedConversation(step.Payload, r).status());
      return step.SourceDigest == base::Sha256Hex(step.Payload) ? base::Status()
                                                                : base::Status(ErrRunJournal);
    }
    if (step.SourceDigest != r.TerminalDigest) return ErrRunJournal;
    QUORVEL_RETURN_IF_ERROR(DecodeDetachedTerminalReceipt(step.Payload, r).status());
    return validateReasoningDispositionOn(s, r);
  }
  if (kind == "typed.failure_disposition") {
    QUORVEL_RETURN_IF_ERROR(FormatIn(s, 7, 24, true));
    QUORVEL_RETURN_IF_ERROR(DecodeConversationFailureDisposition(step.Payload, r).status());
    return step.SourceDigest == base::Sha256Hex(step.Payload) ? base::Status()
                                                              : base::Status(ErrRunJournal);
  }
  if (kind == "typed.interrupted") {
    QUORVEL_RETURN_IF_ERROR(FormatIn(s, 6, 24, true));
    QUORVEL_RETURN_IF_ERROR(DecodeInterruptedConversation(step.Payload, r).status());
    return step.SourceDigest == base::Sha256Hex(step.Payload) ? base::Status()
                                                              : base::Status(ErrRunJournal);
  }
  if (kind == "typed.outcome_terminal" || kind == "typed.failed_outcome_terminal") {
    QUORVEL_RETURN_IF_ERROR(FormatIn(s, 5, 24, true));
    QUORVEL_ASSIGN_OR_RETURN(DetachedOutcomeTerminal terminal,
                             DecodeDetachedOutcomeTerminal(step.Payload, r));
    if (terminal.Failed != (kind == "typed.failed_outcome_terminal")) return ErrRunJournalSchema;
    if (terminal.Failed) QUORVEL_RETURN_IF_ERROR(FormatIn(s, 7, 24, true));
    return step.SourceDigest == terminal.Digest ? base::Status() : base::Status(ErrRunJournal);
  }
  if (kind == "typed.detached_terminal") {
    QUORVEL_RETURN_IF_ERROR(FormatIn(s, 4, 24, true, ErrRunJournal));
    if (step.SourceDigest != r.TerminalDigest) return ErrRunJournal;
    return DecodeDetachedTerminalReceipt(step.Payload, r).status();
  }
  return base::Status();
}

}  // namespace

base::Result<std::pair<std::string, std::vector<std::string>>> journalRecordSQL(
    std::string_view text) {
  if (text.empty() || text.size() > kRecordMax || !base::json::ValidUTF8(text)) {
    return ErrRunJournal;
  }
  std::string expression;
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = std::min(text.size(), at + kPart);
    // Never cut inside a character: move back to the start of the one the cut would split.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (!expression.empty()) expression += "||";
    expression += "?";
    parts.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return std::make_pair(std::move(expression), std::move(parts));
}

base::Result<ControlRunSnapshot> insertControlRunOn(Session& session,
                                                    const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(std::string json, journalJSON(record));
  QUORVEL_ASSIGN_OR_RETURN(std::string subject, journalSubject(record));
  QUORVEL_ASSIGN_OR_RETURN(auto split, journalRecordSQL(json));
  std::vector<Value> args{
      record.Binding.InvocationID, subject,      record.JobID,
      record.LeaseToken,           record.Phase, static_cast<int64_t>(record.Revision)};
  for (std::string& part : split.second) args.emplace_back(std::move(part));
  args.emplace_back(journalSHA(json));
  QUORVEL_RETURN_IF_ERROR(
      session
          .Exec("INSERT INTO control_run_invocations(invocation_id,subject_id,job_id,lease_token,"
                "phase,revision,record_json,record_sha256) VALUES(?,?,?,?,?,?," +
                    split.first + ",?)",
                args)
          .status());
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunSnapshot> stored,
                           controlRunOn(session, record.Binding.InvocationID));
  if (!stored || stored->storedJSON() != json) return ErrRunJournal;
  return std::move(*stored);
}

base::Result<ControlRunSnapshot> appendControlStepOn(Session& session,
                                                     const ControlRunSnapshot& expected,
                                                     const ControlRunStep& step, bool settlement) {
  const base::Time at = step.At;
  QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(session, expected));
  ControlRunRecord r = current.Record;
  QUORVEL_RETURN_IF_ERROR(KindChecks(session, settlement, r, step));
  if (StartsWith(step.Kind, "typed.") && r.Version != 3) return ErrRunJournal;
  if (step.Payload.empty() || step.Payload.size() > controlStepLimit(step.Kind) ||
      !validStoreTime(at) || at < r.UpdatedAt || r.Revision >= kMaxSigned ||
      (!step.SourceDigest.empty() && !journalHex(step.SourceDigest, 32))) {
    return ErrRunJournal;
  }
  if (SettlementKind(step.Kind) && !settlement) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::string next, controlRecordStepPhase(r.Version, r.Phase, step.Kind));
  if (StartsWith(step.Kind, "provider.")) {
    if (step.ProviderSequence != r.EventCursor + 1 || step.ProviderSequence > kMaxSigned) {
      return ErrRunJournal;
    }
    r.EventCursor = step.ProviderSequence;
  } else if (step.ProviderSequence != 0) {
    return ErrRunJournal;
  }
  if ((controlTerminalKind(step.Kind) || controlDigestKind(step.Kind)) &&
      step.SourceDigest.empty()) {
    return ErrRunJournal;
  }
  QUORVEL_RETURN_IF_ERROR(controlOwnerOn(session, r, BusinessKind(step.Kind), at));

  ControlRunFrame frame{r.Binding.InvocationID, r.Revision + 1, step, r.HeadSHA256, ""};
  QUORVEL_ASSIGN_OR_RETURN(frame.SHA256, journalFrameSHA(frame));
  const int64_t ordinal = static_cast<int64_t>(frame.Ordinal);
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t inserted,
      session.Exec("INSERT INTO control_run_frames(invocation_id,ordinal,kind,provider_sequence,"
                   "payload_bytes,source_digest,previous_sha256,frame_sha256,created_at) "
                   "VALUES(?,?,?,?,?,?,?,?,?)",
                   {frame.InvocationID, ordinal, step.Kind,
                    step.ProviderSequence == 0 ? Value()
                                               : Value(static_cast<int64_t>(step.ProviderSequence)),
                    static_cast<int64_t>(step.Payload.size()), step.SourceDigest,
                    frame.PreviousSHA256, frame.SHA256, stamp(at)}));
  if (inserted != 1) return ErrRunJournal;
  for (size_t offset = 0, chunk = 0; offset < step.Payload.size(); offset += kPart, ++chunk) {
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t stored,
        session.Exec("INSERT INTO control_run_frame_chunks(invocation_id,ordinal,chunk_ordinal,"
                     "payload) VALUES(?,?,?,?)",
                     {frame.InvocationID, ordinal, static_cast<int64_t>(chunk),
                      sqlcipher::Bytes{step.Payload.substr(offset, kPart)}}));
    if (stored != 1) return ErrRunJournal;
  }
  if (!next.empty()) r.Phase = next;
  if (controlTerminalKind(step.Kind)) r.TerminalDigest = step.SourceDigest;
  r.Revision = frame.Ordinal;
  r.HeadSHA256 = frame.SHA256;
  r.UpdatedAt = at;
  QUORVEL_ASSIGN_OR_RETURN(std::string json, journalJSON(r));
  QUORVEL_ASSIGN_OR_RETURN(auto split, journalRecordSQL(json));
  std::vector<Value> args{r.Phase, static_cast<int64_t>(r.Revision)};
  for (std::string& part : split.second) args.emplace_back(std::move(part));
  args.insert(args.end(), {journalSHA(json), r.Binding.InvocationID,
                           static_cast<int64_t>(current.Record.Revision), current.storedSHA256()});
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t updated,
      session.Exec(
          "UPDATE control_run_invocations SET phase=?,revision=?,record_json=" + split.first +
              ",record_sha256=? WHERE invocation_id=? AND revision=? AND record_sha256=?",
          args));
  if (updated != 1) return ErrRunJournal;
  base::Result<std::optional<ControlRunSnapshot>> back =
      controlRunOn(session, r.Binding.InvocationID);
  if (!back.ok() || !*back || (*back)->storedJSON() != json) return ErrRunJournal;
  return std::move(**back);
}

base::Result<ControlRunSnapshot> Store::AppendControlRun(const base::Context& ctx,
                                                         const ControlRunSnapshot& expected,
                                                         const ControlRunStep& step) {
  const ControlRunStep copy = step;  // the caller may reuse its buffer
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, appendControlStepOn(s, expected, copy, false));
    return base::Status();
  }));
  return std::move(*out);
}

base::Result<ControlRunSnapshot> Store::BindControlRun(const base::Context& ctx,
                                                       std::string_view /*task_json*/,
                                                       const corestore::DurableJob& /*lease*/,
                                                       const ControlRunBinding& binding,
                                                       int64_t /*revision*/, base::Time /*now*/) {
  QUORVEL_RETURN_IF_ERROR(validateControlBinding(binding));
  if (binding.Typed) return ErrRunJournal;
  QUORVEL_RETURN_IF_ERROR(
      view(ctx, [](Session& s) { return checkControlJournalSchemaOn(s, true); }));
  // A background task run is bound against its task's current record, which needs the task
  // store; until it exists no task is running, so every binding is refused here.
  return ErrRunJournal;
}

}  // namespace quorvel::corestore
