// Approvals as the approval store keeps them, in the fields the tool runtime and its hooks
// read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace quorvel::toolruntime {

struct ApprovalBatchItem {
  std::string ToolPath;
  std::string ArgumentsJSON;
  std::string ImplementationDigest;
};

// What one approval is bound to: the tool, its canonical arguments, the authority, the
// registry and the exact implementation.
struct ApprovalScope {
  std::string ToolPath;
  std::string ArgumentsJSON;
  std::optional<std::string> Cwd;
  std::map<std::string, std::string> Environment;
  std::string AuthorityJSON;
  std::string RegistryDigest;
  std::string ImplementationDigest;
  std::vector<ApprovalBatchItem> BatchItems;
};

struct Approval {
  std::string ID;
  std::string Code;
  std::string ScopeDigest;
  ApprovalScope Scope;
  // "pending", "approved", "denied", "expired", "invalidated", "consumed"
  std::string Status;
  std::string RequestedBy;
  base::Time RequestedAt;
  base::Time ExpiresAt;
  std::optional<base::Time> DecidedAt;
  std::optional<base::Time> ConsumedAt;
  std::optional<std::string> DecidedBy;
};

// What the owner is shown and asked to approve.
struct ApprovalPreview {
  int64_t ContractVersion = 0;
  std::string ApprovalID;
  std::string Operation;
  std::string PrincipalID;
  std::string WorkspaceID;
  std::optional<std::string> ResourceID;
  std::string ManifestDigest;
  std::string AuthorityDigest;
  std::string TrustedTitle;
  std::vector<std::string> TrustedSummaryLines;
  std::vector<std::string> ItemSummaries;
  std::vector<std::string> Warnings;
  std::optional<std::string> ModelCaption;
  std::string ModelCaptionAttribution;
  base::Time CreatedAt;
  base::Time ExpiresAt;
};

}  // namespace quorvel::toolruntime
