// Approvals as the delivery lane reads them: the approval behind an approval prompt or a
// configuration export, found by id or human code.
//
// This build records no approvals yet: `FindApproval` finds none, so a prompt for an
// approval is never sent. The approval store grows here; so far it also reads the prompts
// posted in chats (`ApprovalPromptForTransport`) and records the votes of native chat polls
// (`AcceptProviderPollAnswer`).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::corestore {

struct ApprovalScope {
  std::string ToolPath;
  std::string ArgumentsJSON;  // canonical JSON
  std::string AuthorityJSON;  // canonical JSON
  std::vector<std::string> BatchItems;
};

struct Approval {
  std::string ID;
  // "pending", "approved", "consumed", "expired", "invalidated" and the decided states.
  std::string Status;
  std::optional<std::string> DecidedBy;
  ApprovalScope Scope;
};

// An approval prompt as posted in a chat.
struct PostedApprovalPrompt {
  std::string ApprovalID;
  std::optional<std::string> TerminalAt;  // the prompt is finished
};

// What recording a poll vote did.
struct ProviderPollAnswerResult {
  bool Stored = false;               // false: this account had the update already
  bool InteractionResolved = false;  // the vote answered an open agent question
};

}  // namespace quorvel::corestore
