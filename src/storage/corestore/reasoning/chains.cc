// Chains and attempts: a run's plan, deadline and limits fixed once, the cursor moved by
// reservations and settlements under the chain's revision.
#include "base/json_reader.h"
#include "base/sha256.h"
#include "runner/domain/start.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/reasoning/millis.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;

// One EXISTS statement's answer: exactly one row; `ErrReasoningChain` for none.
base::Result<bool> ReasoningExists(Session& s, const std::string& sql,
                                   const std::vector<Value>& args) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, s.Query(sql, args, Limits{1, 4, 1048576}));
  if (rows.size() != 1) return ErrReasoningChain;
  const int64_t* v = std::get_if<int64_t>(&rows[0][0]);
  return v != nullptr && *v == 1;
}

Value Optional(const std::optional<int64_t>& v) { return v ? Value(*v) : Value(); }

}  // namespace

base::Result<std::optional<ReasoningChainState>> reasoningChainOn(Session& session,
                                                                  std::string_view run) {
  static const std::string kSQL = jobSQL("reasoning_chain", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {std::string(run)}, Limits{1, 4, 262144}));
  if (rows.empty()) return std::optional<ReasoningChainState>();
  const Row& r = rows.front();
  const int64_t* revision = std::get_if<int64_t>(&r[0]);
  const std::string* cursor = std::get_if<std::string>(&r[1]);
  const std::string* chain = std::get_if<std::string>(&r[2]);
  const int64_t* deadline = std::get_if<int64_t>(&r[3]);
  if (revision == nullptr || cursor == nullptr || chain == nullptr || deadline == nullptr) {
    return ErrReasoningChain;
  }
  ReasoningChainState state;
  state.Revision = *revision;
  state.DeadlineMS = *deadline;
  QUORVEL_ASSIGN_OR_RETURN(state.Cursor, DecodeReasoningCursor(*cursor));
  QUORVEL_ASSIGN_OR_RETURN(state.Entries, decodeReasoningEntries(*chain));
  return std::optional<ReasoningChainState>(std::move(state));
}

base::Status writeReasoningCursorOn(Session& session, std::string_view run,
                                    const ReasoningCursor& cursor) {
  static const std::string kSQL = jobSQL("settle_reasoning_attempt", "UPDATE reasoning_chains");
  QUORVEL_ASSIGN_OR_RETURN(int64_t changed, session.Exec(kSQL, {cursor.JSON(), std::string(run)}));
  return changed == 1 ? base::Status() : base::Status(ErrReasoningChain);
}

base::Status settleReasoningAttemptOn(Session& session, const base::Context& ctx,
                                      std::string_view attempt,
                                      const std::optional<ReasoningFailure>& failure,
                                      std::string_view safety, base::Time now) {
  static const std::vector<std::string> kSQL = jobStatements("settle_reasoning_attempt", 3);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL[0], {std::string(attempt)}, Limits{1, 4, 131072}));
  if (rows.size() != 1) return ErrReasoningChain;
  const std::string* run = std::get_if<std::string>(&rows[0][0]);
  const std::string* state = std::get_if<std::string>(&rows[0][1]);
  const std::string* cursor_json = std::get_if<std::string>(&rows[0][2]);
  const int64_t* dispatched = std::get_if<int64_t>(&rows[0][3]);
  if (run == nullptr || state == nullptr || cursor_json == nullptr || dispatched == nullptr ||
      (*state != "reserved" && *state != "running")) {
    return ErrReasoningChain;
  }
  // A failed attempt that dispatched a tool may have left effects behind.
  const std::string_view effective = failure && *dispatched != 0 ? kUnsettled : safety;
  QUORVEL_ASSIGN_OR_RETURN(ReasoningCursor cursor, DecodeReasoningCursor(*cursor_json));
  QUORVEL_RETURN_IF_ERROR(cursor.Finish(ctx, failure, effective));
  const std::string next = effective == kUnsettled ? "ambiguous" : failure ? "failed" : "completed";
  Value failure_json;
  if (failure) {
    QUORVEL_ASSIGN_OR_RETURN(std::string json, failure->JSON());
    failure_json = std::move(json);
  }
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t changed,
      session.Exec(kSQL[1], {next, failure_json, reasoningMS(now), std::string(attempt)}));
  if (changed != 1) return ErrReasoningChain;
  return writeReasoningCursorOn(session, *run, cursor);
}

base::Status Store::BeginReasoningChain(const base::Context& ctx, std::string_view run,
                                        std::string_view agent, const v1::ReasoningChainPlan& wire,
                                        base::Time deadline, base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(reasoningPlan plan, reasoningPlanFromWire(wire));
  const int64_t deadline_ms = reasoningMS(deadline);
  const int64_t now_ms = reasoningMS(now);
  if (!lowerUUID(run) || agent.empty() || !base::json::ValidUTF8(agent) || deadline_ms <= now_ms) {
    return ErrReasoningChain;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string digest, reasoningPolicyDigest(agent, plan));
  std::optional<int64_t> run_limit, daily_limit, global_limit;
  if (plan.Policy) {
    run_limit = reasoningMicros(plan.Policy->RunCost);
    daily_limit = reasoningMicros(plan.Policy->DailyCost);
  }
  if (plan.GlobalLimit) global_limit = reasoningMicros(*plan.GlobalLimit);
  static const std::vector<std::string> kSQL =
      jobStatements("begin_reasoning_chain_with_global_limit", 2);
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(
        s.Exec(kSQL[0],
               {std::string(run), std::string(agent), digest, reasoningEntriesJSON(plan.Entries),
                ReasoningCursor().JSON(), deadline_ms, now_ms, Optional(run_limit),
                Optional(daily_limit), Optional(global_limit)})
            .status());
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kSQL[1], {std::string(run), std::string(agent), digest, deadline_ms},
                Limits{1, 4, 1048576}));
    const int64_t* same = rows.size() == 1 ? std::get_if<int64_t>(&rows[0][0]) : nullptr;
    return same != nullptr && *same == 1 ? base::Status() : base::Status(ErrReasoningChain);
  });
}

base::Result<std::optional<ReasoningChainState>> Store::ReasoningChain(const base::Context& ctx,
                                                                       std::string_view run) {
  std::optional<ReasoningChainState> state;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(state, reasoningChainOn(s, run));
    return base::Status();
  }));
  return state;
}

base::Status Store::BindReasoningRequest(const base::Context& ctx, std::string_view run,
                                         std::string_view digest) {
  bool hex = digest.size() == 64;
  for (char c : digest) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return ErrReasoningChain;
  static const std::string kSQL = jobSQL("bind_reasoning_request", "UPDATE");
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t changed,
                             s.Exec(kSQL, {std::string(digest), std::string(run)}));
    return changed == 1 ? base::Status() : base::Status(ErrReasoningChain);
  });
}

base::Result<std::optional<ReasoningAttempt>> Store::ReserveReasoningAttempt(
    const base::Context& ctx, std::string_view run, int64_t revision, base::Time now) {
  static const std::vector<std::string> kSQL = jobStatements("reserve_reasoning_attempt", 2);
  std::optional<ReasoningAttempt> attempt;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    attempt.reset();
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ReasoningChainState> chain, reasoningChainOn(s, run));
    if (!chain || chain->Revision != revision || reasoningMS(now) >= chain->DeadlineMS) {
      return ErrReasoningChain;
    }
    const std::string before = chain->Cursor.JSON();
    std::vector<std::string> providers;
    for (const ReasoningEntry& e : chain->Entries) providers.push_back(e.Provider);
    QUORVEL_ASSIGN_OR_RETURN(std::optional<uint64_t> index,
                             chain->Cursor.SelectProviders(ctx, providers));
    const std::string after = chain->Cursor.JSON();
    if (!index && after == before) return base::Status();
    QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[0], {after, std::string(run)}).status());
    if (!index) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(std::string id, newUUID());
    const ReasoningEntry& entry = chain->Entries[*index];
    QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[1], {id, std::string(run), static_cast<int64_t>(*index),
                                             entry.Target(), reasoningMS(now)})
                                .status());
    attempt = ReasoningAttempt{id, *index, entry};
    return base::Status();
  }));
  return attempt;
}

base::Status Store::SettleReasoningAttempt(const base::Context& ctx, std::string_view attempt,
                                           const std::optional<ReasoningFailure>& failure,
                                           std::string_view safety, base::Time now) {
  return update(ctx, [&](Session& s) {
    return settleReasoningAttemptOn(s, ctx, attempt, failure, safety, now);
  });
}

base::Status Store::MarkReasoningToolDispatch(const base::Context& ctx, std::string_view attempt,
                                              base::Time now) {
  static const std::string kSQL = jobSQL("mark_reasoning_tool_dispatch", "UPDATE");
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t changed,
                             s.Exec(kSQL, {std::string(attempt), reasoningMS(now)}));
    return changed == 1 ? base::Status() : base::Status(ErrReasoningChain);
  });
}

base::Result<bool> Store::ReasoningAttemptCurrent(const base::Context& ctx,
                                                  std::string_view attempt, base::Time now) {
  static const std::string kSQL = jobSQL("reasoning_attempt_current", "SELECT");
  bool current = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(current,
                             ReasoningExists(s, kSQL, {std::string(attempt), reasoningMS(now)}));
    return base::Status();
  }));
  return current;
}

base::Result<bool> Store::ReasoningParentActive(const base::Context& ctx, std::string_view run) {
  static const std::string kSQL = jobSQL("reasoning_parent_active", "SELECT");
  bool active = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(active, ReasoningExists(s, kSQL, {std::string(run)}));
    return base::Status();
  }));
  return active;
}

base::Result<bool> Store::ReasoningRunCurrent(const base::Context& ctx, std::string_view run,
                                              std::string_view capability) {
  static const std::string kSQL = jobSQL("reasoning_run_current", "SELECT");
  bool current = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        current, ReasoningExists(s, kSQL, {std::string(run), base::Sha256Hex(capability)}));
    return base::Status();
  }));
  return current;
}

}  // namespace quorvel::corestore
