// The reasoning store: the model chain of a run (an ordered plan of at most five provider
// entries and a cursor that records how far the chain has got), the attempts made on it,
// provider cooldowns, the journal side of each attempt (a run journal record of version 2
// whose binding carries a reasoning member), cancellation, recovery after a restart, the
// attempts run inside the control service, and the disposal of a turn whose chain ended
// without an answer. The `Store` operations are declared in store.h.
//
// Refusals: `ErrReasoningChain` for anything on the chain side (plan, attempt, spend,
// cooldown), `ErrReasoningCursor` for a malformed cursor or a transition that is not
// allowed, `ErrRunJournal` on the journal side, `ErrPendingControl` for a durable state that
// is not yet ready for the step asked. The in-transaction functions (ending in `On`) run in
// their caller's transaction; a refusal fails the whole transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/records.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::experiment::runner::v1 {
class StartRequest;
class ReasoningChainPlan;
class ModelChainEntry;
class ProviderFailure;
class FullRunFailure;
class TextResult;
class Completed;
}  // namespace quorvel::experiment::runner::v1

namespace quorvel::corestore {

// ---- plan entries, failures and the cursor ----

// One entry of a plan: provider ("codex", "openrouter", "local_openai", "grok"), model and
// optional reasoning effort.
struct ReasoningEntry {
  std::string Provider;
  std::string Model;
  std::optional<std::string> Effort;
  // Provider, "/" and model: what attempts record as their target.
  std::string Target() const { return Provider + "/" + Model; }
  bool operator==(const ReasoningEntry&) const = default;
};

// The failure of one provider attempt: one of the ten kinds and the four scopes.
struct ReasoningFailure {
  std::string Kind;
  std::string Scope;
  // {"kind":...,"scope":...}, as stored.
  base::Result<std::string> JSON() const;
  bool operator==(const ReasoningFailure&) const = default;
};

// The safety of a finished attempt.
inline constexpr std::string_view kNoToolsDispatched = "no_tools_dispatched";
inline constexpr std::string_view kSettledCheckpoint = "settled_checkpoint";
inline constexpr std::string_view kUnsettled = "unsettled";

// The OpenRouter policy of a plan.
struct reasoningPolicy {
  std::vector<std::string> AllowedProviders;
  std::string DataCollection;  // "deny" or "allow"
  bool ZeroDataRetention = false;
  std::string RunCost;  // dollar texts
  std::string DailyCost;
  bool operator==(const reasoningPolicy&) const = default;
};

// The plan of a chain as the store holds it.
struct reasoningPlan {
  std::optional<std::string> GlobalLimit;
  std::vector<ReasoningEntry> Entries;
  std::optional<reasoningPolicy> Policy;
  bool operator==(const reasoningPlan&) const = default;
};

// Where a chain stands: the next entry to consider, the open attempt, the providers ruled
// out for the rest of the chain, and whether the chain is over. Guards its members with
// its own mutex, so one value may be shared between threads; copies take a snapshot.
class ReasoningCursor {
 public:
  ReasoningCursor() = default;  // next 0, nothing open, nothing ruled out, not over
  ReasoningCursor(const ReasoningCursor& other);
  ReasoningCursor& operator=(const ReasoningCursor& other);

  // The stored form: {"next":N,"active":null|[index,provider],"unavailable":[...],
  // "terminal":bool}, ruled-out providers in the order codex, openrouter, local_openai,
  // grok.
  std::string JSON() const;
  // Opens the next entry whose provider is not ruled out and gives its index; none (and
  // terminal) when the plan is exhausted, none unchanged when already over.
  // `ErrReasoningCursor` with an attempt open, for 0 or more than 5 providers, or an
  // unknown provider. The context's error first when it is done.
  base::Result<std::optional<uint64_t>> SelectProviders(const base::Context& ctx,
                                                        const std::vector<std::string>& providers);
  // Ends the open attempt: a success, an unsettled attempt or a failure that is not
  // retryable ends the chain; a retryable failure of scope "account" or "adapter" rules the
  // provider out. `ErrReasoningCursor` without an open attempt or for an unknown safety,
  // kind or scope.
  base::Status Finish(const base::Context& ctx, const std::optional<ReasoningFailure>& failure,
                      std::string_view safety);
  // Ends the chain; an open attempt stays recorded.
  base::Status Cancel(const base::Context& ctx);

  bool Terminal() const;
  // The open attempt's (index, provider), if any.
  std::optional<std::pair<uint64_t, std::string>> Active() const;

 private:
  friend base::Result<ReasoningCursor> DecodeReasoningCursor(std::string_view raw);
  mutable std::mutex mu_;
  uint64_t next_ = 0;                                       // guarded by mu_
  std::optional<std::pair<uint64_t, std::string>> active_;  // guarded by mu_
  std::set<std::string> unavailable_;                       // guarded by mu_
  bool terminal_ = false;                                   // guarded by mu_
};

// Reads a stored cursor (the object form, or the four-element array form).
// `ErrReasoningCursor` otherwise.
base::Result<ReasoningCursor> DecodeReasoningCursor(std::string_view raw);

// A chain as the store returns it.
struct ReasoningChainState {
  int64_t Revision = 0;
  ReasoningCursor Cursor;
  std::vector<ReasoningEntry> Entries;
  int64_t DeadlineMS = 0;
};

// An attempt the store reserved.
struct ReasoningAttempt {
  std::string ID;
  uint64_t Ordinal = 0;
  ReasoningEntry Entry;
  bool operator==(const ReasoningAttempt&) const = default;
};

// One attempt as recovery sees it.
struct ReasoningAttemptRecord {
  std::string ID;
  uint64_t Ordinal = 0;
  std::string State;
  bool operator==(const ReasoningAttemptRecord&) const = default;
};

// The plan of a wire plan, after the contract's chain rules (their error unchanged);
// `ErrReasoningChain` when the canonical text does not decode.
base::Result<reasoningPlan> reasoningPlanFromWire(
    const experiment::runner::v1::ReasoningChainPlan& plan);
// The entry in protocol form into `*out` (when given) and the contract's verdict on a
// one-entry plan of it; `ErrReasoningChain` for an unknown effort.
base::Status reasoningEntryWire(const ReasoningEntry& entry,
                                experiment::runner::v1::ModelChainEntry* out);
// The stored entries of a chain (objects, or the older array and target forms).
base::Result<std::vector<ReasoningEntry>> decodeReasoningEntries(std::string_view raw);
// The compact JSON array of entries as stored.
std::string reasoningEntriesJSON(const std::vector<ReasoningEntry>& entries);
// Micro-units of an admitted dollar text.
int64_t reasoningMicros(std::string_view value);
// The (kind, scope) texts of a protocol provider failure; ("unknown", "unknown") for none.
std::pair<std::string, std::string> ReasoningProviderFailure(
    const experiment::runner::v1::ProviderFailure* failure);
// The policy digest of a plan for `agent`.
base::Result<std::string> reasoningPolicyDigest(std::string_view agent, const reasoningPlan& plan);

// ---- chains and attempts ----

// The chain of `run`, or none.
base::Result<std::optional<ReasoningChainState>> reasoningChainOn(sqlcipher::Session& session,
                                                                  std::string_view run);
// Settles an open attempt and moves the cursor; an attempt that dispatched a tool and
// failed counts as "unsettled".
base::Status settleReasoningAttemptOn(sqlcipher::Session& session, const base::Context& ctx,
                                      std::string_view attempt,
                                      const std::optional<ReasoningFailure>& failure,
                                      std::string_view safety, base::Time now);
// Writes the cursor of `run` with its revision raised by one; `ErrReasoningChain` unless
// exactly one row changed.
base::Status writeReasoningCursorOn(sqlcipher::Session& session, std::string_view run,
                                    const ReasoningCursor& cursor);

// ---- cooldowns ----

struct reasoningCooldown {
  ReasoningFailure failure;
  int64_t opened = 0;
  int64_t until = 0;
  std::optional<std::string> probe;
  std::optional<int64_t> probeUntil;
};
// The account and model keys of an entry; `ErrReasoningChain` for a refused entry.
base::Result<std::pair<std::string, std::string>> reasoningCooldownKeys(
    const ReasoningEntry& entry);
base::Result<std::optional<reasoningCooldown>> reasoningCooldownOn(sqlcipher::Session& session,
                                                                   std::string_view key);
base::Status settleReasoningProviderOn(sqlcipher::Session& session, const ReasoningEntry& entry,
                                       std::string_view run,
                                       const std::optional<ReasoningFailure>& failure,
                                       std::optional<uint64_t> retry_after, base::Time now);
// Settles an outcome observed at `observed` and recorded later: nothing when a failure at or
// after that instant is already recorded for either key.
base::Status settleRecordedReasoningProviderWithRetryAfterOn(
    sqlcipher::Session& session, const ReasoningEntry& entry, std::string_view run,
    const std::optional<ReasoningFailure>& failure, std::optional<uint64_t> retry_after,
    base::Time observed);
base::Status settleRecordedReasoningProviderOn(sqlcipher::Session& session,
                                               const ReasoningEntry& entry, std::string_view run,
                                               const std::optional<ReasoningFailure>& failure,
                                               base::Time observed);

// ---- the journal side of an attempt ----

// The settled outcome of one attempt as "reasoning.settled" and
// "reasoning.direct_retired" carry it.
struct ReasoningControlDisposition {
  std::string AttemptID;
  std::string RunID;
  std::string RequestDigest;
  std::string State;  // "completed", "failed", "ambiguous" or "cancelled"
  std::string TerminalDigest;
  std::optional<std::string> FailureJSON;
  base::Result<std::string> JSON() const;
  bool operator==(const ReasoningControlDisposition&) const = default;
};

// `child` with the reasoning member of an attempt of `parent` at `index`.
base::Result<ControlRunBinding> newReasoningControlBinding(
    const ControlRunBinding& child, const experiment::runner::v1::StartRequest& parent,
    uint64_t index, uint64_t timeout_ms, std::string_view snapshot,
    std::string_view session_revision, const std::vector<ContextEventBinding>& events,
    const std::optional<DirectReasoningOwner>& owner);
// The parent start request of a reasoning binding, checked against every member.
base::Result<std::shared_ptr<const experiment::runner::v1::StartRequest>> reasoningControlParent(
    const ControlRunBinding& binding);
// The reasoning owner check: the binding still belongs to its attempt and chain; with
// `business`, the attempt is open and its chain's deadline not reached.
base::Status reasoningControlBindingOn(sqlcipher::Session& session,
                                       const ControlRunBinding& binding, bool business,
                                       base::Time now);
base::Result<ReasoningControlDisposition> DecodeReasoningControlDisposition(
    std::string_view raw, const ControlRunRecord& record);
// What the store holds to be the attempt's settled outcome now.
base::Result<ReasoningControlDisposition> reasoningDispositionOn(sqlcipher::Session& session,
                                                                 const ControlRunRecord& record);
base::Status validateReasoningDispositionOn(sqlcipher::Session& session,
                                            const ControlRunRecord& record);
base::Status reasoningCompletedMatchesOn(sqlcipher::Session& session,
                                         const ControlRunRecord& record,
                                         const experiment::runner::v1::Completed* terminal);

// ---- cancellation and recovery ----

base::Status prepareReasoningCancellationOn(sqlcipher::Session& session);
base::Status requestedReasoningCancellationOn(sqlcipher::Session& session,
                                              const ControlRunRecord& record);
base::Result<ReasoningControlDisposition> reasoningPredispatchDispositionOn(
    sqlcipher::Session& session, const ControlRunRecord& record,
    const ReasoningControlDisposition& out);
base::Status validateReasoningAbandonedOn(sqlcipher::Session& session,
                                          const ControlRunRecord& record);
base::Status validateReasoningCancellationOn(sqlcipher::Session& session,
                                             const ControlRunRecord& record);
base::Status prepareReasoningRecoveryOn(sqlcipher::Session& session);
// Settles the open attempts of the record's chain "ambiguous" and makes its cursor terminal.
base::Status interruptReasoningAttemptsOn(sqlcipher::Session& session, const base::Context& ctx,
                                          const ControlRunRecord& record, base::Time now);
// Whether the chain's turn has a "reasoning.interrupted" frame, and the verdict on it.
base::Result<bool> reasoningParentInterruptedOn(sqlcipher::Session& session, std::string_view run,
                                                base::Status* verdict);

// ---- attempts run inside the control service ----

// The journal format version a direct binding needs: 11 (Grok, and anything else), 12 (a
// local OpenAI-compatible endpoint), 13 (OpenRouter).
int64_t directReasoningVersion(const ControlRunBinding& binding);
// The failure fact of a run failure; ("unknown", "unknown") for none.
ReasoningFailure ReasoningFailureFromRun(const experiment::runner::v1::FullRunFailure* failure);

// The provider's answer or failure of a direct attempt, as recorded.
struct DirectOutcome {
  std::shared_ptr<const experiment::runner::v1::TextResult> Result;
  std::shared_ptr<const experiment::runner::v1::FullRunFailure> Failure;
};
struct DirectTerminal {
  DirectOutcome Outcome;
  std::optional<uint64_t> RetryAfterSeconds;
  std::string Digest;
};
base::Result<DirectTerminal> decodeDirectReasoningTerminal(std::string_view payload,
                                                           const ControlRunRecord& record);
base::Result<DirectOutcome> directReasoningOutcomeOn(sqlcipher::Session& session,
                                                     const ControlRunRecord& record);
base::Result<ReasoningControlDisposition> directReasoningDispositionOn(
    sqlcipher::Session& session, const ControlRunRecord& record,
    const ReasoningControlDisposition& candidate);
base::Status directReasoningStepOn(sqlcipher::Session& session, const ControlRunRecord& record,
                                   const ControlRunStep& step, bool settlement);
base::Status directReasoningCompletedMatchesOn(sqlcipher::Session& session,
                                               const experiment::runner::v1::Completed* terminal,
                                               const ControlRunRecord& record);

// ---- disposal of a turn whose chain failed ----

// The turn whose chain is disposed of: its start request (not owned; must outlive the
// call), the stored material of that request and the worker it was made for.
struct ReasoningConversationParent {
  const experiment::runner::v1::StartRequest* Request = nullptr;
  TypedControlBinding Material;
  std::string WorkerID;
};

// The failure of the chain's last attempt, from its journal when there is one.
base::Result<std::shared_ptr<const experiment::runner::v1::FullRunFailure>>
reasoningParentFailureOn(sqlcipher::Session& session, std::string_view run, base::Time at,
                         bool close_idle);
base::Result<std::shared_ptr<const experiment::runner::v1::FullRunFailure>> localReasoningFailure(
    const ReasoningFailure& fact, base::Time at);
base::Result<bool> reasoningFailureHasUnsettledToolsOn(sqlcipher::Session& session,
                                                       std::string_view run);
base::Status disposeReasoningConversationFailureOn(sqlcipher::Session& session,
                                                   const base::Context& ctx,
                                                   const DurableJob& lease, int64_t revision,
                                                   const ReasoningConversationParent& parent,
                                                   base::Time now);
base::Status validateReasoningParentFailureOn(sqlcipher::Session& session,
                                              const ControlRunRecord& record);

}  // namespace quorvel::corestore
