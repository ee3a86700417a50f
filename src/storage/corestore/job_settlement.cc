// Settlement of a lease, cancellation and the queue repair sweeps. Each settlement moves the
// job, its attempt record, its accepted operation and the operation's attempt record in one
// transaction, so that they never disagree after a commit.
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/embedded.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

using sqlcipher::ServiceClass;

namespace {

constexpr const char* kTerminal = "jobs.terminal";
constexpr const char* kMaintenance = "jobs.maintenance";

base::Status RequireResult(std::string_view result) {
  return storedDocument(result) ? base::Status() : base::Status(ErrData);
}

bool IntegerOne(const std::vector<Row>& rows) {
  if (rows.size() != 1 || rows[0].empty()) return false;
  const int64_t* v = std::get_if<int64_t>(&rows[0][0]);
  return v != nullptr && *v == 1;
}

}  // namespace

base::Result<std::vector<int64_t>> execStatements(Session& session, std::string_view fn,
                                                  const std::vector<std::vector<Value>>& args) {
  std::vector<std::string> statements = jobStatements(fn, 0);
  if (statements.size() != args.size()) {
    internal::stop("source statement parameter inventory changed");
  }
  std::vector<int64_t> counts;
  counts.reserve(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    QUORVEL_ASSIGN_OR_RETURN(int64_t n, session.Exec(statements[i], args[i]));
    counts.push_back(n);
  }
  return counts;
}

namespace {

// The cancelled branch shared by both completions: statements `first` to `first` + 4 of
// `statements`. A cancellation-requested job held by this lease ends "cancelled" without its
// result; the staged proposals of its run are discarded.
base::Status CancelledCompletion(Session& s, const std::vector<std::string>& statements,
                                 size_t first, const std::string& id, std::string_view owner,
                                 std::string_view token, const std::string& now) {
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t ended, s.Exec(statements[first], {now, id, std::string(owner), std::string(token)}));
  if (ended != 1) return base::Status();
  for (size_t i = first + 1; i < first + 5; ++i) {
    QUORVEL_RETURN_IF_ERROR(s.Exec(statements[i], {now, id}).status());
  }
  return base::Status();
}

}  // namespace

base::Result<bool> Store::CompleteJob(const base::Context& ctx, std::string_view id,
                                      std::string_view owner, std::string_view token,
                                      const std::optional<std::string>& result, base::Time now) {
  if (result) QUORVEL_RETURN_IF_ERROR(RequireResult(*result));
  if (!validStoreTime(now)) return ErrData;
  static const std::vector<std::string> kSQL = jobStatements("complete_job_with_result", 10);
  const std::string now_text = stamp(now);
  const std::string job_id(id);
  bool completed = false;
  QUORVEL_RETURN_IF_ERROR(
      updateService(ctx, ServiceClass::kTerminalCommit, kTerminal, [&](Session& s) -> base::Status {
        completed = false;
        QUORVEL_ASSIGN_OR_RETURN(
            int64_t done, s.Exec(kSQL[0], {nullable(result), now_text, job_id, std::string(owner),
                                           std::string(token)}));
        if (done != 1) return CancelledCompletion(s, kSQL, 5, job_id, owner, token, now_text);
        completed = true;
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[1], {now_text, job_id}).status());
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[2], {nullable(result), now_text, job_id}).status());
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[3], {now_text, job_id}).status());
        // A background media or social job proved a result for the request of the run that
        // started it: a failure notice the request already got is withdrawn or corrected.
        QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> owner_rows, scalarRows(s, kSQL[4], {job_id}));
        if (owner_rows.empty() || sqlcipher::IsNull(owner_rows[0][0])) return base::Status();
        const std::string* operation = std::get_if<std::string>(&owner_rows[0][0]);
        if (operation == nullptr) return ErrData;
        return reconcileProvenResult(s, *operation, now);
      }));
  if (completed) notifyJobs();
  return completed;
}

base::Result<bool> Store::CompleteJobWithOutbound(
    const base::Context& ctx, std::string_view id, std::string_view owner, std::string_view token,
    std::string_view result, const std::optional<corestore::DurableJob>& outbound, base::Time now) {
  QUORVEL_RETURN_IF_ERROR(RequireResult(result));
  if (!validStoreTime(now)) return ErrData;
  static const std::vector<std::string> kSQL =
      jobStatements("complete_job_with_result_and_outbound", 9);
  const std::string now_text = stamp(now);
  const std::string job_id(id);
  bool completed = false;
  QUORVEL_RETURN_IF_ERROR(
      updateService(ctx, ServiceClass::kTerminalCommit, kTerminal, [&](Session& s) -> base::Status {
        completed = false;
        QUORVEL_ASSIGN_OR_RETURN(int64_t done,
                                 s.Exec(kSQL[0], {std::string(result), now_text, job_id,
                                                  std::string(owner), std::string(token)}));
        if (done != 1) return CancelledCompletion(s, kSQL, 4, job_id, owner, token, now_text);
        completed = true;
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[1], {now_text, job_id}).status());
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[2], {std::string(result), now_text, job_id}).status());
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[3], {now_text, job_id}).status());
        if (outbound) QUORVEL_RETURN_IF_ERROR(enqueueOn(s, *outbound).status());
        return base::Status();
      }));
  if (completed) notifyJobs();
  return completed;
}

base::Result<bool> Store::FailJob(const base::Context& ctx, std::string_view id,
                                  std::string_view owner, std::string_view token,
                                  const std::optional<base::Time>& retry, std::string_view reason,
                                  const std::optional<corestore::DurableJob>& followup,
                                  base::Time now) {
  if (!validStoreTime(now) || (retry && !validStoreTime(*retry))) return ErrData;
  static const std::vector<std::string> kSQL = jobStatements("fail_job_with_followup", 5);
  const std::string now_text = stamp(now);
  const std::string job_id(id);
  const std::string why(reason);
  Value retry_text = retry ? Value(stamp(*retry)) : Value();
  const std::string available = retry ? stamp(*retry) : now_text;
  bool settled = false;
  QUORVEL_RETURN_IF_ERROR(
      updateService(ctx, ServiceClass::kTerminalCommit, kTerminal, [&](Session& s) -> base::Status {
        settled = false;
        QUORVEL_ASSIGN_OR_RETURN(int64_t done,
                                 s.Exec(kSQL[0], {retry_text, available, now_text, why, job_id,
                                                  std::string(owner), std::string(token)}));
        if (done != 1) return base::Status();
        settled = true;
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[1], {now_text, why, job_id}).status());
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[2], {retry_text, now_text, why, job_id}).status());
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[3], {now_text, why, job_id}).status());
        if (!followup) return base::Status();
        QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> failed, scalarRows(s, kSQL[4], {job_id}));
        if (!IntegerOne(failed)) return base::Status();
        return enqueueOn(s, *followup).status();
      }));
  if (settled) notifyJobs();
  return settled;
}

base::Result<bool> Store::FailJobWithResult(const base::Context& ctx, std::string_view id,
                                            std::string_view owner, std::string_view token,
                                            std::string_view result, std::string_view reason,
                                            base::Time now) {
  QUORVEL_RETURN_IF_ERROR(RequireResult(result));
  if (!validStoreTime(now)) return ErrData;
  static const std::vector<std::string> kSQL = jobStatements("fail_job_with_result", 4);
  const std::string now_text = stamp(now);
  const std::string job_id(id);
  const std::string why(reason);
  const std::string document(result);
  bool settled = false;
  QUORVEL_RETURN_IF_ERROR(
      updateService(ctx, ServiceClass::kTerminalCommit, kTerminal, [&](Session& s) -> base::Status {
        settled = false;
        QUORVEL_ASSIGN_OR_RETURN(
            int64_t done, s.Exec(kSQL[0], {document, now_text, why, job_id, std::string(owner),
                                           std::string(token)}));
        if (done != 1) return base::Status();
        settled = true;
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[1], {now_text, why, job_id}).status());
        QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[2], {document, now_text, why, job_id}).status());
        return s.Exec(kSQL[3], {now_text, why, job_id}).status();
      }));
  if (settled) notifyJobs();
  return settled;
}

base::Result<bool> Store::DeferJob(const base::Context& ctx, std::string_view id,
                                   std::string_view owner, std::string_view token,
                                   base::Time available, std::string_view reason, base::Time now) {
  if (!validStoreTime(now) || !validStoreTime(available)) return ErrData;
  static const std::vector<std::string> kSQL = jobStatements("defer_job", 5);
  const std::string now_text = stamp(now);
  const std::string job_id(id);
  const std::string why(reason);
  bool deferred = false;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    deferred = false;
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t done, s.Exec(kSQL[0], {stamp(available), now_text, why, job_id, std::string(owner),
                                       std::string(token)}));
    if (done != 1) return base::Status();
    deferred = true;
    QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[1], {now_text, job_id}).status());
    QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[2], {job_id}).status());
    QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[3], {job_id, now_text, why}).status());
    return s.Exec(kSQL[4], {now_text, job_id}).status();
  }));
  if (deferred) notifyJobs();
  return deferred;
}

base::Result<int64_t> cancelJobOn(Session& session, std::string_view id, base::Time now) {
  static const std::vector<std::string> kSQL = jobStatements("cancel_job", 3);
  const std::string now_text = stamp(now);
  const std::string job_id(id);
  QUORVEL_ASSIGN_OR_RETURN(int64_t marked, session.Exec(kSQL[0], {now_text, job_id}));
  if (marked != 1) return marked;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> climb, scalarRows(session, kSQL[1], {job_id}));
  if (climb.size() != 1) return ErrData;
  // An image job cancels only its own operation and what continues it, not the request
  // that asked for the image.
  QUORVEL_RETURN_IF_ERROR(cancelTaskOn(session, job_id, IntegerOne(climb), now_text));
  QUORVEL_RETURN_IF_ERROR(session.Exec(kSQL[2], {now_text, job_id}).status());
  return int64_t{1};
}

base::Result<bool> Store::CancelJob(const base::Context& ctx, std::string_view id, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  int64_t cancelled = 0;
  QUORVEL_RETURN_IF_ERROR(
      updateService(ctx, ServiceClass::kTerminalCommit, kTerminal, [&](Session& s) -> base::Status {
        QUORVEL_ASSIGN_OR_RETURN(cancelled, cancelJobOn(s, id, now));
        return base::Status();
      }));
  if (cancelled == 1) notifyJobs();
  return cancelled == 1;
}

base::Result<bool> Store::CancelQueuedJob(const base::Context& ctx, std::string_view id,
                                          base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  static const std::string kSQL = jobSQL("cancel_queued_job", "UPDATE jobs");
  int64_t cancelled = 0;
  QUORVEL_RETURN_IF_ERROR(
      updateService(ctx, ServiceClass::kTerminalCommit, kTerminal, [&](Session& s) -> base::Status {
        QUORVEL_ASSIGN_OR_RETURN(cancelled, s.Exec(kSQL, {stamp(now), std::string(id)}));
        return base::Status();
      }));
  if (cancelled == 1) notifyJobs();
  return cancelled == 1;
}

base::Result<int64_t> Store::RecoverExpiredLeases(const base::Context& ctx, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  const std::string now_text = stamp(now);
  int64_t released = 0;
  QUORVEL_RETURN_IF_ERROR(
      updateService(ctx, ServiceClass::kMaintenance, kMaintenance, [&](Session& s) -> base::Status {
        QUORVEL_ASSIGN_OR_RETURN(std::vector<int64_t> counts,
                                 execStatements(s, "recover_expired_job_leases",
                                                {{now_text}, {now_text}, {now_text}, {now_text}}));
        released = counts[1];
        return base::Status();
      }));
  if (released > 0) notifyJobs();
  return released;
}

base::Result<int64_t> Store::ReconcileQueue(const base::Context& ctx, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  const std::string now_text = stamp(now);
  int64_t changed = 0;
  QUORVEL_RETURN_IF_ERROR(
      updateService(ctx, ServiceClass::kMaintenance, kMaintenance, [&](Session& s) -> base::Status {
        QUORVEL_ASSIGN_OR_RETURN(
            std::vector<int64_t> counts,
            execStatements(s, "reconcile_job_queue", {{now_text}, {now_text}, {now_text}}));
        changed = counts[0] + counts[1] + counts[2];
        return base::Status();
      }));
  return changed;
}

base::Result<std::pair<int64_t, int64_t>> Store::MarkInflightAmbiguous(const base::Context& ctx,
                                                                       base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  const std::string now_text = stamp(now);
  std::pair<int64_t, int64_t> marked{0, 0};
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<int64_t> counts,
                             execStatements(s, "mark_inflight_effects_ambiguous",
                                            {{now_text}, {now_text}, {now_text}, {now_text}, {}}));
    // Effects that were never dispatched (the second count) are failed, not ambiguous.
    marked = {counts[0], counts[2] + counts[3] + counts[4]};
    return base::Status();
  }));
  return marked;
}

}  // namespace quorvel::corestore
