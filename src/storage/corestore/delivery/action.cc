#include "storage/corestore/delivery/action.h"

#include <charconv>
#include <map>
#include <vector>

#include "base/json_reader.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

using base::json::Reader;
using base::json::Token;

namespace {

const std::map<std::string, bool, std::less<>>& ActionNames() {
  static const std::map<std::string, bool, std::less<>> kNames = [] {
    std::map<std::string, bool, std::less<>> names;
    for (const char* n : {"text",
                          "quoted_text",
                          "quoted_participant",
                          "reply_to",
                          "reply_to_sender",
                          "mentions",
                          "path",
                          "media_type",
                          "caption",
                          "artifact_digest",
                          "sticker",
                          "generated",
                          "voice",
                          "duration_seconds",
                          "pack_id",
                          "name",
                          "description",
                          "paths",
                          "artifact_digests",
                          "message_id",
                          "reaction",
                          "sender",
                          "question",
                          "options",
                          "selectable",
                          "approval_id",
                          "binding",
                          "poll_id"}) {
      names[n] = false;
    }
    names["kind"] = true;
    return names;
  }();
  return kNames;
}

// Reads the members of one object by the value rules of actions; every method answers
// false on a fault and writes the decoded value into the output map.
class Members {
 public:
  Members(const MemberMap& raw, OwnedValue::Map* out) : raw_(raw), out_(out) {}

  const std::string* Raw(std::string_view name) const {
    auto it = raw_.find(name);
    return it == raw_.end() ? nullptr : &it->second;
  }
  static bool IsNull(const std::string* raw) { return raw != nullptr && *raw == "null"; }

  // Present and a JSON string.
  bool RequiredText(const char* name, std::string* value = nullptr) {
    const std::string* raw = Raw(name);
    if (raw == nullptr) return false;
    base::Result<std::string> text = decodeText(*raw);
    if (!text.ok()) return false;
    if (value != nullptr) *value = *text;
    out_->emplace_back(name, std::move(text).value());
    return true;
  }
  // Absent or null gives null; otherwise a JSON string.
  bool OptionalText(const char* name, std::optional<std::string>* value = nullptr,
                    bool write_null = true) {
    const std::string* raw = Raw(name);
    if (raw == nullptr || IsNull(raw)) {
      if (write_null) out_->emplace_back(name, OwnedValue());
      return true;
    }
    base::Result<std::string> text = decodeText(*raw);
    if (!text.ok()) return false;
    if (value != nullptr) *value = *text;
    out_->emplace_back(name, std::move(text).value());
    return true;
  }
  // An array of JSON strings; absent gives [] unless required; null refuses.
  bool Texts(const char* name, bool required) {
    const std::string* raw = Raw(name);
    OwnedValue::List list;
    if (raw == nullptr) {
      if (required) return false;
    } else {
      Reader r(*raw);
      if (r.Next() != Token::kBeginArray) return false;
      for (Token t = r.Next(); t != Token::kEndArray; t = r.Next()) {
        if (t != Token::kString) return false;
        list.emplace_back(base::json::Unescape(r.text()));
      }
      if (r.Next() != Token::kEnd) return false;
    }
    out_->emplace_back(name, std::move(list));
    return true;
  }
  // Absent gives false; null refuses.
  bool Flag(const char* name, bool* value) {
    const std::string* raw = Raw(name);
    *value = false;
    if (raw != nullptr) {
      if (*raw != "true" && *raw != "false") return false;
      *value = *raw == "true";
    }
    out_->emplace_back(name, *value);
    return true;
  }
  // A JSON integer 0..`max`; absent (or null when `optional`) writes nothing.
  bool Integer(const char* name, uint64_t max, bool optional) {
    const std::string* raw = Raw(name);
    if (raw == nullptr || (optional && IsNull(raw))) return optional;
    if (raw->empty() || raw->find_first_not_of("0123456789") != std::string::npos) return false;
    uint64_t v = 0;
    auto r = std::from_chars(raw->data(), raw->data() + raw->size(), v);
    if (r.ec != std::errc() || r.ptr != raw->data() + raw->size() || v > max) return false;
    out_->emplace_back(name, v);
    return true;
  }
  void Put(const char* name, OwnedValue value) { out_->emplace_back(name, std::move(value)); }

 private:
  const MemberMap& raw_;
  OwnedValue::Map* out_;
};

// The binding of an approval prompt, always with all six members.
bool DecodeBinding(std::string_view raw, OwnedValue* out) {
  base::Result<MemberMap> fields = sourceFields(raw, {{"owner_id", true},
                                                      {"origin_account_id", false},
                                                      {"origin_chat_id", false},
                                                      {"origin_label", false},
                                                      {"result_account_id", false},
                                                      {"result_chat_id", false}});
  if (!fields.ok()) return false;
  OwnedValue::Map binding;
  Members m(*fields, &binding);
  if (!m.RequiredText("owner_id")) return false;
  for (const char* name : {"origin_account_id", "origin_chat_id", "origin_label",
                           "result_account_id", "result_chat_id"}) {
    if (!m.OptionalText(name)) return false;
  }
  *out = OwnedValue(std::move(binding));
  return true;
}

// Decodes the members of `kind` into `out` and forms the identities; false on a fault.
bool DecodeKind(const std::string& kind, const MemberMap& raw, OwnedValue::Map* out,
                DecodedDeliveryAction* action) {
  Members m(raw, out);
  std::string a, b;
  std::optional<std::string> c;
  if (kind == "send_text") {
    action->Effect = "send_text";
    return m.RequiredText("text") && m.OptionalText("reply_to") &&
           m.OptionalText("reply_to_sender") && m.Texts("mentions", false);
  }
  if (kind == "react") {
    if (!m.RequiredText("message_id", &a) || !m.RequiredText("reaction", &b) ||
        !m.OptionalText("sender", &c)) {
      return false;
    }
    action->Effect = "react:" + a + ":" + b + ":" + c.value_or("");
    action->SupersessionKey = "react:" + a + ":" + c.value_or("");
    return true;
  }
  if (kind == "revoke") {
    if (!m.RequiredText("message_id", &a)) return false;
    action->Effect = "revoke:" + a;
    return true;
  }
  if (kind == "edit_text") {
    if (!m.RequiredText("message_id", &a) || !m.RequiredText("text")) return false;
    action->Effect = "edit:" + a;
    action->SupersessionKey = action->Effect;
    return true;
  }
  if (kind == "vote_poll") {
    if (!m.RequiredText("poll_id", &a) || !m.Texts("options", true)) return false;
    action->Effect = "vote_poll:" + a;
    return true;
  }
  if (kind == "create_poll") {
    action->Effect = "create_poll";
    return m.RequiredText("question") && m.Texts("options", true) &&
           m.Integer("selectable", 255, false);
  }
  if (kind == "send_file") {
    bool sticker = false, generated = false, voice = false;
    if (!m.RequiredText("path", &a) || !m.OptionalText("media_type") ||
        !m.OptionalText("caption") || !m.OptionalText("artifact_digest", &c) ||
        !m.Flag("sticker", &sticker) || !m.Flag("generated", &generated) ||
        !m.Flag("voice", &voice) || !m.Integer("duration_seconds", 4294967295u, true)) {
      return false;
    }
    action->Effect = "send_file:" + c.value_or(a) + ":" + (sticker ? "1" : "0") + ":" +
                     (voice ? "1" : "0") + ":true";
    return true;
  }
  if (kind == "send_document") {
    if (!m.RequiredText("path") || !m.RequiredText("media_type") ||
        !m.RequiredText("artifact_digest", &a) || !m.OptionalText("caption")) {
      return false;
    }
    action->Effect = "send_document:" + a;
    return true;
  }
  if (kind == "cleanup_prompt") {
    if (!m.RequiredText("message_id", &a) || !m.RequiredText("text") ||
        !m.RequiredText("reaction")) {
      return false;
    }
    action->Effect = "cleanup_prompt:" + a;
    return true;
  }
  if (kind == "approval_prompt") {
    if (!m.RequiredText("text")) return false;
    const std::string* id_raw = m.Raw("approval_id");
    if (id_raw == nullptr) return false;
    base::Result<std::string> id_text = decodeText(*id_raw);
    if (!id_text.ok()) return false;
    std::optional<std::string> id = normalizedUUID(*id_text);
    if (!id) return false;
    m.Put("approval_id", *id);
    const std::string* binding = m.Raw("binding");
    if (binding != nullptr && !Members::IsNull(binding)) {
      OwnedValue decoded;
      if (!DecodeBinding(*binding, &decoded)) return false;
      m.Put("binding", std::move(decoded));
    }
    action->Effect = "approval_prompt:" + *id;
    action->ApprovalID = *id;
    return true;
  }
  if (kind == "quote_diagnostic") {
    if (!m.RequiredText("text")) return false;
    if (const std::string* quoted = m.Raw("quoted_text")) {
      base::Result<std::string> text = decodeText(*quoted);
      if (!text.ok()) return false;
      if (!text->empty()) m.Put("quoted_text", std::move(text).value());
    }
    action->Effect = "quote_diagnostic";
    return m.OptionalText("quoted_participant", nullptr, false);
  }
  if (kind == "send_sticker_pack") {
    if (!m.RequiredText("pack_id", &a) || !m.RequiredText("name") ||
        !m.OptionalText("description") || !m.Texts("paths", true) ||
        !m.Texts("artifact_digests", true)) {
      return false;
    }
    action->Effect = "send_sticker_pack:" + a;
    return true;
  }
  return false;
}

}  // namespace

base::Result<DecodedDeliveryAction> decodeDeliveryAction(std::string_view raw) {
  base::Result<MemberMap> members = sourceFields(raw, ActionNames());
  if (!members.ok()) return ErrData;
  base::Result<std::string> kind = decodeText(members->at("kind"));
  if (!kind.ok()) return ErrData;
  DecodedDeliveryAction action;
  action.Kind = *kind;
  OwnedValue::Map out;
  out.emplace_back("kind", *kind);
  if (!DecodeKind(*kind, *members, &out, &action)) return ErrData;
  std::optional<std::string> written = encodeOwnedValue(OwnedValue(std::move(out)));
  if (!written) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(action.JSON, sourceStructJSON(*written));
  return action;
}

base::Result<std::string> NormalizeDeliveryAction(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(DecodedDeliveryAction action, decodeDeliveryAction(raw));
  return std::move(action.JSON);
}

}  // namespace quorvel::corestore
