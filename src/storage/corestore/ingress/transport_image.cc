// Media attachments of a transport message, the rich path of event decoding, and the album
// facts of provider extensions.
#include <algorithm>
#include <set>

#include "base/text.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/content_parts.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/ingress/transport_values.h"

namespace quorvel::corestore {
namespace {

using Fields = std::map<std::string, bool, std::less<>>;

constexpr int kMediaDepthMax = 16;
constexpr size_t kRelatedMax = 16;
constexpr size_t kPartsMax = 128;
constexpr size_t kPartBytesMax = 1048576;
constexpr size_t kAttachmentsMax = 16;
constexpr size_t kMetadataMax = 65536;
constexpr size_t kAlbumTextMax = 512;
constexpr uint64_t kAlbumMembersMax = 10;
constexpr std::string_view kPlaceholderParts =
    R"([{"kind":"text","text":"metadata validation","entities":[]}])";

const std::set<std::string_view> kPlainKinds = {"text",        "poll",         "event",
                                                "contact",     "location",     "interaction",
                                                "link_preview", "unknown_native"};
const std::set<std::string_view> kMediaKinds = {"image", "audio", "video", "file", "sticker"};

std::string Member(const std::map<std::string, std::string, std::less<>>& m,
                   std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}

// The attachment a canonical media part yields; `ErrPendingControl` for media stored as a
// blob or without a provider identifier, `ErrConversationEvent` for a MIME type of another
// family.
base::Result<MediaAttachment> PartAttachment(std::string_view kind, const std::string& part) {
  const auto p = dtoMap(part);
  const auto source = dtoMap(Member(p, "source"));
  if (source.count("blob_digest") != 0 || source.count("provider_media_id") == 0) {
    return ErrPendingControl;
  }
  const std::string mime = dtoText(Member(source, "mime_type"));
  if ((kind == "image" && !mime.starts_with("image/")) ||
      (kind == "audio" && !mime.starts_with("audio/")) ||
      (kind == "video" && !mime.starts_with("video/"))) {
    return ErrConversationEvent;
  }
  MediaAttachment a;
  a.Kind = std::string(kind);
  a.MIMEType = mime;
  a.Locator = dtoText(Member(source, "provider_media_id"));
  if (source.count("byte_size") != 0) {
    QUORVEL_ASSIGN_OR_RETURN(a.ByteLen, ingress::unsigned64(Member(source, "byte_size")));
  }
  if (kind == "file") a.FileName = dtoText(Member(p, "name"));
  return a;
}

// The reported kind as the parts name it.
std::string ReportedKind(std::string_view kind) {
  std::string k(base::TrimSpace(kind));
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (k == "photo") return "image";
  if (k == "voice") return "audio";
  if (k == "document") return "file";
  if (k == "gif" || k == "animation") return "video";
  return k;
}

bool Matches(const MediaAttachment& reported, const MediaAttachment& derived, bool first) {
  return ReportedKind(reported.Kind) == derived.Kind && reported.Locator && derived.Locator &&
         *reported.Locator == *derived.Locator &&
         (!reported.MIMEType || reported.MIMEType == derived.MIMEType) &&
         reported.ByteLen == derived.ByteLen && (first || reported.Related.empty());
}

// `raw` with its content parts replaced by the placeholder, members in byte order.
base::Result<std::string> MetadataEvent(std::string_view raw) {
  auto members = rawObjectMembers(raw);
  if (!members) return ErrConversationEvent;
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : *members) sorted[name] = compactJSON(value);
  sorted["content_parts"] = std::string(kPlaceholderParts);
  std::string out = "{";
  for (const auto& [name, value] : sorted) {
    if (out.size() > 1) out.push_back(',');
    if (!sourceString(name, &out)) return ErrConversationEvent;
    out.push_back(':');
    out.append(value);
  }
  out.push_back('}');
  return out;
}

}  // namespace

base::Result<MediaAttachment> decodeTransportMedia(std::string_view raw, int depth) {
  if (depth > kMediaDepthMax) return ErrConversationEvent;
  static const Fields kFields = {{"kind", true},      {"mime_type", false}, {"locator", false},
                                 {"file_name", false}, {"byte_len", false},  {"related", false}};
  QUORVEL_ASSIGN_OR_RETURN(
      MemberMap m, transportFields(raw, kFields, "mime_type locator file_name byte_len", false));
  MediaAttachment a;
  QUORVEL_ASSIGN_OR_RETURN(a.Kind, ingress::text(m.at("kind")));
  for (const auto& [name, target] :
       {std::pair{"mime_type", &a.MIMEType}, {"locator", &a.Locator}, {"file_name", &a.FileName}}) {
    auto it = m.find(name);
    if (it != m.end()) {
      QUORVEL_ASSIGN_OR_RETURN(*target, ingress::optionalText(it->second));
    }
  }
  auto size = m.find("byte_len");
  if (size != m.end() && !ingress::isNull(size->second)) {
    QUORVEL_ASSIGN_OR_RETURN(a.ByteLen, ingress::unsigned64(size->second));
  }
  auto related = m.find("related");
  if (related != m.end()) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> items, ingress::items(related->second));
    if (items.size() > kRelatedMax) return ErrConversationEvent;
    for (std::string_view item : items) {
      QUORVEL_ASSIGN_OR_RETURN(MediaAttachment child, decodeTransportMedia(item, depth + 1));
      a.Related.push_back(std::move(child));
    }
  }
  return a;
}

base::Result<TransportText> DecodeTransportImage(std::string_view raw, MessageEnvelope message) {
  QUORVEL_RETURN_IF_ERROR(transportTextFields(raw));
  base::Result<MemberMap> members = sourceFields(raw, {{"content_parts", true}});
  if (!members.ok()) return ErrConversationEvent;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> raw_parts,
                           ingress::items(members->at("content_parts")));
  if (raw_parts.empty() || raw_parts.size() > kPartsMax) return ErrConversationEvent;

  std::vector<std::string> parts;
  std::vector<MediaAttachment> attachments;
  for (std::string_view raw_part : raw_parts) {
    base::Result<std::string> part = normalizeContentPart(raw_part);
    if (!part.ok() || part->size() > kPartBytesMax) return ErrConversationEvent;
    const std::string kind = dtoText(Member(dtoMap(*part), "kind"));
    if (kMediaKinds.count(kind) != 0) {
      QUORVEL_ASSIGN_OR_RETURN(MediaAttachment a, PartAttachment(kind, *part));
      attachments.push_back(std::move(a));
    } else if (kPlainKinds.count(kind) == 0) {
      return ErrPendingControl;
    }
    parts.push_back(std::move(part).value());
  }
  if (attachments.size() > kAttachmentsMax) return ErrConversationEvent;
  if (message.Media.has_value() != !attachments.empty()) return ErrConversationEvent;
  if (message.Media) {
    std::vector<const MediaAttachment*> reported = {&*message.Media};
    for (const MediaAttachment& r : message.Media->Related) reported.push_back(&r);
    if (reported.size() != attachments.size()) return ErrConversationEvent;
    for (size_t i = 0; i < reported.size(); ++i) {
      if (!Matches(*reported[i], attachments[i], i == 0)) return ErrConversationEvent;
    }
  }

  QUORVEL_ASSIGN_OR_RETURN(std::string metadata_event, MetadataEvent(raw));
  MessageEnvelope bare = message;
  bare.Media.reset();
  QUORVEL_ASSIGN_OR_RETURN(TransportText checked, DecodeTransportText(metadata_event, bare));

  TransportText out;
  out.Message = std::move(message);
  const std::string text = contentText(parts);
  out.Message.Text = text.empty() ? std::nullopt : std::optional<std::string>(text);
  out.Message.Media.reset();
  if (!attachments.empty()) {
    MediaAttachment first = std::move(attachments.front());
    for (size_t i = 1; i < attachments.size(); ++i) first.Related.push_back(std::move(attachments[i]));
    out.Message.Media = std::move(first);
  }
  out.Event = std::move(checked.Event);
  // The event keeps the normalised sender display and reply target the metadata was checked
  // with: a blank display name or a padded reply identifier stored as given would give the
  // event a relation the transport did not post and a sender the event verifier refuses.
  out.Event.message.Text = out.Message.Text;
  out.Event.message.Media = out.Message.Media;
  out.Event.contentParts = std::move(parts);
  QUORVEL_ASSIGN_OR_RETURN(std::string metadata, out.Event.metadataJSON());
  if (metadata.size() > kMetadataMax) return ErrConversationEvent;
  return out;
}

base::Result<std::string> transportAlbumFact(std::string_view key, std::string_view raw) {
  Fields fields;
  if (key == "media_album_degraded") {
    fields = {{"seal_reason", true}};
  } else if (key == "media_album" || key == "late_media_album_member") {
    fields = {{"buffer_id", true}, {"parent_message_id", true}};
    if (key == "media_album") {
      fields.insert({{"expected_member_count", true}, {"member_count", true}, {"member_ids", true}});
    }
  } else {
    return ErrConversationEvent;
  }
  QUORVEL_ASSIGN_OR_RETURN(MemberMap m, transportFields(raw, fields, "expected_member_count", true));
  if (key == "media_album_degraded") {
    QUORVEL_ASSIGN_OR_RETURN(std::string reason, ingress::text(m.at("seal_reason")));
    if (reason != "quiet" && reason != "max_members" && reason != "hard_deadline") {
      return ErrConversationEvent;
    }
    return std::string(raw);
  }
  auto album_text = [](std::string_view t) {
    return !base::TrimSpace(t).empty() && t.size() <= kAlbumTextMax;
  };
  QUORVEL_ASSIGN_OR_RETURN(std::string buffer, ingress::text(m.at("buffer_id")));
  QUORVEL_ASSIGN_OR_RETURN(std::string parent, ingress::text(m.at("parent_message_id")));
  if (!lowerUUID(buffer) || !album_text(parent)) return ErrConversationEvent;
  if (key == "media_album") {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string_view> ids, ingress::items(m.at("member_ids")));
    QUORVEL_ASSIGN_OR_RETURN(uint64_t count, ingress::unsigned64(m.at("member_count")));
    if (count < 1 || count > kAlbumMembersMax || count != ids.size()) return ErrConversationEvent;
    const std::string& expected = m.at("expected_member_count");
    if (!ingress::isNull(expected)) {
      QUORVEL_ASSIGN_OR_RETURN(uint64_t n, ingress::unsigned64(expected));
      if (n < 1 || n > kAlbumMembersMax) return ErrConversationEvent;
    }
    std::set<std::string> seen;
    for (std::string_view item : ids) {
      QUORVEL_ASSIGN_OR_RETURN(std::string id, ingress::text(item));
      if (!album_text(id) || !seen.insert(id).second) return ErrConversationEvent;
    }
  }
  return std::string(raw);
}

}  // namespace quorvel::corestore
