#include "control/operator/local_chat_decode.h"

#include "base/json_reader.h"
#include "base/sha256.h"
#include "base/text.h"
#include "control/operator/auth.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;
using base::Status;
namespace json = base::json;

const base::Sentinel ErrLocalChatConflict(
    "local conversation identity conflicts with committed state");

namespace {

std::string_view TrimJSONSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The text of a raw JSON string value; nullopt for any other value.
std::optional<std::string> RawString(std::string_view raw) {
  raw = TrimJSONSpace(raw);
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  return json::Unescape(raw.substr(1, raw.size() - 2));
}

bool RawNull(const LocalMembers& members, std::string_view name) {
  auto it = members.find(name);
  return it == members.end() || TrimJSONSpace(it->second) == "null";
}

}  // namespace

Result<LocalMembers> localObject(std::string_view raw,
                                 std::initializer_list<std::string_view> known) {
  if (raw.empty() || raw.size() > kLocalBodyMax || !corestore::sourceJSONValid(raw)) {
    return Error(ErrLocalChatInput);
  }
  json::Reader reader(raw);
  if (reader.Next() != json::Token::kBeginObject) return Error(ErrLocalChatInput);
  LocalMembers members;
  for (;;) {
    json::Token t = reader.Next();
    if (t == json::Token::kEndObject) break;
    if (t != json::Token::kKey) return Error(ErrLocalChatInput);
    std::string key = json::Unescape(reader.text());
    std::string_view value;
    if (!reader.SkipValue(reader.Next(), &value)) return Error(ErrLocalChatInput);
    bool wanted = false;
    for (std::string_view k : known) wanted = wanted || k == key;
    if (!wanted) continue;
    if (!members.emplace(std::move(key), std::string(value)).second) {
      return Error(ErrLocalChatInput);
    }
  }
  if (reader.Next() != json::Token::kEnd) return Error(ErrLocalChatInput);
  return members;
}

Status localRequiredString(const LocalMembers& members, std::string_view name,
                           std::string* destination) {
  auto it = members.find(name);
  if (it == members.end()) return Error(ErrLocalChatInput);
  auto text = RawString(it->second);
  if (!text) return Error(ErrLocalChatInput);
  *destination = std::move(*text);
  return Status();
}

Status localOptionalID(const LocalMembers& members, std::string_view name,
                       std::optional<std::string>* destination) {
  destination->reset();
  if (RawNull(members, name)) return Status();
  auto text = RawString(members.find(name)->second);
  if (!text) return Error(ErrLocalChatInput);
  auto id = corestore::normalizedUUID(*text);
  if (!id) return Error(ErrLocalChatInput);
  *destination = std::move(*id);
  return Status();
}

Result<LocalChatRequest> decodeLocalChat(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(
      LocalMembers m,
      localObject(raw, {"agent_id", "session_id", "text", "context_session_id", "correlation_id",
                        "input_disposition", "target_run_id", "attachments"}));
  LocalChatRequest r;
  QUORVEL_RETURN_IF_ERROR(localRequiredString(m, "agent_id", &r.AgentID));
  QUORVEL_RETURN_IF_ERROR(localRequiredString(m, "session_id", &r.SessionID));
  QUORVEL_RETURN_IF_ERROR(localRequiredString(m, "text", &r.Text));
  QUORVEL_RETURN_IF_ERROR(localOptionalID(m, "context_session_id", &r.ContextSessionID));
  QUORVEL_RETURN_IF_ERROR(localOptionalID(m, "correlation_id", &r.CorrelationID));
  QUORVEL_RETURN_IF_ERROR(localOptionalID(m, "target_run_id", &r.TargetRunID));
  if (!RawNull(m, "input_disposition")) {
    auto d = RawString(m.find("input_disposition")->second);
    if (!d || (*d != "queue" && *d != "separate" && *d != "append" && *d != "correct" &&
               *d != "interrupt")) {
      return Error(ErrLocalChatInput);
    }
    r.InputDisposition = std::move(*d);
  }
  if (auto it = m.find("attachments"); it != m.end()) {
    // Unlike the other optional members, "attachments": null is refused.
    json::Reader reader(it->second);
    if (reader.Next() != json::Token::kBeginArray) return Error(ErrLocalChatInput);
    for (;;) {
      json::Token t = reader.Next();
      if (t == json::Token::kEndArray) break;
      std::string_view element;
      if (!reader.SkipValue(t, &element)) return Error(ErrLocalChatInput);
      QUORVEL_ASSIGN_OR_RETURN(LocalMembers a,
                               localObject(element, {"file_name", "mime_type", "data_base64"}));
      LocalChatAttachment attachment;
      QUORVEL_RETURN_IF_ERROR(localRequiredString(a, "file_name", &attachment.FileName));
      QUORVEL_RETURN_IF_ERROR(localRequiredString(a, "mime_type", &attachment.MIMEType));
      QUORVEL_RETURN_IF_ERROR(localRequiredString(a, "data_base64", &attachment.DataBase64));
      r.Attachments.push_back(std::move(attachment));
    }
  }
  return r;
}

Result<std::string> canonicalLocal(std::string_view json) {
  auto canonical = corestore::CanonicalStoredJSON(json);
  if (!canonical) return Error(ErrLocalChatInput);
  return std::move(*canonical);
}

Result<std::string> canonicalLocalRequest(std::string_view json) {
  auto canonical = corestore::CanonicalJSONDocument(json, kLocalBodyMax);
  if (!canonical) return Error(ErrLocalChatInput);
  return std::move(*canonical);
}

std::string localSHA(std::string_view text) { return base::Sha256Hex(text); }

bool localCommandSyntax(std::string_view text) {
  // The first word: skip leading white space, then read up to the next white space.
  size_t pos = 0, start = 0, end = text.size();
  bool in_word = false;
  while (pos < text.size()) {
    size_t at = pos;
    bool space = base::IsUnicodeSpace(base::NextCodePoint(text, &pos));
    if (!in_word && !space) {
      in_word = true;
      start = at;
    } else if (in_word && space) {
      end = at;
      break;
    }
  }
  if (!in_word) return false;
  std::string_view word = text.substr(start, end - start);
  if (word.size() < 2 || word.front() != '/') return false;
  std::string_view rest = word.substr(1);
  size_t at = rest.find('@');
  if (at == 0) return false;
  if (at == std::string_view::npos) return true;
  std::string_view bot = rest.substr(at + 1);
  if (bot.empty()) return false;
  for (char c : bot) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quorvel::operator_
