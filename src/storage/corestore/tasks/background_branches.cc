#include "storage/corestore/tasks/background_branches.h"

#include "storage/corestore/errors.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {
namespace {

base::Result<std::string> Text(const MemberMap& m, std::string_view name) {
  base::Result<std::string> text = decodeText(m.at(std::string(name)));
  if (!text.ok()) return ErrTaskResult;
  return text;
}

base::Result<std::optional<std::string>> OptionalText(const MemberMap& m, std::string_view name) {
  auto it = m.find(name);
  if (it == m.end() || it->second == "null") return std::optional<std::string>();
  QUORVEL_ASSIGN_OR_RETURN(std::string text, Text(m, name));
  return std::optional<std::string>(std::move(text));
}

base::Result<bool> Flag(const MemberMap& m, std::string_view name) {
  const std::string& raw = m.at(std::string(name));
  if (raw != "true" && raw != "false") return ErrTaskResult;
  return raw == "true";
}

}  // namespace

base::Result<BackgroundBranch> decodeBackgroundBranch(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(
      MemberMap m,
      taskFields(text,
                 "id account_id chat_id agent_id codex_thread_id current archived created_at "
                 "updated_at",
                 "parent_id forked_at_turn_id title"));
  BackgroundBranch b;
  QUORVEL_ASSIGN_OR_RETURN(b.ID, taskUUID(m, "id"));
  QUORVEL_ASSIGN_OR_RETURN(b.AccountID, Text(m, "account_id"));
  QUORVEL_ASSIGN_OR_RETURN(b.ChatID, Text(m, "chat_id"));
  QUORVEL_ASSIGN_OR_RETURN(b.AgentID, Text(m, "agent_id"));
  QUORVEL_ASSIGN_OR_RETURN(b.CodexThreadID, Text(m, "codex_thread_id"));
  QUORVEL_ASSIGN_OR_RETURN(b.Current, Flag(m, "current"));
  QUORVEL_ASSIGN_OR_RETURN(b.Archived, Flag(m, "archived"));
  QUORVEL_ASSIGN_OR_RETURN(b.CreatedAt, taskDate(m, "created_at"));
  QUORVEL_ASSIGN_OR_RETURN(b.UpdatedAt, taskDate(m, "updated_at"));
  if (auto it = m.find("parent_id"); it != m.end() && it->second != "null") {
    QUORVEL_ASSIGN_OR_RETURN(std::string parent, taskUUID(m, "parent_id"));
    b.ParentID = std::move(parent);
  }
  QUORVEL_ASSIGN_OR_RETURN(b.ForkedAtTurnID, OptionalText(m, "forked_at_turn_id"));
  QUORVEL_ASSIGN_OR_RETURN(b.Title, OptionalText(m, "title"));
  return b;
}

}  // namespace quorvel::corestore
