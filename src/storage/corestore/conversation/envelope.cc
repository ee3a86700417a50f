#include "storage/corestore/conversation/envelope.h"

#include <charconv>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using base::json::Value;

// Counts the attachments of one tree while it is written.
struct NodeBudget {
  size_t visited = 0;
  bool Enter(int depth) { return depth < kMediaDepthLimit && ++visited <= kMediaNodeLimit; }
};

bool AppendOptional(const std::optional<std::string>& text, std::string* out) {
  if (!text) {
    out->append("null");
    return true;
  }
  return sourceString(*text, out);
}

bool WriteAttachment(const MediaAttachment& a, int depth, NodeBudget* budget, std::string* out) {
  if (!budget->Enter(depth)) return false;
  out->append("{\"kind\":");
  if (!sourceString(a.Kind, out)) return false;
  out->append(",\"mime_type\":");
  if (!AppendOptional(a.MIMEType, out)) return false;
  out->append(",\"locator\":");
  if (!AppendOptional(a.Locator, out)) return false;
  out->append(",\"file_name\":");
  if (!AppendOptional(a.FileName, out)) return false;
  out->append(",\"byte_len\":");
  out->append(a.ByteLen ? std::to_string(*a.ByteLen) : std::string("null"));
  out->append(",\"related\":[");
  for (size_t i = 0; i < a.Related.size(); ++i) {
    if (i > 0) out->push_back(',');
    if (!WriteAttachment(a.Related[i], depth + 1, budget, out)) return false;
  }
  out->append("]}");
  return true;
}

std::optional<OwnedValue> AttachmentValue(const MediaAttachment& a, int depth,
                                          NodeBudget* budget) {
  if (!budget->Enter(depth)) return std::nullopt;
  auto optional = [](const std::optional<std::string>& t) {
    return t ? OwnedValue(*t) : OwnedValue();
  };
  OwnedValue::List related;
  related.reserve(a.Related.size());
  for (const MediaAttachment& r : a.Related) {
    std::optional<OwnedValue> v = AttachmentValue(r, depth + 1, budget);
    if (!v) return std::nullopt;
    related.push_back(std::move(*v));
  }
  return OwnedValue(OwnedValue::Map{
      {"kind", OwnedValue(a.Kind)},
      {"mime_type", optional(a.MIMEType)},
      {"locator", optional(a.Locator)},
      {"file_name", optional(a.FileName)},
      {"byte_len", a.ByteLen ? OwnedValue(*a.ByteLen) : OwnedValue()},
      {"related", OwnedValue(std::move(related))},
  });
}

bool ValidOptional(const std::optional<std::string>& text) {
  return !text || base::json::ValidUTF8(*text);
}

// ---- reading back ----

bool ReadText(const Value& v, std::string* out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  *out = v.text;
  return true;
}

bool ReadOptionalText(const Value& v, std::optional<std::string>* out) {
  if (v.is_null()) {
    out->reset();
    return true;
  }
  if (!v.is_string()) return false;
  *out = v.text;
  return true;
}

bool ReadBool(const Value& v, bool* out) {
  if (v.is_null()) return true;
  if (v.kind != Value::Kind::kBool) return false;
  *out = v.boolean;
  return true;
}

bool ReadAttachment(const Value& v, int depth, NodeBudget* budget, MediaAttachment* out) {
  if (!v.is_object() || !budget->Enter(depth)) return false;
  for (const auto& [key, member] : v.members) {
    bool ok = true;
    if (key == "kind") {
      ok = ReadText(member, &out->Kind);
    } else if (key == "mime_type") {
      ok = ReadOptionalText(member, &out->MIMEType);
    } else if (key == "locator") {
      ok = ReadOptionalText(member, &out->Locator);
    } else if (key == "file_name") {
      ok = ReadOptionalText(member, &out->FileName);
    } else if (key == "byte_len") {
      if (member.is_null()) {
        out->ByteLen.reset();
      } else {
        uint64_t n = 0;
        const std::string& lit = member.text;
        auto r = std::from_chars(lit.data(), lit.data() + lit.size(), n);
        ok = member.kind == Value::Kind::kNumber && r.ec == std::errc() &&
             r.ptr == lit.data() + lit.size();
        out->ByteLen = n;
      }
    } else if (key == "related") {
      out->Related.clear();
      if (member.is_null()) continue;
      if (!member.is_array()) return false;
      out->Related.resize(member.items.size());
      for (size_t i = 0; i < member.items.size(); ++i) {
        if (!ReadAttachment(member.items[i], depth + 1, budget, &out->Related[i])) return false;
      }
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> MediaAttachment::SourceJSON() const {
  NodeBudget budget;
  std::string out;
  if (!WriteAttachment(*this, 0, &budget, &out)) return std::nullopt;
  return out;
}

std::optional<OwnedValue> sourceValue(const MediaAttachment* attachment) {
  if (attachment == nullptr) return OwnedValue();
  NodeBudget budget;
  return AttachmentValue(*attachment, 0, &budget);
}

bool MessageEnvelope::valid() const {
  if (ChatKind != "direct" && ChatKind != "group") return false;
  if (!validStoreTime(Timestamp)) return false;
  for (const std::string* text : {&AccountID, &TransportID, &ChatID, &SenderID}) {
    if (!base::json::ValidUTF8(*text)) return false;
  }
  return ValidOptional(ChatTitle) && ValidOptional(SenderDisplay) && ValidOptional(Text) &&
         ValidOptional(ReplyToTransportID);
}

base::Result<std::string> MessageEnvelope::SourceTypedJSON() const {
  if (!valid()) return ErrData;
  std::string out = "{\"account_id\":";
  bool ok = sourceString(AccountID, &out);
  out.append(",\"transport_id\":");
  ok = ok && sourceString(TransportID, &out);
  out.append(",\"chat_id\":");
  ok = ok && sourceString(ChatID, &out);
  out.append(",\"chat_kind\":");
  ok = ok && sourceString(ChatKind, &out);
  out.append(",\"chat_title\":");
  ok = ok && AppendOptional(ChatTitle, &out);
  out.append(",\"sender_id\":");
  ok = ok && sourceString(SenderID, &out);
  out.append(",\"sender_display\":");
  ok = ok && AppendOptional(SenderDisplay, &out);
  out.append(",\"timestamp\":");
  ok = ok && sourceString(conversationTime(Timestamp), &out);
  out.append(",\"text\":");
  ok = ok && AppendOptional(Text, &out);
  out.append(",\"media\":");
  if (Media) {
    std::optional<std::string> media = Media->SourceJSON();
    if (!media) return ErrData;
    out.append(*media);
  } else {
    out.append("null");
  }
  out.append(",\"reply_to_kelm\":");
  out.append(ReplyToKelm ? "true" : "false");
  out.append(",\"reply_to_transport_id\":");
  ok = ok && AppendOptional(ReplyToTransportID, &out);
  out.append(",\"mentioned_kelm\":");
  out.append(MentionedKelm ? "true" : "false");
  out.append(",\"from_me\":");
  out.append(FromMe ? "true" : "false");
  out.push_back('}');
  if (!ok) return ErrData;
  return sourceStructJSON(out);
}

base::Result<std::string> MessageEnvelope::SourceValueJSON() const {
  QUORVEL_ASSIGN_OR_RETURN(std::string typed, SourceTypedJSON());
  std::optional<std::string> canonical = CanonicalStoredJSON(typed);
  if (!canonical) return ErrData;
  return std::move(*canonical);
}

base::Result<MessageEnvelope> DecodeMessageEnvelope(std::string_view json) {
  base::Result<Value> parsed = base::json::Parse(json);
  if (!parsed.ok() || !parsed->is_object()) return ErrData;
  MessageEnvelope m;
  for (const auto& [key, v] : parsed->members) {
    bool ok = true;
    if (key == "account_id") {
      ok = ReadText(v, &m.AccountID);
    } else if (key == "transport_id") {
      ok = ReadText(v, &m.TransportID);
    } else if (key == "chat_id") {
      ok = ReadText(v, &m.ChatID);
    } else if (key == "chat_kind") {
      ok = ReadText(v, &m.ChatKind);
    } else if (key == "chat_title") {
      ok = ReadOptionalText(v, &m.ChatTitle);
    } else if (key == "sender_id") {
      ok = ReadText(v, &m.SenderID);
    } else if (key == "sender_display") {
      ok = ReadOptionalText(v, &m.SenderDisplay);
    } else if (key == "timestamp") {
      if (v.is_null()) continue;
      std::optional<base::Time> t = v.is_string() ? parseStoredTime(v.text) : std::nullopt;
      ok = t.has_value();
      if (t) m.Timestamp = *t;
    } else if (key == "text") {
      ok = ReadOptionalText(v, &m.Text);
    } else if (key == "media") {
      m.Media.reset();
      if (!v.is_null()) {
        NodeBudget budget;
        m.Media.emplace();
        ok = ReadAttachment(v, 0, &budget, &*m.Media);
      }
    } else if (key == "reply_to_kelm") {
      ok = ReadBool(v, &m.ReplyToKelm);
    } else if (key == "reply_to_transport_id") {
      ok = ReadOptionalText(v, &m.ReplyToTransportID);
    } else if (key == "mentioned_kelm") {
      ok = ReadBool(v, &m.MentionedKelm);
    } else if (key == "from_me") {
      ok = ReadBool(v, &m.FromMe);
    }
    if (!ok) return ErrData;
  }
  return m;
}

}  // namespace quorvel::corestore
