// Claims left by a process that stopped: a claimed turn that provably never reached a runner,
// a provider, a tool, a chat or background work goes back to its queue, is cancelled, or is
// disposed of as a failed reasoning turn, all in one write transaction with its claim.
#include <chrono>

#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/claims.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/millis.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

namespace v1 = experiment::runner::v1;

constexpr char kRestartReason[] = "Ro Zidivez stopped before provider execution was bound";
constexpr char kRegistrationReason[] =
    "worker registration changed before provider execution was bound";
constexpr size_t kMaxAttempts = 5;

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }
const int64_t* Int(const Value& v) { return std::get_if<int64_t>(&v); }

// Whether a run journal records invocation `id`; never while the side schema is absent.
base::Result<bool> JournalledOn(Session& session, const std::string& id) {
  QUORVEL_ASSIGN_OR_RETURN(int64_t format, controlJournalVersionOn(session));
  if (format == 0) return false;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunSnapshot> run, controlRunOn(session, id));
  return run.has_value();
}

base::Result<bool> SpentOn(Session& session, const std::string& run) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      scalarRows(session, "SELECT EXISTS(SELECT 1 FROM reasoning_spend WHERE run_id=?)", {run}));
  const int64_t* any = rows.size() == 1 ? Int(rows[0][0]) : nullptr;
  return any == nullptr || *any != 0;
}

struct AttemptRow {
  std::string ID;
  int64_t Ordinal = 0;
  std::string Target;
  std::string State;
  int64_t Tools = 0;
  std::optional<std::string> Failure;
  std::optional<int64_t> SettledMS;
};

base::Result<std::vector<AttemptRow>> AttemptsOn(Session& session, const std::string& run) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query("SELECT attempt_id,ordinal,target,state,tools_dispatched,failure_json,"
                    "settled_at_ms FROM reasoning_attempts WHERE run_id=? ORDER BY ordinal",
                    {run}, Limits{kMaxAttempts + 1, 7, 65536}));
  if (rows.size() > kMaxAttempts) return ErrPendingControl;
  std::vector<AttemptRow> out;
  for (const Row& row : rows) {
    AttemptRow a;
    if (Text(row[0]) == nullptr || Int(row[1]) == nullptr || Text(row[2]) == nullptr ||
        Text(row[3]) == nullptr || Int(row[4]) == nullptr) {
      return ErrReasoningChain;
    }
    a.ID = *Text(row[0]);
    a.Ordinal = *Int(row[1]);
    a.Target = *Text(row[2]);
    a.State = *Text(row[3]);
    a.Tools = *Int(row[4]);
    if (Text(row[5]) != nullptr) a.Failure = *Text(row[5]);
    if (Int(row[6]) != nullptr) a.SettledMS = *Int(row[6]);
    out.push_back(std::move(a));
  }
  return out;
}

// Cancels the chain's cursor, storing it when that changed it.
base::Status CancelCursorOn(Session& session, const base::Context& ctx, const std::string& run,
                            ReasoningCursor cursor, const std::string& stored) {
  QUORVEL_RETURN_IF_ERROR(cursor.Cancel(ctx));
  if (cursor.JSON() == stored) return base::Status();
  return writeReasoningCursorOn(session, run, cursor);
}

}  // namespace

base::Result<bool> claimOnlyLocalFailedChainOn(Session& session,
                                               const ReasoningChainState& chain,
                                               const std::string& run) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<AttemptRow> attempts, AttemptsOn(session, run));
  if (attempts.empty()) return false;
  for (const AttemptRow& a : attempts) {
    if (a.State != "failed") return false;
    if (a.Tools != 0) return ErrPendingControl;
  }
  if (chain.Cursor.Active()) return ErrPendingControl;
  QUORVEL_ASSIGN_OR_RETURN(bool spent, SpentOn(session, run));
  if (spent) return ErrPendingControl;
  for (const AttemptRow& a : attempts) {
    QUORVEL_ASSIGN_OR_RETURN(bool journalled, JournalledOn(session, a.ID));
    if (journalled) return ErrPendingControl;
  }
  return true;
}

base::Status retireUnissuedClaimChainOn(Session& session, const base::Context& ctx,
                                        const v1::StartRequest& start,
                                        const ReasoningChainState& chain, base::Time now) {
  if (!start.execution().has_reasoning_chain()) return ErrPendingControl;
  QUORVEL_ASSIGN_OR_RETURN(reasoningPlan plan,
                           reasoningPlanFromWire(start.execution().reasoning_chain()));
  const std::string& agent = start.thread_key().agent_id();
  QUORVEL_ASSIGN_OR_RETURN(std::string digest, reasoningPolicyDigest(agent, plan));
  const std::string run = start.authority().run_id();
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query("SELECT agent_id,policy_digest,request_digest FROM reasoning_chains WHERE "
                    "run_id=?",
                    {run}, Limits{2, 3, 65536}));
  if (rows.size() != 1 || Text(rows[0][0]) == nullptr || *Text(rows[0][0]) != agent ||
      Text(rows[0][1]) == nullptr || *Text(rows[0][1]) != digest || Text(rows[0][2]) == nullptr ||
      *Text(rows[0][2]) != start.request_digest() || chain.Entries != plan.Entries) {
    return ErrConversationClaim;
  }
  QUORVEL_ASSIGN_OR_RETURN(bool spent, SpentOn(session, run));
  if (spent) return ErrPendingControl;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<AttemptRow> attempts, AttemptsOn(session, run));
  if (attempts.size() > plan.Entries.size()) return ErrPendingControl;
  const bool before_deadline = reasoningMS(now) < chain.DeadlineMS;
  int64_t previous = -1;
  for (size_t i = 0; i < attempts.size(); ++i) {
    const AttemptRow& a = attempts[i];
    if (a.Ordinal <= previous || a.Ordinal < 0 ||
        static_cast<size_t>(a.Ordinal) >= plan.Entries.size() ||
        a.Target != plan.Entries[static_cast<size_t>(a.Ordinal)].Target() || a.Tools != 0) {
      return ErrPendingControl;
    }
    previous = a.Ordinal;
    QUORVEL_ASSIGN_OR_RETURN(bool journalled, JournalledOn(session, a.ID));
    if (journalled) return ErrPendingControl;
    if (i + 1 < attempts.size()) {
      if (a.State != "failed" || !a.Failure || !a.SettledMS) return ErrPendingControl;
      std::optional<std::vector<std::pair<std::string, std::string_view>>> members =
          rawObjectMembers(*a.Failure);
      if (!members || members->size() != 2 || (*members)[0].first != "kind" ||
          (*members)[1].first != "scope") {
        return ErrPendingControl;
      }
      QUORVEL_ASSIGN_OR_RETURN(std::string kind, decodeText((*members)[0].second));
      QUORVEL_ASSIGN_OR_RETURN(std::string scope, decodeText((*members)[1].second));
      QUORVEL_RETURN_IF_ERROR(localReasoningFailure({kind, scope}, now).status());
      if (before_deadline && !oneOf(kind, {"unavailable", "rate_limited", "quota_exhausted",
                                           "authentication", "incompatible"})) {
        return ErrPendingControl;
      }
      continue;
    }
    std::optional<std::pair<uint64_t, std::string>> active = chain.Cursor.Active();
    if (a.State != "reserved" || a.Failure || a.SettledMS || !active ||
        active->first != static_cast<uint64_t>(a.Ordinal)) {
      return ErrPendingControl;
    }
    // The attempt never reached its provider: it ends cancelled, with no tool dispatched.
    QUORVEL_RETURN_IF_ERROR(settleReasoningAttemptOn(session, ctx, a.ID,
                                                     ReasoningFailure{"cancelled", "unknown"},
                                                     kNoToolsDispatched, now));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ReasoningChainState> after, reasoningChainOn(session, run));
  if (!after || after->Cursor.Active()) return ErrPendingControl;
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> cursor,
      session.Query("SELECT cursor_json FROM reasoning_chains WHERE run_id=?", {run},
                    Limits{1, 1, 65536}));
  if (cursor.size() != 1 || Text(cursor[0][0]) == nullptr) return ErrReasoningChain;
  return CancelCursorOn(session, ctx, run, after->Cursor, *Text(cursor[0][0]));
}

base::Result<ConversationClaimSnapshot> Store::recoverUnstartedConversationClaim(
    const base::Context& ctx, const ConversationClaimSnapshot& expected, base::Time now,
    std::string_view reason, bool unplanned) {
  std::optional<ConversationClaimSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ConversationClaimSnapshot current,
                             conversationClaimCurrentOn(s, expected));
    const ConversationClaimRecord& record = current.Record;
    if (record.State != "claimed" || !validStoreTime(now) || now < record.UpdatedAt ||
        (unplanned && record.Plan)) {
      return ErrConversationClaim;
    }
    // Unstarted steering claims need the steering coordinator, which this build lacks.
    if (record.Job.Kind == "agent_steer") return ErrPendingControl;
    QUORVEL_ASSIGN_OR_RETURN(auto leased, conversationClaimLeaseOn(s, record));
    QUORVEL_RETURN_IF_ERROR(conversationClaimNoExecutionOn(s, record));
    corestore::DurableJob& job = leased.first;
    const corestore::AcceptedOperation& op = leased.second;
    std::string next_state;
    if (record.Plan) {
      QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const v1::StartRequest> start,
                               validateConversationClaimPlan(record, *record.Plan));
      const std::string run = start->authority().run_id();
      QUORVEL_ASSIGN_OR_RETURN(std::optional<ReasoningChainState> chain, reasoningChainOn(s, run));
      if (chain) {
        QUORVEL_ASSIGN_OR_RETURN(bool local, claimOnlyLocalFailedChainOn(s, *chain, run));
        if (!local && chain->Cursor.Active() && reasoningMS(now) >= chain->DeadlineMS) {
          QUORVEL_RETURN_IF_ERROR(retireUnissuedClaimChainOn(s, ctx, *start, *chain, now));
          local = true;
        } else if (!local) {
          QUORVEL_RETURN_IF_ERROR(retireUnissuedClaimChainOn(s, ctx, *start, *chain, now));
        }
        if (local && (job.CancellationRequested || op.CancellationRequested)) {
          QUORVEL_ASSIGN_OR_RETURN(std::optional<ReasoningChainState> now_chain,
                                   reasoningChainOn(s, run));
          if (!now_chain) return ErrReasoningChain;
          const std::string before = now_chain->Cursor.JSON();
          QUORVEL_RETURN_IF_ERROR(CancelCursorOn(s, ctx, run, now_chain->Cursor, before));
        } else if (local) {
          if (!job.LeaseExpiresAt) return ErrConversationClaim;
          std::optional<base::Time> expires = parseStoredTime(*job.LeaseExpiresAt);
          if (!expires) return ErrConversationClaim;
          if (!(now < *expires)) {
            // The disposal needs a live lease; it is extended just long enough.
            QUORVEL_ASSIGN_OR_RETURN(
                int64_t extended,
                s.Exec("UPDATE jobs SET lease_expires_at=?,updated_at=? WHERE id=? AND "
                       "state='running' AND lease_owner=? AND lease_token=? AND "
                       "cancellation_requested=0",
                       {stamp(now.Add(std::chrono::seconds(1))), stamp(now), job.ID,
                        job.LeaseOwner.value_or(""), job.LeaseToken.value_or("")}));
            if (extended != 1) return ErrConversationClaim;
            QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> again, durableOn(s, job.ID));
            if (!again) return ErrConversationClaim;
            job = std::move(*again);
          }
          ReasoningConversationParent parent;
          parent.Request = start.get();
          parent.Material = record.Plan->Binding;
          parent.WorkerID = record.Plan->WorkerID;
          QUORVEL_RETURN_IF_ERROR(disposeReasoningConversationFailureOn(
              s, ctx, job, record.ConfigurationRevision, parent, now));
          next_state = "reasoning_failed";
        }
      }
    }
    if (next_state.empty()) {
      // Exactly the one running attempt of the lease on each side.
      QUORVEL_ASSIGN_OR_RETURN(
          std::vector<Row> open,
          s.Query("SELECT (SELECT COUNT(*) FROM job_attempts WHERE job_id=?1 AND attempt=?2 AND "
                  "state='running'),(SELECT COUNT(*) FROM operation_attempts WHERE "
                  "operation_id=?3 AND lease_owner=?4 AND lease_token=?5 AND attempt=?2 AND "
                  "state='running')",
                  {job.ID, job.Attempts, op.ID, job.LeaseOwner.value_or(""),
                   job.LeaseToken.value_or("")},
                  Limits{1, 2, 64}));
      if (open.size() != 1 || Int(open[0][0]) == nullptr || *Int(open[0][0]) != 1 ||
          Int(open[0][1]) == nullptr || *Int(open[0][1]) != 1) {
        return ErrConversationClaim;
      }
      const bool cancel = job.CancellationRequested || op.CancellationRequested;
      static const std::vector<std::string> kDefer = jobStatements("defer_job", 5);
      const std::string at = stamp(now);
      const std::string why(reason);
      QUORVEL_ASSIGN_OR_RETURN(
          int64_t deferred,
          s.Exec(kDefer[0], {at, at, why, job.ID, job.LeaseOwner.value_or(""),
                             job.LeaseToken.value_or("")}));
      if (deferred != 1) return ErrConversationClaim;
      QUORVEL_RETURN_IF_ERROR(s.Exec(kDefer[1], {at, job.ID}).status());
      QUORVEL_RETURN_IF_ERROR(s.Exec(kDefer[2], {job.ID}).status());
      QUORVEL_RETURN_IF_ERROR(s.Exec(kDefer[3], {job.ID, at, why}).status());
      QUORVEL_RETURN_IF_ERROR(s.Exec(kDefer[4], {at, job.ID}).status());
      const std::string expect = cancel ? "cancelled" : "queued";
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> after, durableOn(s, job.ID));
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> after_op, operationOn(s, op.ID));
      if (!after || !after_op || after->State != expect || after_op->State != expect ||
          after->LeaseOwner || after->LeaseToken || after->ResultJSON || after_op->ResultJSON) {
        return ErrConversationClaim;
      }
      next_state = cancel ? "cancelled" : "deferred";
    }
    ConversationClaimRecord next = record;
    next.Revision = record.Revision + 1;
    next.UpdatedAt = now;
    next.State = next_state;
    QUORVEL_ASSIGN_OR_RETURN(out, saveConversationClaimOn(s, current, next));
    return base::Status();
  }));
  notifyJobs();
  return std::move(*out);
}

base::Result<ConversationClaimSnapshot> Store::RecoverUnstartedConversationClaim(
    const base::Context& ctx, const ConversationClaimSnapshot& expected, base::Time now) {
  return recoverUnstartedConversationClaim(ctx, expected, now, kRestartReason, false);
}

base::Result<ConversationClaimSnapshot> Store::DeferUnplannedConversationClaim(
    const base::Context& ctx, const ConversationClaimSnapshot& expected, base::Time now) {
  return recoverUnstartedConversationClaim(ctx, expected, now, kRegistrationReason, true);
}

}  // namespace quorvel::corestore
