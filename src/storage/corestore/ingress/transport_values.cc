#include "storage/corestore/ingress/transport_values.h"

#include <charconv>

#include "base/json_reader.h"
#include "base/text.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore::ingress {

using base::json::Reader;
using base::json::Token;

bool isNull(std::string_view raw) { return base::TrimSpace(raw) == "null"; }

base::Result<std::string> text(std::string_view raw) {
  base::Result<std::string> decoded = decodeText(base::TrimSpace(raw));
  if (!decoded.ok()) return ErrConversationEvent;
  return std::move(decoded).value();
}

base::Result<std::optional<std::string>> optionalText(std::string_view raw) {
  if (isNull(raw)) return std::optional<std::string>();
  QUORVEL_ASSIGN_OR_RETURN(std::string t, text(raw));
  return std::optional<std::string>(std::move(t));
}

base::Result<bool> boolean(std::string_view raw) {
  std::string_view v = base::TrimSpace(raw);
  if (v == "true") return true;
  if (v == "false") return false;
  return ErrConversationEvent;
}

namespace {

template <typename T>
base::Result<T> Integer(std::string_view raw) {
  std::string_view v = base::TrimSpace(raw);
  Reader r(v);
  if (r.Next() != Token::kNumber || r.Next() != Token::kEnd) return ErrConversationEvent;
  T out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return ErrConversationEvent;
  return out;
}

}  // namespace

base::Result<int64_t> signed64(std::string_view raw) { return Integer<int64_t>(raw); }
base::Result<uint64_t> unsigned64(std::string_view raw) { return Integer<uint64_t>(raw); }

base::Result<base::Time> time(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(std::string t, text(raw));
  std::optional<base::Time> parsed = parseStoredTime(t);
  if (!parsed) return ErrConversationEvent;
  return *parsed;
}

base::Result<std::vector<std::string_view>> items(std::string_view raw) {
  Reader r(raw);
  if (r.Next() != Token::kBeginArray) return ErrConversationEvent;
  std::vector<std::string_view> out;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndArray) break;
    std::string_view item;
    if (t == Token::kError || !r.SkipValue(t, &item)) return ErrConversationEvent;
    out.push_back(item);
  }
  if (r.Next() != Token::kEnd) return ErrConversationEvent;
  return out;
}

namespace {

base::Result<bool> Flag(const MemberMap& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end()) return false;
  return boolean(it->second);
}

}  // namespace

base::Result<storedSender> sender(std::string_view raw) {
  auto fields = transportFields(
      raw, {{"sender_id", true}, {"display_name", false}, {"is_owner", false}, {"is_agent", false}},
      "display_name", false);
  if (!fields.ok()) return ErrConversationEvent;
  storedSender out;
  QUORVEL_ASSIGN_OR_RETURN(out.SenderID, text(fields->at("sender_id")));
  if (auto it = fields->find("display_name"); it != fields->end()) {
    QUORVEL_ASSIGN_OR_RETURN(out.DisplayName, optionalText(it->second));
  }
  QUORVEL_ASSIGN_OR_RETURN(out.Owner, Flag(*fields, "is_owner"));
  QUORVEL_ASSIGN_OR_RETURN(out.Agent, Flag(*fields, "is_agent"));
  return out;
}

base::Result<storedActivation> activation(std::string_view raw) {
  auto fields = transportFields(raw,
                                {{"direct_message", false},
                                 {"mentioned_agent", false},
                                 {"command_only", false},
                                 {"activated", false}},
                                "", false);
  if (!fields.ok()) return ErrConversationEvent;
  storedActivation out;
  QUORVEL_ASSIGN_OR_RETURN(out.Direct, Flag(*fields, "direct_message"));
  QUORVEL_ASSIGN_OR_RETURN(out.Mentioned, Flag(*fields, "mentioned_agent"));
  QUORVEL_ASSIGN_OR_RETURN(out.Command, Flag(*fields, "command_only"));
  QUORVEL_ASSIGN_OR_RETURN(out.Activated, Flag(*fields, "activated"));
  return out;
}

base::Result<bool> existsOn(sqlcipher::Session& session, const std::string& sql,
                            const std::vector<sqlcipher::Value>& args) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<sqlcipher::Row> rows,
                           session.Query(sql, args, sqlcipher::Limits{1, 1, 1048576}));
  const int64_t* v = rows.size() == 1 ? std::get_if<int64_t>(&rows[0][0]) : nullptr;
  return v != nullptr && *v == 1;
}

base::Error asConversationEvent(base::Error error) {
  if (error.Is(ErrConversationEvent) || error.Is(ErrPendingControl)) return error;
  return base::Error::Opaque(ErrConversationEvent.text(), {ErrConversationEvent, std::move(error)});
}

}  // namespace quorvel::corestore::ingress
