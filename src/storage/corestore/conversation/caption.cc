#include "storage/corestore/conversation/caption.h"

#include <charconv>
#include <limits>

#include "base/text.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/content_parts.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {
namespace {

constexpr size_t kLiveCaptionLimit = 512;  // code points, after trimming

using Members = std::map<std::string, std::string, std::less<>>;

std::string Get(const Members& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second;
}

bool Visible(const ConversationTextEvent& e) {
  return e.lifecycle.empty() || e.lifecycle == "visible";
}

std::vector<std::string> Parts(const ConversationTextEvent& e) {
  if (e.contentParts) return *e.contentParts;
  base::Result<std::string> parts = e.partsJSON();
  return parts.ok() ? dtoItems(*parts) : std::vector<std::string>();
}

// `part` with the text of `member` trimmed and cut to the live limit, in its canonical form;
// the part unchanged when the member is absent or null; none when it does not re-encode.
std::optional<std::string> Shortened(const std::string& part, std::string_view member) {
  auto members = rawObjectMembers(part);
  if (!members) return std::nullopt;
  bool changed = false;
  std::string out = "{";
  for (const auto& [name, raw] : *members) {
    if (out.size() > 1) out.push_back(',');
    if (!sourceString(name, &out)) return std::nullopt;
    out.push_back(':');
    if (name != member || raw == "null") {
      out.append(raw);
      continue;
    }
    base::Result<std::string> text = decodeText(raw);
    if (!text.ok()) return std::nullopt;
    std::string_view trimmed = base::TrimSpace(*text);
    size_t pos = 0;
    for (size_t n = 0; n < kLiveCaptionLimit && pos < trimmed.size(); ++n) {
      base::NextCodePoint(trimmed, &pos);
    }
    if (!sourceString(trimmed.substr(0, pos), &out)) return std::nullopt;
    changed = true;
  }
  out.push_back('}');
  if (!changed) return part;
  base::Result<std::string> written = sourceStructJSON(out);
  if (!written.ok()) return std::nullopt;
  base::Result<std::string> normal = normalizeContentPart(*written);
  if (!normal.ok()) return std::nullopt;
  return std::move(normal).value();
}

std::optional<std::string> CanonicalValue(const ConversationTextEvent& e) {
  base::Result<std::string> value = e.ValueJSON();
  if (!value.ok()) return std::nullopt;
  return CanonicalStoredJSON(*value);
}

}  // namespace

std::optional<ConversationTextEvent> recoverHistoryCaption(const ConversationTextEvent& stored,
                                                           const ConversationTextEvent& incoming) {
  if (!stored.providerFacts || !incoming.providerFacts) return std::nullopt;
  const auto& stored_facts = *stored.providerFacts;
  auto family_raw = stored_facts.find("native_family");
  const std::string family =
      family_raw == stored_facts.end() ? std::string() : dtoText(family_raw->second);
  if (family != "image" && family != "video" && family != "document") return std::nullopt;
  if (stored.transport != "whatsapp" || !Visible(stored) || !Visible(incoming)) {
    return std::nullopt;
  }
  auto complete = incoming.providerFacts->find("caption_text_complete");
  if (complete == incoming.providerFacts->end() || complete->second != "true" ||
      stored_facts.count("caption_text_complete") != 0) {
    return std::nullopt;
  }

  ConversationTextEvent candidate = incoming;
  candidate.observed = stored.observed;
  candidate.owner = stored.owner;
  candidate.activated = stored.activated;
  candidate.message.ChatKind = stored.message.ChatKind;
  candidate.message.MentionedKelm = stored.message.MentionedKelm;
  candidate.providerFacts->erase("caption_text_complete");
  const std::vector<std::string> incoming_parts = Parts(incoming);
  std::vector<std::string> shortened;
  for (const std::string& part : incoming_parts) {
    const std::string kind = dtoText(Get(dtoMap(part), "kind"));
    std::optional<std::string> rewritten = part;
    if (kind == "image" || kind == "video") {
      rewritten = Shortened(part, "caption");
    } else if (kind == "text" && family == "document") {
      rewritten = Shortened(part, "text");
    }
    if (!rewritten) return std::nullopt;
    shortened.push_back(std::move(*rewritten));
  }
  candidate.contentParts = std::move(shortened);
  std::optional<std::string> a = CanonicalValue(stored);
  std::optional<std::string> b = CanonicalValue(candidate);
  if (!a || !b || *a != *b) return std::nullopt;

  ConversationTextEvent completed = stored;
  completed.contentParts = incoming_parts;
  (*completed.providerFacts)["caption_text_complete"] = "true";
  const std::string text = contentText(incoming_parts);
  completed.message.Text = text.empty() ? std::nullopt : std::optional<std::string>(text);
  completed.message.Media = canonicalEventMedia(completed);
  return completed;
}

std::optional<MediaAttachment> canonicalEventMedia(const ConversationTextEvent& event) {
  std::vector<MediaAttachment> found;
  for (const std::string& part : Parts(event)) {
    if (!part.starts_with('{')) continue;
    const Members m = dtoMap(part);
    const std::string kind = dtoText(Get(m, "kind"));
    if (kind != "image" && kind != "audio" && kind != "video" && kind != "file" &&
        kind != "sticker") {
      continue;
    }
    const Members source = dtoMap(Get(m, "source"));
    MediaAttachment a;
    a.Kind = kind;
    a.MIMEType = dtoText(Get(source, "mime_type"));
    if (source.count("provider_media_id") != 0) {
      a.Locator = dtoText(Get(source, "provider_media_id"));
    } else if (source.count("blob_digest") != 0) {
      a.Locator = dtoText(Get(source, "blob_digest"));
    }
    if (source.count("byte_size") != 0) {
      const std::string raw = Get(source, "byte_size");
      uint64_t size = 0;
      auto r = std::from_chars(raw.data(), raw.data() + raw.size(), size);
      if (r.ec == std::errc::result_out_of_range) {
        size = std::numeric_limits<uint64_t>::max();
      } else if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) {
        size = 0;
      }
      a.ByteLen = size;
    }
    if (kind == "file") a.FileName = dtoText(Get(m, "name"));
    found.push_back(std::move(a));
  }
  if (found.empty()) return std::nullopt;
  MediaAttachment first = std::move(found.front());
  for (size_t i = 1; i < found.size(); ++i) first.Related.push_back(std::move(found[i]));
  return first;
}

}  // namespace quorvel::corestore
