// What one agent run's system prompt may say, resolved from the running configuration and
// the principal of the work, and the agent's reasoning plan.
//
// Every origin builds a projection in the same three steps: a resolver (`ResolveProjection`
// for an interactive turn, `ResolveParticipationProjection` for a participation turn), then
// `LoadDocuments` (the house and agent documents from the home), then `ApplyRegistry` (the
// tool list, families and skill lines of the principal's tool view). The caller hands a copy
// of `Input` to `ComposePrompt` (compose.h) and keeps `Reasoning` for model selection.
//
// A projection is owned by the one caller that resolved it and is not thread-safe; its
// reasoning plan is shared read-only. Nothing is cached between turns: each turn resolves
// and reads the documents anew.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/reasoning.h"
#include "control/configuration/running.h"
#include "control/policy/lease.h"
#include "control/policy/principal.h"
#include "control/toolregistry/descriptor.h"
#include "control/toolregistry/registry.h"

namespace quorvel::conversation {

// A tool family of the principal's view: `ID`, `DisplayName`, `Summary`, `Tier`
// ("everyday", "specialized" or "administrative"), `IntentExamples`, `SearchAliases`.
using Family = toolregistry::Family;

// Native capabilities of the Codex runner authorised for the agent (`runtime.codex`).
struct NativeCapabilities {
  std::string WebSearch;                    // "disabled", "cached", "indexed", "live"; "" = off
  std::vector<std::string> AllowedDomains;  // empty: no limit is stated
};

// The authenticated caller of a turn.
struct CallerContext {
  std::string Role;                      // "owner", "trusted", "member" or "blocked"
  std::vector<std::string> CustomRoles;  // the agent's custom roles the caller holds, sorted
  std::vector<std::string> Prompts;      // role guidance texts that apply, in configured order
  // Canonical JSON array of agent, account, chat and sender identifiers.
  std::string Identity;
};

// House and agent documents. An absent optional text is a missing file; an empty file is
// present with empty text.
struct Documents {
  bool HousePresent = false;
  std::optional<std::string> House;  // only when OnboardingAllowed
  std::optional<std::string> Persona;
  std::optional<std::string> Tools;  // advisory tool notes (tools.md)
  bool HeartbeatPresent = false;     // its text is never loaded
  // The caller is an owner on a private surface: a direct chat, or the local account.
  bool OnboardingAllowed = false;
  std::optional<CallerContext> Caller;  // absent for origins without a caller
};

// A linked agent this agent may call.
struct LinkedAgent {
  std::string AgentID;
  std::string DisplayName;                // the identifier itself when the target is not configured
  std::vector<std::string> Capabilities;  // sorted, without repeats; "history" grants history
};

// The whole input of the prompt composer, a plain value.
struct PromptInput {
  std::string Base;           // the agent's configured instructions; may be empty
  std::string Destination;    // "whatsapp", "telegram", "web", "tui" or "none"
  bool Conversation = false;  // the run answers a live conversation
  std::string Tools;          // JSON array of tool objects with a "name" each; "" reads as "[]"
  std::vector<Family> Families;
  std::vector<std::string> Skills;  // skill summary lines as the skills service gives them
  NativeCapabilities Codex;
  conversation::Documents Documents;
  std::vector<LinkedAgent> Linked;  // sorted by agent identifier
};

class Projection {
 public:
  Projection(PromptInput input, std::shared_ptr<const configuration::ReasoningPlan> reasoning,
             std::string agent_id)
      : Input(std::move(input)), Reasoning(std::move(reasoning)), agentID_(std::move(agent_id)) {}

  PromptInput Input;
  std::shared_ptr<const configuration::ReasoningPlan> Reasoning;

  // The agent the projection was resolved for.
  const std::string& agentID() const { return agentID_; }

  // Fills `Input.Documents` from house.md in `home` and persona.md, tools.md and
  // heartbeat.md in home/agents/<agent>. `home` must be absolute and `agent` the resolved
  // agent (letters, digits, "-" and "_"). A missing document is absent; a document that is
  // a symbolic link, not a regular file, readable or writable by group or others, over
  // 65,536 bytes or not UTF-8 refuses with `ErrPrompt`. Bidirectional formatting characters
  // are removed. On any failure (the context's error included) the documents are left
  // exactly as they were.
  base::Status LoadDocuments(const base::Context& ctx, std::string_view home,
                             std::string_view agent);

  // Fills `Input.Tools`, `Input.Families` and `Input.Skills` from the principal's tool view
  // and the agent's skill summary lines. `ErrPrompt` for an absent view or a skill line
  // that is not UTF-8; the view's own errors pass through. Nothing changes on failure.
  base::Status ApplyRegistry(const base::Context& ctx, const toolregistry::View* view,
                             const std::vector<std::string>& skills);

 private:
  std::string agentID_;
};

// The projection of an interactive conversation turn of `agent` for `principal`, with the
// conversation's model selection. `ErrRecoveryRequired` (configuration) when `running` is
// absent or in recovery; `ErrPrompt` when the principal lacks a chat or sender, is no longer
// the current interactive principal of its chat for the agent, is blocked, or the
// configuration cannot be read for the agent. Reasoning-plan failures and the context's
// error pass through.
base::Result<std::unique_ptr<Projection>> ResolveProjection(
    const base::Context& ctx, const configuration::Running* running, std::string_view agent,
    const policy::Principal& principal, const std::optional<std::string>& selected_model);

// The projection of an unaddressed participation turn under its lease grant: role "member",
// no custom roles, no linked agents and no native capabilities. `ErrPrompt` when the grant or
// its snapshot is missing, `running` is absent, in recovery, without a revision or of
// another revision than the grant's snapshot, or the principal is not a sentinel member
// principal; otherwise as `ResolveProjection`.
base::Result<std::unique_ptr<Projection>> ResolveParticipationProjection(
    const base::Context& ctx, const configuration::Running* running, std::string_view agent,
    const policy::ParticipationGrant* grant, const std::optional<std::string>& selected_model);

}  // namespace quorvel::conversation
