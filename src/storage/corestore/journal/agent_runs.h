// Agent runs: the store's short record of one execution of an agent for an accepted
// operation ("running" until it ends "completed", "failed" or "interrupted"), and add-on
// run leases. The conversation run's agent run is matched against its run journal record
// before anything is written for the run, started when the run is bound and finished when
// its reply is published, it is interrupted or its cancellation acknowledged.
//
// Refusals: `ErrData` for a malformed stored agent run or argument, `ErrRunJournal` for an
// agent run that does not match its record. Run inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/journal/records.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// One row of `agent_runs`.
struct AgentRun {
  std::string ID;
  std::string AgentID;
  std::string State;  // "running", "completed", "failed", "interrupted"
  std::optional<std::string> AccountID;
  std::optional<std::string> ChatID;
  std::optional<std::string> CodexThreadID;
  std::optional<std::string> WorkerID;
  std::optional<std::string> CapabilityHash;
  std::optional<std::string> OperationID;
  std::optional<std::string> JobLeaseToken;
  std::optional<uint64_t> ContextEpoch;
  bool CancellationRequested = false;
  base::Time StartedAt;
  std::optional<base::Time> CompletedAt;
  std::optional<std::string> Error;
  std::optional<std::string> FailureJSON;
  bool operator==(const AgentRun&) const = default;
};

// The agent run `id`, or none. `ErrData` for a row that breaks a rule (an unreadable
// completion time is the time reader's `ErrNotification`).
base::Result<std::optional<AgentRun>> agentRunOn(sqlcipher::Session& session, std::string_view id);
// The agent run of a conversation run's record when it matches the record's conversation,
// worker, context epoch, capability, operation and lease token; with `business` it must also
// be running, not cancelled and still in the conversation's context epoch.
base::Result<AgentRun> matchConversationAgentRun(sqlcipher::Session& session, bool business,
                                                 const ControlRunRecord& record);
// The conversation's current context epoch, which must be the record's epoch and worker.
base::Result<uint64_t> conversationRunContextOn(sqlcipher::Session& session,
                                                const ControlRunRecord& record);
// Starts the run's agent run (a repeat checks the existing one); failures of the context
// and identity checks are wrapped "canonical run context: " and "canonical run identity: ".
base::Status startConversationAgentRunOn(sqlcipher::Session& session, base::Time now,
                                         const ControlRunRecord& record);
// Ends the run's agent run in `state` ("completed", "failed" or "interrupted") and its chat
// surface; a repeat with the same end is accepted, any other end refused.
base::Status finishConversationAgentRunOn(sqlcipher::Session& session, std::string_view state,
                                          const std::optional<std::string>& thread,
                                          const std::optional<std::string>& diagnostic,
                                          base::Time now, const ControlRunRecord& record);
// Ends the run's agent run from the operation's committed output.
base::Status finishConversationOutputOn(sqlcipher::Session& session, base::Time now,
                                        const ControlRunRecord& record);

}  // namespace quorvel::corestore
