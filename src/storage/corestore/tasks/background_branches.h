// Session branch records: one stored branch of a conversation's Codex session (the branch
// commands list, switch and archive them). Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace quorvel::corestore {

struct BackgroundBranch {
  std::string ID;  // canonical UUID
  std::string AccountID;
  std::string ChatID;
  std::string AgentID;
  std::string CodexThreadID;
  bool Current = false;
  bool Archived = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<std::string> ParentID;  // canonical UUID
  std::optional<std::string> ForkedAtTurnID;
  std::optional<std::string> Title;
  bool operator==(const BackgroundBranch&) const = default;
};

// Decodes a stored branch record strictly: an object with exactly the required members "id"
// (a UUID), "account_id", "chat_id", "agent_id", "codex_thread_id" (texts), "current",
// "archived" (booleans), "created_at", "updated_at" (RFC 3339 times) and the optional
// "parent_id" (a UUID), "forked_at_turn_id" and "title" (texts), each optional one possibly
// null. `ErrTaskResult` for anything else.
base::Result<BackgroundBranch> decodeBackgroundBranch(std::string_view text);

}  // namespace quorvel::corestore
