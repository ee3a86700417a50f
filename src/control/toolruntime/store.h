// The store services the tool runtime calls, declared as narrowly as it needs them. The
// core store implements `Store`; tests use doubles that behave as the store does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/policy/store.h"
#include "storage/corestore/tool_effects.h"

namespace quorvel::toolruntime {

// The identity of one guarded effect, as the ledger computes it.
using ToolEffectStart = corestore::ToolEffectStart;

class Store : public policy::ExecutionStore {
 public:
  // `AddonsForRun`: the add-on instances leased to the agent's run at `now`, ordered by id,
  // after removing expired leases (one write transaction).
  virtual base::Result<std::vector<std::string>> AddonsForRun(const base::Context& ctx,
                                                              std::string_view agent,
                                                              std::string_view run_id,
                                                              base::Time now) = 0;

  // ---- the tool effect ledger ----

  // `ConversationToolEffect`: the effect identity of a conversation operation's call.
  virtual base::Result<ToolEffectStart> ConversationToolEffect(const base::Context& ctx,
                                                               std::string_view operation_id,
                                                               std::string_view tool_path,
                                                               std::string_view arguments) = 0;
  // `CompletedToolEffect`: the retained output of a completed effect, or nullopt.
  virtual base::Result<std::optional<std::string>> CompletedToolEffect(const base::Context& ctx,
                                                                       std::string_view key) = 0;
  // `BeginToolEffect`: inserts (or re-arms a failed) effect as "prepared" and answers nullopt;
  // answers the retained output of a completed one; `ErrToolEffect` otherwise.
  virtual base::Result<std::optional<std::string>> BeginToolEffect(
      const base::Context& ctx, base::Time now, const ToolEffectStart& start) = 0;
  // `DispatchToolEffect`: marks the effect dispatched under the interactive lease.
  virtual base::Status DispatchToolEffect(const base::Context& ctx, std::string_view key,
                                          const policy::DurableJob& lease, int64_t revision,
                                          base::Time now) = 0;
  virtual base::Status CompleteToolEffect(const base::Context& ctx, std::string_view key,
                                          std::string_view output, base::Time now) = 0;
  virtual base::Status MarkToolEffectAmbiguous(const base::Context& ctx, std::string_view key,
                                               std::string_view reason, base::Time now) = 0;
  virtual base::Status FailDispatchedToolEffect(const base::Context& ctx, std::string_view key,
                                                std::string_view reason, base::Time now) = 0;
};

}  // namespace quorvel::toolruntime
