#include <set>

#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr std::string_view kModelResult = "kelm.agent_turn.model_result.v1";

// The canonical control that one of the two admitted kinds takes, or none.
std::optional<std::string> AdmittedControl(std::string_view raw) {
  std::optional<std::string> canonical = CanonicalStoredJSON(raw);
  if (!canonical) return std::nullopt;
  if (*canonical == R"({"kind":"no_reply"})") return canonical;
  base::Result<MemberMap> members = sourceFields(*canonical, {{"kind", true}, {"reaction", true}});
  if (!members.ok()) return std::nullopt;
  base::Result<std::string> kind = decodeText(members->at("kind"));
  base::Result<std::string> reaction = decodeText(members->at("reaction"));
  if (!kind.ok() || *kind != "react" || !reaction.ok() || !ValidReactionGrapheme(*reaction)) {
    return std::nullopt;
  }
  // Exactly the two members: nothing else may ride along.
  std::string only = R"({"kind":"react","reaction":)";
  if (!sourceString(*reaction, &only)) return std::nullopt;
  only.push_back('}');
  if (only != *canonical) return std::nullopt;
  return canonical;
}

}  // namespace

base::Result<committedConversationText> decodeCommittedConversationText(std::string_view text) {
  if (!storedDocument(text)) return ErrPendingControl;
  auto members = rawObjectMembers(text);
  if (!members) return ErrPendingControl;
  committedConversationText r;
  std::set<std::string> seen;
  bool artifacts = false;
  for (const auto& [name, raw] : *members) {
    if (!seen.insert(name).second) return ErrPendingControl;
    if (name == "watch_assessment") {
      if (!raw.starts_with('{')) return ErrPendingControl;
      r.WatchAssessment = std::string(raw);
    } else if (name == "record_type" || name == "answer" || name == "codex_thread_id" ||
               name == "codex_turn_id") {
      base::Result<std::string> value = decodeText(raw);
      if (!value.ok()) return ErrPendingControl;
      std::string& field = name == "record_type" ? r.RecordType
                           : name == "answer"    ? r.Answer
                           : name == "codex_thread_id" ? r.Thread
                                                       : r.Turn;
      field = std::move(value).value();
    } else if (name == "artifacts") {
      if (raw != "[]" && !(raw.starts_with('[') && compactJSON(raw) == "[]")) {
        return ErrPendingControl;
      }
      artifacts = true;
    } else if (name == "terminal_control") {
      r.Control = std::string(raw);
    } else if (name == "reply_to_trigger") {
      if (raw != "true" && raw != "false") return ErrPendingControl;
      r.Reply = raw == "true";
    } else {
      return ErrPendingControl;
    }
  }
  if (r.RecordType != kModelResult || !artifacts) return ErrPendingControl;
  if (r.Control == "null") return r;
  std::optional<std::string> control = AdmittedControl(r.Control);
  if (!control || !r.Answer.empty() || r.Reply) return ErrPendingControl;
  r.Control = std::move(*control);
  return r;
}

base::Result<MessageEnvelope> storedContextMessage(std::string_view account, std::string_view chat,
                                                   const Row& row) {
  if (row.size() != 7) return ErrConversationEvent;
  auto text = [&](size_t i) { return std::get_if<std::string>(&row[i]); };
  auto optional = [&](size_t i, std::optional<std::string>* out) {
    if (sqlcipher::IsNull(row[i])) return true;
    if (text(i) == nullptr) return false;
    *out = *text(i);
    return true;
  };
  MessageEnvelope m;
  m.AccountID = std::string(account);
  m.ChatID = std::string(chat);
  if (text(0) == nullptr || text(1) == nullptr) return ErrConversationEvent;
  m.TransportID = *text(0);
  m.SenderID = *text(1);
  if (!optional(2, &m.SenderDisplay) || !optional(4, &m.Text) ||
      !optional(5, &m.ReplyToTransportID)) {
    return ErrConversationEvent;
  }
  base::Result<std::optional<base::Time>> at = notificationStoredTime(row[3]);
  if (!at.ok() || !at->has_value()) return ErrConversationEvent;
  m.Timestamp = **at;
  const int64_t* from_me = std::get_if<int64_t>(&row[6]);
  if (from_me == nullptr || (*from_me != 0 && *from_me != 1)) return ErrConversationEvent;
  m.FromMe = *from_me == 1;
  return m;
}

base::Result<std::optional<MessageEnvelope>> sourceDurableMessageOn(Session& session,
                                                                    std::string_view account,
                                                                    std::string_view chat,
                                                                    std::string_view transport_id) {
  static const std::string kSQL = [] {
    std::string sql = conversationSQL("message_in_conversation", "SELECT");
    sql.replace(sql.find("{eligibility}"), 13, "");
    return sql;
  }();
  const std::string a(account);
  const std::string c(chat);
  const std::string t(transport_id);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {a, c, a, c, t, t}, Limits{1, 7, 2097152}));
  if (rows.empty()) return std::optional<MessageEnvelope>();
  QUORVEL_ASSIGN_OR_RETURN(MessageEnvelope m, storedContextMessage(account, chat, rows[0]));
  return std::optional<MessageEnvelope>(std::move(m));
}

}  // namespace quorvel::corestore
