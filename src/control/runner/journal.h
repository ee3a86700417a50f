// The run journal of one conversation attempt: it binds the attempt's execution identity and
// its exact run request to one control run of the run journal store, and answers whether the
// run may still act. This build opens it for the direct attempts of a reasoning chain only;
// those write their provider steps through the store's reasoning operations, under the
// journal's mutex, starting from its current snapshot.
//
// Thread-safe: `mu` guards `current`; the checks read nothing else that changes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "control/policy/core_execution_store.h"
#include "control/policy/lease.h"
#include "control/runner/plan_authority.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/store.h"

namespace quorvel::runner {

class Journal {
 public:
  // `NewConversation`: the journal of a conversation turn's attempt under the leased job
  // `lease` at configuration `revision`, run by `worker` of server epoch `epoch` under the
  // execution id `execution`. `ErrBinding` for a missing store, plan or lease kind, a stale
  // grant or revision, a turn without its operation, or a request outside the turn's scope;
  // the lease authority's, the lineage check's and the plan's errors.
  static base::Result<std::shared_ptr<Journal>> NewConversation(
      const base::Context& ctx, corestore::Store* store, const corestore::DurableJob& lease,
      int64_t revision, std::string worker, std::string epoch, std::string execution,
      const v1::LegacyRunRequest& request, std::shared_ptr<ConversationPlanAuthority> plan,
      policy::Clock clock);

  // `loadDirectReasoningJournal`: a restore-only journal of the direct reasoning attempt of
  // `snapshot`, made only after its whole journal replayed to the stored record; it can
  // checkpoint and publish what the attempt recorded, never bind or run anything.
  // `ErrBinding` for a record that is not a direct reasoning attempt; the parent request's,
  // the attempt request's and the replay's errors.
  // `decoded` and `parent`, when given, are the record and parent request the caller has
  // just decoded afresh from this very snapshot.
  static base::Result<std::shared_ptr<Journal>> LoadDirectReasoning(
      const base::Context& ctx, corestore::Store* store,
      const corestore::ControlRunSnapshot& snapshot, policy::Clock clock,
      const corestore::ControlRunRecord* decoded = nullptr,
      std::shared_ptr<const v1::StartRequest> parent = nullptr);

  // Ok while the run may still act: the identity is this journal's, a reasoning attempt is
  // still open, the turn's grant, lineage, scope, prompt and plan hold and the bound record
  // is the stored one. `ErrBinding` otherwise, or the failing check's error.
  base::Status ValidateRun(const base::Context& ctx, const v1::LegacyExecutionIdentity& identity);
  // Binds the run in the store ("bound", revision 0); a repeated binding passes while the
  // stored record is unchanged. `ErrConversationRecovery` when another journal bound it.
  base::Status RecordBinding(const base::Context& ctx, const v1::LegacyExecutionIdentity& identity,
                             const v1::LegacyRunRequest& request);

  const v1::LegacyExecutionIdentity& identity() const { return identity_; }
  const v1::LegacyRunRequest& request() const { return request_; }
  base::Time now() const { return clock_(); }
  corestore::Store* store() const { return store_; }

  // Guards `binding` changes before `RecordBinding` and `current` always.
  std::mutex mu;
  corestore::ControlRunBinding binding;
  std::optional<corestore::ControlRunSnapshot> current;

  // `checkCurrent`, with `mu` held: the stored record of the invocation is `current`'s.
  base::Status checkCurrent(const base::Context& ctx);

  // Plays the parent turn's runner start for a chain attempt: the run checked, the parent's
  // start stored as a candidate, projected once and its context base prepared and checked.
  // Returns the parent's start acknowledgement. `ErrBinding` without a reasoning binding.
  base::Result<v1::StartProjectionAck> PrepareReasoningContext(const base::Context& ctx);

  // Turns the recorded successful outcome of a direct attempt into the turn's result; the
  // given `result` must equal the recorded one field for field (`ErrBinding` otherwise).
  // Returns the stored result text.
  base::Result<std::string> CheckpointDirectReasoningText(const base::Context& ctx,
                                                          const v1::TextResult& result);
  // Publishes the checkpointed reply of the run (a repeat writes nothing new).
  base::Result<corestore::ConversationEventWrite> PublishLocalReply(const base::Context& ctx);

 private:
  Journal() = default;

  // With `mu` held: the turn's result record of `result` checkpointed.
  base::Result<std::string> checkpointConversationTextResult(const base::Context& ctx,
                                                             const v1::TextResult& result);
  // With `mu` held: the parent's completed terminal made from `result` on its projected
  // start, and the checkpoint of `raw` with it. `ErrBinding` while the start is unprojected.
  base::Result<std::string> checkpointReasoningResult(const base::Context& ctx,
                                                      const v1::TextResult& result,
                                                      std::string_view raw);

  corestore::Store* store_ = nullptr;
  corestore::DurableJob lease_;
  int64_t revision_ = 0;
  policy::Clock clock_;
  std::shared_ptr<ConversationPlanAuthority> plan_;
  std::unique_ptr<policy::CoreExecutionStore> execution_;
  std::optional<policy::ConversationLeaseAuthority> interactive_;
  v1::LegacyExecutionIdentity identity_;
  v1::LegacyRunRequest request_;
  bool restoreOnly_ = false;
};

}  // namespace quorvel::runner
