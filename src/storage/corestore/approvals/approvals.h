// Approvals as the delivery lane reads them: the approval behind an approval prompt or a
// configuration export, found by id or human code.
//
// This build records no approvals yet: `FindApproval` finds none, so a prompt for an
// approval is never sent. The approval store grows here.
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

}  // namespace quorvel::corestore
