// Muted-participant exclusions: a new group message of a participant muted at the time is
// recorded as permanently excluded (the schema's triggers then refuse to store it), and
// inbound messages lose every quoted reference, attachment and content part whose source is
// excluded, or withheld while a mute applies in the group.
#include <set>

#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/content_parts.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/ingress.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/store.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Limits;
using sqlcipher::Row;
using sqlcipher::Session;
using sqlcipher::Value;


// The placeholder of a message whose only content was an excluded quote.
constexpr std::string_view kExcludedQuotePart =
    "{\"kind\":\"unknown_native\",\"provider_type\":\"excluded_quote\",\"description\":"
    "\"Quoted attachment excluded by participant mute\"}";

}  // namespace

std::string quotePartSource(std::string_view part) {
  const auto members = dtoMap(part);
  auto kind = members.find("kind");
  if (kind == members.end()) return {};
  const std::string k = dtoText(kind->second);
  std::string holder;
  if (k == "file" || k == "audio" || k == "image" || k == "video" || k == "sticker") {
    holder = "source";
  } else if (k == "link_preview") {
    holder = "media";
  } else {
    return {};
  }
  auto it = members.find(holder);
  if (it == members.end()) return {};
  const auto source = dtoMap(it->second);
  auto id = source.find("provider_media_id");
  return id == source.end() ? std::string() : dtoText(id->second);
}

base::Result<bool> Store::ExcludeMutedGroupMessage(const base::Context& ctx,
                                                   std::string_view platform,
                                                   const MessageEnvelope& m, base::Time now) {
  static const std::string kExcluded = conversationSQL(
      "exclude_muted_group_message", "SELECT EXISTS(SELECT 1 FROM muted_message_exclusions");
  static const std::string kStored =
      conversationSQL("exclude_muted_group_message", "SELECT EXISTS(SELECT 1 FROM messages");
  static const std::string kMuted = conversationSQL(
      "exclude_muted_group_message", "SELECT EXISTS(SELECT 1 FROM group_participant_mutes");
  static const std::string kExclude =
      conversationSQL("exclude_muted_group_message", "INSERT OR IGNORE");
  const Value p = std::string(platform);
  bool excluded = false;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    excluded = false;
    QUORVEL_ASSIGN_OR_RETURN(
        bool known, ingress::existsOn(s, kExcluded, {p, m.AccountID, m.ChatID, m.TransportID}));
    if (known) {
      excluded = true;
      return base::Status();
    }
    if (m.ChatKind != "group") return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(bool stored,
                             ingress::existsOn(s, kStored, {m.AccountID, m.ChatID, m.TransportID}));
    if (stored) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(bool muted, ingress::existsOn(s, kMuted,
                                                           {p, m.AccountID, m.ChatID, m.SenderID,
                                                            ingress::unixMicros(now)}));
    if (!muted) return base::Status();
    QUORVEL_RETURN_IF_ERROR(
        s.Exec(kExclude, {p, m.AccountID, m.ChatID, m.TransportID, ingress::unixMicros(now)})
            .status());
    excluded = true;
    return base::Status();
  }));
  return excluded;
}

base::Result<bool> Store::GroupMessageExcluded(const base::Context& ctx, std::string_view platform,
                                               std::string_view account, std::string_view chat,
                                               std::string_view provider) {
  static const std::string kSQL = conversationSQL("group_message_excluded", "SELECT EXISTS");
  bool excluded = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        excluded, ingress::existsOn(s, kSQL,
                                    {std::string(platform), std::string(account), std::string(chat),
                                     std::string(provider)}));
    return base::Status();
  }));
  return excluded;
}

base::Result<StrippedQuotes> Store::StripExcludedQuotes(
    const base::Context& ctx, const MessageEnvelope& message,
    const std::optional<ConversationTextEvent>& event, const std::set<AdmittedMessage>& admitted,
    base::Time now) {
  static const std::string kWithheld =
      conversationSQL("group_quote_source_withheld", "SELECT EXISTS");
  static const std::string kExcluded = conversationSQL("group_message_excluded", "SELECT EXISTS");

  std::set<std::string> candidates;
  if (message.ReplyToTransportID) candidates.insert(*message.ReplyToTransportID);
  std::vector<MediaAttachment> flattened;
  if (message.Media) {
    flattened.push_back(message.Media.value());
    flattened.back().Related.clear();
    for (const MediaAttachment& related : message.Media->Related) {
      flattened.push_back(related);
      flattened.back().Related.clear();
    }
  }
  for (const MediaAttachment& a : flattened) {
    if (a.Locator) candidates.insert(*a.Locator);
  }
  std::vector<std::string> parts;
  if (event) {
    QUORVEL_ASSIGN_OR_RETURN(std::string parts_json, event->partsJSON());
    auto items = ingress::items(parts_json);
    if (!items.ok()) return ErrConversationEvent;
    for (std::string_view item : *items) parts.emplace_back(item);
    for (const std::string& part : parts) {
      std::string source = quotePartSource(part);
      if (!source.empty()) candidates.insert(std::move(source));
    }
  }
  candidates.erase(std::string());

  const std::string platform = event ? event->transport : std::string("whatsapp");
  std::set<std::string> excluded;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    for (const std::string& candidate : candidates) {
      const bool quote = message.ChatKind == "group" && (message.ReplyToTransportID == candidate ||
                                                         candidate != message.TransportID);
      const bool own =
          admitted.contains(AdmittedMessage{message.AccountID, message.ChatID, candidate});
      bool hit = false;
      if (quote && !own) {
        QUORVEL_ASSIGN_OR_RETURN(
            hit, ingress::existsOn(s, kWithheld,
                                   {platform, message.AccountID, message.ChatID, candidate,
                                    ingress::unixMicros(now)}));
      } else {
        QUORVEL_ASSIGN_OR_RETURN(
            hit, ingress::existsOn(s, kExcluded,
                                   {platform, message.AccountID, message.ChatID, candidate}));
      }
      if (hit) excluded.insert(candidate);
    }
    return base::Status();
  }));
  if (excluded.empty()) return StrippedQuotes{message, event};

  MessageEnvelope out = message;
  if (out.ReplyToTransportID && excluded.contains(*out.ReplyToTransportID)) {
    out.ReplyToTransportID.reset();
  }
  std::vector<MediaAttachment> kept;
  for (const MediaAttachment& a : flattened) {
    if (!a.Locator || !excluded.contains(*a.Locator)) kept.push_back(a);
  }
  out.Media.reset();
  if (!kept.empty()) {
    MediaAttachment first = kept.front();
    first.Related.assign(kept.begin() + 1, kept.end());
    out.Media = std::move(first);
  }
  if (!event) return StrippedQuotes{std::move(out), std::nullopt};

  ConversationTextEvent copy = *event;
  copy.message = out;
  std::vector<std::string> kept_parts;
  for (const std::string& part : parts) {
    const std::string source = quotePartSource(part);
    if (source.empty() || !excluded.contains(source)) kept_parts.push_back(part);
  }
  if (std::optional<ConversationRelation> r = copy.relation();
      r && r->ProviderTarget && excluded.contains(r->ProviderTarget->ProviderMessageID)) {
    copy.relationOverride.reset();
    copy.message.ReplyToTransportID.reset();
  }
  const bool placeholder = kept_parts.empty();
  if (placeholder) kept_parts.emplace_back(kExcludedQuotePart);
  const bool changed = kept_parts.size() != parts.size() ||
                       (parts.size() == 1 && excluded.contains(quotePartSource(parts[0])));
  copy.contentParts = kept_parts;
  if (changed) {
    std::string text = contentText(kept_parts);
    std::optional<std::string> projected =
        text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    copy.message.Text = projected;
    out.Text = projected;
  }
  return StrippedQuotes{std::move(out), std::move(copy)};
}

}  // namespace quorvel::corestore
