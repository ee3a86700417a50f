#include <cstdio>

#include "base/json_writer.h"
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/bootstrap.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr int64_t kPartsPage = 4;
constexpr size_t kDescribedParts = 4;
constexpr std::string_view kLegacyProjection =
    "Only a legacy message projection is retained; original completeness is unknown.";
constexpr std::string_view kCaptionPreview =
    "An older native adapter may have retained only a 512-character caption preview; original "
    "completeness is unknown until exact provider recovery.";
constexpr std::string_view kLegacyQuote =
    "Only a legacy provider-recovered quote preview is retained; original completeness is "
    "unknown.";

// The text of `ErrMessageTextInput` with a detail; still that error.
base::Error TextInput(std::string_view detail) {
  return base::Error::Opaque(std::string(ErrMessageTextInput.text()) + ": " + std::string(detail),
                             {ErrMessageTextInput});
}

bool Continuation(std::string_view text, uint64_t at) {
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// The first `count` code points of `text`.
std::string CodePoints(std::string_view text, size_t count) {
  size_t pos = 0;
  for (size_t n = 0; n < count && pos < text.size(); ++n) base::NextCodePoint(text, &pos);
  return std::string(text.substr(0, pos));
}

// A member of a normal document as text; empty when absent or not a string.
std::string Member(std::string_view document, std::string_view name) {
  const auto members = dtoMap(document);
  auto it = members.find(name);
  return it == members.end() ? std::string() : dtoText(it->second);
}

// The media record of a quoted envelope in its normal text, related records nested.
base::Result<std::string> QuoteMedia(std::string_view raw, int depth) {
  if (depth >= 128) return ErrData;
  base::Result<std::string> own = dtoObject(
      raw, "kind:s mime_type:~s locator:~s file_name:~s byte_len:~u64", /*ignore_unknown=*/true);
  auto members = rawObjectMembers(raw);
  if (!own.ok() || !members) return ErrData;
  std::optional<std::string_view> related;
  for (const auto& [name, value] : *members) {
    if (name != "related") continue;
    if (related) return ErrData;
    related = value;
  }
  std::string out = own->substr(0, own->size() - 1) + ",\"related\":[";
  if (related && *related != "null") {
    if (!related->starts_with('[')) return ErrData;
    const std::vector<std::string> items = dtoItems(*related);
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out.push_back(',');
      QUORVEL_ASSIGN_OR_RETURN(std::string item, QuoteMedia(items[i], depth + 1));
      out += item;
    }
  }
  out += "]}";
  return out;
}

constexpr std::string_view kQuoteFields =
    "account_id:s transport_id:s chat_id:s chat_kind:s chat_title:~s sender_id:s "
    "sender_display:~s timestamp:time text:~s media:~value reply_to_kelm:b=false "
    "reply_to_transport_id:~s mentioned_kelm:b=false from_me:b=false";

// The quoted envelope in its normal text, fields in the table's order.
base::Result<std::string> historyQuoteEnvelope(std::string_view raw) {
  base::Result<std::string> normal = dtoObject(raw, kQuoteFields, /*ignore_unknown=*/true);
  if (!normal.ok()) return ErrData;
  const std::string kind = Member(*normal, "chat_kind");
  if (kind != "direct" && kind != "group") return ErrData;
  auto members = rawObjectMembers(*normal);
  auto given = rawObjectMembers(raw);
  if (!members || !given) return ErrData;
  std::string out = "{";
  for (const auto& [name, value] : *members) {
    if (out.size() > 1) out.push_back(',');
    base::json::AppendQuoted(&out, name);
    out.push_back(':');
    if (name != "media" || value == "null") {
      out.append(value);
      continue;
    }
    std::string_view media;
    for (const auto& [key, original] : *given) {
      if (key == "media") media = original;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::string normal_media, QuoteMedia(media, 0));
    out.append(normal_media);
  }
  out.push_back('}');
  return out;
}

}  // namespace

// ---- pages ----

base::Status validateMessageTextPage(const std::optional<std::string>& revision, uint64_t offset,
                                     uint64_t max_bytes) {
  if (max_bytes < kMinMessageTextPageBytes || max_bytes > MaxMessageTextPageBytes) {
    return TextInput("message text page must contain 4..=16384 bytes");
  }
  if (offset > 0 && !revision) {
    return TextInput("message text continuation requires the first page's revision");
  }
  return base::Status();
}

MessageTextPage textPage(std::string id, std::string revision, std::string text,
                         std::vector<std::string> limitations) {
  MessageTextPage page;
  page.MessageID = std::move(id);
  page.Revision = std::move(revision);
  page.TotalBytes = text.size();
  page.Text = std::move(text);
  page.RetainedComplete = limitations.empty();
  page.Limitations = std::move(limitations);
  return page;
}

base::Result<MessageTextPage> MessageTextPage::bounded(const std::optional<std::string>& revision,
                                                       uint64_t offset, uint64_t max_bytes) const {
  QUORVEL_RETURN_IF_ERROR(validateMessageTextPage(revision, offset, max_bytes));
  if (revision && *revision != Revision) {
    return TextInput("message text revision changed; restart at offset 0 instead of mixing "
                     "revisions");
  }
  if (offset > Text.size() || Continuation(Text, offset)) {
    return TextInput("message text offset must be an in-range UTF-8 boundary");
  }
  uint64_t end = std::min<uint64_t>(offset + max_bytes, Text.size());
  while (Continuation(Text, end)) --end;
  MessageTextPage page = *this;
  page.Text = Text.substr(offset, end - offset);
  page.Offset = offset;
  page.NextOffset = end < TotalBytes ? std::optional<uint64_t>(end) : std::nullopt;
  return page;
}

std::string MessageTextPage::JSON() const {
  base::json::Writer w;
  w.BeginObject().Key("message_id").String(MessageID);
  if (ReplySourceMessageID) w.Key("reply_source_message_id").String(*ReplySourceMessageID);
  w.Key("revision").String(Revision).Key("text").String(Text);
  w.Key("offset").Uint(Offset).Key("total_bytes").Uint(TotalBytes).Key("next_offset");
  if (NextOffset) {
    w.Uint(*NextOffset);
  } else {
    w.Null();
  }
  w.Key("retained_complete").Bool(RetainedComplete).Key("limitations").BeginArray();
  for (const std::string& limitation : Limitations) w.String(limitation);
  w.EndArray().EndObject();
  return w.Take();
}

// ---- retained event text ----

base::Result<retainedHistoryEvent> retainedHistoryEventOn(Session& session,
                                                          std::string_view account,
                                                          std::string_view chat,
                                                          std::string_view transport_id) {
  static const std::string kEvent = conversationSQL("read_message_text", "SELECT event_id");
  static const std::string kParts =
      conversationSQL("conversation_event_version_on", "SELECT ordinal") + " LIMIT ? OFFSET ?";
  static const std::string kRow =
      conversationSQL("conversation_event_version_on", "SELECT event_id");
  retainedHistoryEvent out;
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> events,
      session.Query(kEvent, {std::string(account), std::string(chat), std::string(transport_id)},
                    Limits{2, 1, 4096}));
  if (events.size() > 1) return TextInput("message text source is ambiguous");
  if (events.empty()) return out;
  const std::string* id = std::get_if<std::string>(&events[0][0]);
  if (id == nullptr) return ErrData;
  out.Found = true;
  contextEventFacts facts;
  QUORVEL_ASSIGN_OR_RETURN(
      ChatTranscriptItem item,
      canonicalTranscriptVersionOn(session, *id, account, chat, std::nullopt, &facts));
  if (facts.Lifecycle == "revoked" || facts.Lifecycle == "deleted" ||
      facts.Lifecycle == "expired") {
    out.Terminal = true;
    return out;
  }

  std::vector<std::string> texts;
  size_t unknown = 0;
  for (int64_t offset = 0;; offset += kPartsPage) {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> page,
        session.Query(kParts,
                      {item.EventID, static_cast<int64_t>(item.Revision), kPartsPage, offset},
                      Limits{kPartsPage, 7, 5 * 1024 * 1024}));
    for (const Row& row : page) {
      const std::string* content = std::get_if<std::string>(&row[2]);
      if (content == nullptr) return ErrData;
      const auto part = dtoMap(*content);
      auto get = [&](std::string_view name) -> std::string {
        auto it = part.find(name);
        return it == part.end() ? std::string() : it->second;
      };
      const std::string kind = dtoText(get("kind"));
      if (kind == "text") {
        texts.push_back(dtoText(get("text")));
      } else if ((kind == "image" || kind == "video") && !get("caption").empty() &&
                 get("caption") != "null") {
        texts.push_back(dtoText(get("caption")));
      } else if (kind == "unknown_native") {
        if (++unknown <= kDescribedParts) {
          out.Limitations.push_back(CodePoints(dtoText(get("provider_type")), 80) + ": " +
                                    CodePoints(dtoText(get("description")), 256));
        }
      }
    }
    if (page.size() < static_cast<size_t>(kPartsPage)) break;
  }
  if (unknown > kDescribedParts) {
    out.Limitations.push_back(std::to_string(unknown - kDescribedParts) +
                              " additional unavailable content parts");
  }

  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kRow, {item.EventID}, Limits{1, 16, 128 * 1024}));
  if (rows.size() != 1) return ErrData;
  const std::string* transport = std::get_if<std::string>(&rows[0][4]);
  const std::string* extensions = std::get_if<std::string>(&rows[0][12]);
  if (extensions == nullptr) return ErrData;
  if (!texts.empty() && transport != nullptr && *transport == "whatsapp") {
    const auto facts_map = dtoMap(*extensions);
    auto family = facts_map.find("native_family");
    auto complete = facts_map.find("caption_text_complete");
    const std::string native = family == facts_map.end() ? std::string() : dtoText(family->second);
    if ((native == "image" || native == "video" || native == "document") &&
        (complete == facts_map.end() || complete->second != "true")) {
      out.Limitations.emplace_back(kCaptionPreview);
    }
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.Text.push_back('\n');
    out.Text += texts[i];
  }
  out.Revision = item.EventID + ":" + std::to_string(item.Revision) + ":" + facts.EventDigest;
  return out;
}

// ---- Store operations ----

base::Result<std::optional<MessageTextPage>> Store::ReadMessageText(
    const base::Context& ctx, std::string_view account, std::string_view chat,
    std::string_view id, const std::optional<std::string>& revision, uint64_t offset,
    uint64_t max_bytes) {
  QUORVEL_RETURN_IF_ERROR(validateMessageTextPage(revision, offset, max_bytes));
  static const std::string kMessage = conversationSQL("read_message_text", "SELECT transport_id");
  std::optional<corestore::MessageTextPage> page;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    page.reset();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kMessage, {std::string(account), std::string(chat), std::string(id)},
                Limits{1, 3, 64 * 1024 * 1024}));
    if (rows.empty()) return base::Status();
    const std::string* resolved = std::get_if<std::string>(&rows[0][0]);
    const int64_t* source_revision = std::get_if<int64_t>(&rows[0][2]);
    const std::string* text = std::get_if<std::string>(&rows[0][1]);
    if (resolved == nullptr || source_revision == nullptr ||
        (text == nullptr && !sqlcipher::IsNull(rows[0][1]))) {
      return ErrData;
    }
    QUORVEL_ASSIGN_OR_RETURN(retainedHistoryEvent event,
                             retainedHistoryEventOn(s, account, chat, *resolved));
    if (event.Terminal) return base::Status();
    corestore::MessageTextPage whole;
    if (event.Found) {
      whole = textPage(*resolved, event.Revision, std::move(event.Text),
                       std::move(event.Limitations));
    } else {
      const std::string projected = text != nullptr ? *text : std::string();
      whole = textPage(*resolved,
                       "projection:" + std::to_string(*source_revision) + ":" + textSHA(projected),
                       projected, {std::string(kLegacyProjection)});
    }
    QUORVEL_ASSIGN_OR_RETURN(corestore::MessageTextPage cut,
                             whole.bounded(revision, offset, max_bytes));
    page = std::move(cut);
    return base::Status();
  }));
  return page;
}

base::Result<std::optional<MessageTextPage>> Store::ReadQuotedMessageText(
    const base::Context& ctx, std::string_view account, std::string_view chat,
    std::string_view target, std::string_view source, const std::optional<std::string>& revision,
    uint64_t offset, uint64_t max_bytes, base::Time now) {
  QUORVEL_RETURN_IF_ERROR(validateMessageTextPage(revision, offset, max_bytes));
  if (!validStoreTime(now)) return ErrData;
  static const std::string kSnapshot =
      conversationSQL("quoted_message_snapshot_on", "SELECT operation.frozen_context_json");
  static const std::string kGone = conversationSQL("quoted_message_snapshot_on", "SELECT EXISTS");
  // Mutes keep their times as microseconds since the Unix epoch.
  const int64_t now_micros = now.seconds * 1000000 + now.nanos / 1000;
  std::optional<corestore::MessageTextPage> page;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    page.reset();
    const std::string a(account);
    const std::string c(chat);
    const std::string t(target);
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kSnapshot, {a, c, std::string(source), t, now_micros},
                                     Limits{1, 2, 8 * 1024 * 1024}));
    if (rows.empty()) return base::Status();
    const std::string* frozen = std::get_if<std::string>(&rows[0][0]);
    const int64_t* source_revision = std::get_if<int64_t>(&rows[0][1]);
    if (frozen == nullptr || !sourceJSONValid(*frozen) || source_revision == nullptr) {
      return ErrData;
    }
    auto members = rawObjectMembers(*frozen);
    std::optional<std::string_view> quoted;
    std::optional<std::string_view> retention;
    if (members) {
      for (const auto& [name, raw] : *members) {
        if (name == "quoted_message") quoted = raw;
        if (name == "quoted_text_retention") retention = raw;
      }
    }
    if (!quoted) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(std::string envelope, historyQuoteEnvelope(*quoted));
    if (Member(envelope, "account_id") != account || Member(envelope, "chat_id") != chat ||
        Member(envelope, "transport_id") != target) {
      return ErrData;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> gone, scalarRows(s, kGone, {a, c, t}));
    const int64_t* terminal = gone.size() == 1 ? std::get_if<int64_t>(&gone[0][0]) : nullptr;
    if (terminal == nullptr) return ErrData;
    if (*terminal != 0) return base::Status();

    bool complete = false;
    std::vector<std::string> limitations{std::string(kLegacyQuote)};
    if (retention) {
      base::Result<std::string> record =
          dtoObject(*retention, "retained_complete:b limitations:[s]", /*ignore_unknown=*/false);
      if (!record.ok()) return ErrData;
      complete = dtoMap(*record)["retained_complete"] == "true";
      limitations.clear();
      for (const std::string& item : dtoItems(dtoMap(*record)["limitations"])) {
        limitations.push_back(dtoText(item));
      }
    }
    QUORVEL_ASSIGN_OR_RETURN(retainedHistoryEvent event, retainedHistoryEventOn(s, a, c, t));
    if (event.Terminal) return base::Status();
    const std::string token_head = "quote:" + std::string(source) + ":" +
                                   std::to_string(*source_revision) + ":";
    corestore::MessageTextPage whole;
    if (event.Found) {
      whole = textPage(t, token_head + event.Revision, std::move(event.Text),
                       std::move(event.Limitations));
    } else {
      const auto fields = dtoMap(envelope);
      auto text = fields.find("text");
      std::string quoted_text = text == fields.end() ? std::string() : dtoText(text->second);
      const bool none_missing = limitations.empty();
      whole = textPage(t, token_head + textSHA(envelope), std::move(quoted_text),
                       std::move(limitations));
      whole.RetainedComplete = none_missing && complete;
    }
    whole.ReplySourceMessageID = std::string(source);
    QUORVEL_ASSIGN_OR_RETURN(corestore::MessageTextPage cut,
                             whole.bounded(revision, offset, max_bytes));
    page = std::move(cut);
    return base::Status();
  }));
  return page;
}

}  // namespace quorvel::corestore
