// The local home that the runner's turn tests and benchmarks run against: one agent on a
// one-entry local model chain, the services a local text planner needs from the home's store,
// the planner and conversation runtime configured over them, and the acceptance of a local
// chat text as a turn. Nothing here asserts: failures come back as errors, so that tests and
// benchmarks each report them their own way.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "control/configuration/running.h"
#include "control/registration/registry.h"
#include "control/runner/conversation_runtime.h"
#include "control/runner/local_planner.h"
#include "storage/corestore/conversation/turns.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/store.h"

namespace quorvel::runner::testutil {

// A configuration source of one agent "main" on the local model `model` alone, its owner
// "owner" and the supervision settings `supervision` (the members of that object).
inline std::string LocalAgentSource(std::string_view supervision = R"("agent_turn_timeout": "90s")",
                                    std::string_view model = "test-model") {
  return R"({
  "schema_version": 20,
  "primary_owner_id": "owner",
  "primary_agent_id": "main",
  "owners": {"owner": {"display_name": "Owner", "identities": {}}},
  "agents": {
    "main": {"display_name": "Main", "instructions": "You are the test agent.",
             "runtime": {"model_chain": [{"provider": "local_openai", "model": ")" +
         std::string(model) + R"("}]}}
  },
  "supervision": {)" +
         std::string(supervision) + R"(}
})";
}

// The principal of the owner in the local chat `chat`.
inline std::string LocalPrincipal(const std::string& chat) {
  return R"({"account_id":"local","channel":"local","chat_id":")" + chat +
         R"(","chat_kind":"direct","delegation_chain":[],"local_session":true,)"
         R"("origin":"local_interactive","owner_id":"owner","role":"owner","sender_id":"owner"})";
}

class NoSkills : public ConversationSkills {
 public:
  base::Result<std::vector<std::string>> Summaries(const base::Context&,
                                                   std::string_view) override {
    return std::vector<std::string>{};
  }
};

// What a planner of agent "main" needs from the home: the active configuration, running, the
// agent's reasoning worker and an empty tool registry.
struct LocalServices {
  corestore::Configuration active;
  std::unique_ptr<configuration::Runtime> runtime;
  std::string worker;
  toolregistry::Registry registry;
};

inline base::Result<LocalServices> LoadLocalServices(const base::Context& ctx,
                                                     corestore::Store& store) {
  LocalServices out;
  QUORVEL_ASSIGN_OR_RETURN(auto active, store.ActiveConfiguration(ctx));
  if (!active) return base::Error::Message("the store has no active configuration");
  out.active = *active;
  QUORVEL_ASSIGN_OR_RETURN(auto running,
                           configuration::Running::FromActive(out.active.JSON, &out.active));
  QUORVEL_ASSIGN_OR_RETURN(out.runtime, configuration::Runtime::New(running));
  QUORVEL_ASSIGN_OR_RETURN(out.worker, registration::ReasoningWorkerFor(ctx, &running, "main"));
  QUORVEL_ASSIGN_OR_RETURN(out.registry, toolregistry::Registry::New({}, {}));
  return out;
}

// The configuration of a planner of "main" at `home`, run by `owner`.
inline LocalTextPlannerConfig PlannerConfig(corestore::Store& store, const LocalServices& services,
                                            DirectOwnerPtr owner, const std::string& home,
                                            ConversationSkills* skills) {
  LocalTextPlannerConfig config;
  config.Store = &store;
  config.Runtime = services.runtime.get();
  config.Registry = &services.registry;
  config.DirectOwners["main"] = std::move(owner);
  config.Home = home;
  config.Skills = skills;
  return config;
}

// The configuration of a runtime whose turns `planner` composes and vouches for, run by
// `owner` on the local model `local` under the configuration revision `revision`.
inline ConversationRuntimeConfig RuntimeConfig(corestore::Store& store, LocalTextPlanner* planner,
                                               DirectOwnerPtr owner,
                                               std::shared_ptr<const provider::LocalOpenAI> local,
                                               int64_t revision) {
  ConversationRuntimeConfig config;
  config.Store = &store;
  config.Composer = planner;
  config.Plan = planner;
  config.TypedComposer = planner;
  config.TypedPlan = planner;
  config.DirectOwners["main"] = std::move(owner);
  config.LocalOpenAI = std::move(local);
  config.ConfigurationRevision = revision;
  config.AfterConversationConsumed = [planner](const base::Context& ctx, std::string_view id) {
    return planner->AfterConversationConsumed(ctx, id);
  };
  config.AfterReasoningConversationFailed = [planner](const base::Context& ctx,
                                                      const v1::StartRequest& parent) {
    return planner->AfterReasoningConversationFailed(ctx, parent);
  };
  return config;
}

// The job loop of the local text turns: one worker of owner "control-local-text".
inline jobloop::Config LocalTextJobs(std::chrono::seconds heartbeat = std::chrono::seconds(10)) {
  jobloop::Config jobs;
  jobs.Owner = "control-local-text";
  jobs.Workers = 1;
  jobs.LeaseSeconds = 60;
  jobs.HeartbeatEvery = heartbeat;
  jobs.IdlePoll = std::chrono::milliseconds(50);
  return jobs;
}

// A local chat text accepted as a turn of "main": its operation and its job.
struct LocalTurn {
  std::string operation;
  std::string job;
};

inline base::Result<LocalTurn> AcceptLocalTurn(const base::Context& ctx, corestore::Store& store,
                                               const corestore::Configuration& active,
                                               const corestore::MessageEnvelope& m,
                                               base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(
      auto event, corestore::NormalizeConversationText("local_tui", m, now, true, true, false));
  corestore::OperationAcceptance a;
  QUORVEL_ASSIGN_OR_RETURN(a.ID, corestore::newUUID());
  a.Kind = "agent_turn";
  a.AgentID = "main";
  a.PrincipalJSON = LocalPrincipal(m.ChatID);
  a.AuthorityFingerprint = "fp";
  a.ConfigRevision = active.ID;
  corestore::JobOrigin origin;
  origin.RunID = m.TransportID;
  QUORVEL_ASSIGN_OR_RETURN(auto source, m.SourceValueJSON());
  QUORVEL_ASSIGN_OR_RETURN(auto job,
                           corestore::NewQueuedJob("agent_turn", source, *origin.SourceJSON(),
                                                   "agent-turn:local:" + m.TransportID, now));
  QUORVEL_RETURN_IF_ERROR(
      store.AcceptConversationTextTurn(ctx, event, "live", true, a, job, "{}", active, now)
          .status());
  return LocalTurn{a.ID, job.ID};
}

// The first cell of `sql`'s first row as text, or "<none>" where there is no row.
inline base::Result<std::string> FirstCell(const base::Context& ctx, corestore::Store& store,
                                           const std::string& sql,
                                           const std::vector<sqlcipher::Value>& args = {}) {
  std::string out = "<none>";
  QUORVEL_RETURN_IF_ERROR(store.view(ctx, [&](sqlcipher::Session& session) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(auto rows,
                             session.Query(sql, args, sqlcipher::Limits{1, 1, 16777216}));
    if (!rows.empty()) {
      if (const auto* t = std::get_if<std::string>(&rows[0][0])) out = *t;
      if (const auto* i = std::get_if<int64_t>(&rows[0][0])) out = std::to_string(*i);
    }
    return base::Status();
  }));
  return out;
}

}  // namespace quorvel::runner::testutil
