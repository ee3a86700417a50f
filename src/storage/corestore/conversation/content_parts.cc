#include "storage/corestore/conversation/content_parts.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <set>

#include "base/text.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using Members = std::map<std::string, std::string, std::less<>>;

constexpr size_t kRenderedMax = 4096;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr std::string_view kDash = " \xE2\x80\x94 ";    // " — "

bool Has(const Members& m, std::string_view name) { return m.find(name) != m.end(); }

const std::string& Get(const Members& m, std::string_view name) {
  static const std::string kNone;
  auto it = m.find(name);
  return it == m.end() ? kNone : it->second;
}

bool Nonblank(const Members& m, std::string_view name) { return dtoNonblank(Get(m, name)); }

bool DigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool Digest(std::string_view raw) { return DigestText(dtoText(raw)); }

bool ValidSource(std::string_view raw) {
  Members source = dtoMap(raw);
  if (!Has(source, "blob_digest") && !Has(source, "provider_media_id")) return false;
  if (Has(source, "blob_digest") && !Digest(Get(source, "blob_digest"))) return false;
  if (Has(source, "provider_media_id") && !Nonblank(source, "provider_media_id")) return false;
  return Nonblank(source, "mime_type");
}

std::optional<double> Number(std::string_view raw) {
  double d = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), d);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
  return d;
}

std::optional<uint64_t> Count(std::string_view raw) {
  uint64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (raw.empty() || r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
  return v;
}

bool TextRules(const Members& part) {
  const uint64_t characters = base::CodePoints(dtoText(Get(part, "text")));
  for (const std::string& entity : dtoItems(Get(part, "entities"))) {
    Members e = dtoMap(entity);
    std::optional<uint64_t> offset = Count(Get(e, "offset_chars"));
    std::optional<uint64_t> length = Count(Get(e, "length_chars"));
    if (!Nonblank(e, "kind") || !offset || !length || *length == 0 ||
        *offset + *length > characters) {
      return false;
    }
  }
  return true;
}

bool PollRules(const Members& part) {
  std::vector<std::string> options = dtoItems(Get(part, "options"));
  if (options.empty()) return false;
  std::set<std::string> ids;
  for (const std::string& option : options) {
    Members o = dtoMap(option);
    if (!Nonblank(o, "option_id") || !Nonblank(o, "label")) return false;
    if (!ids.insert(dtoText(Get(o, "option_id"))).second) return false;
  }
  return true;
}

bool KindRules(std::string_view kind, const Members& part) {
  if (kind == "text") return TextRules(part);
  if (kind == "video") {
    for (const std::string& digest : dtoItems(Get(part, "keyframe_blob_digests"))) {
      if (!Digest(digest)) return false;
    }
    return true;
  }
  if (kind == "file") {
    return !Has(part, "extracted_manifest_digest") ||
           Digest(Get(part, "extracted_manifest_digest"));
  }
  if (kind == "location") {
    std::optional<double> lat = Number(Get(part, "latitude"));
    std::optional<double> lon = Number(Get(part, "longitude"));
    return lat && lon && *lat >= -90 && *lat <= 90 && *lon >= -180 && *lon <= 180;
  }
  if (kind == "contact") {
    return dtoItems(Get(part, "phones")).size() <= 32 && dtoItems(Get(part, "emails")).size() <= 32;
  }
  if (kind == "poll") return PollRules(part);
  if (kind == "link_preview") return !Has(part, "media") || ValidSource(Get(part, "media"));
  if (kind == "event" && Has(part, "starts_at") && Has(part, "ends_at")) {
    std::optional<base::Time> start = parseStoredTime(dtoText(Get(part, "starts_at")));
    std::optional<base::Time> end = parseStoredTime(dtoText(Get(part, "ends_at")));
    return start && end && !(*end < *start);
  }
  return true;
}

// Members of each kind that must hold a non-blank text.
const std::map<std::string_view, std::vector<std::string_view>>& RequiredTexts() {
  static const auto* required = new std::map<std::string_view, std::vector<std::string_view>>{
      {"text", {"text"}},
      {"file", {"name"}},
      {"sticker", {"format"}},
      {"contact", {"display_name"}},
      {"poll", {"poll_id", "question", "state"}},
      {"interaction", {"interaction_id", "interaction_type", "summary"}},
      {"link_preview", {"url"}},
      {"event", {"event_id", "title"}},
      {"unknown_native", {"provider_type", "description"}},
  };
  return *required;
}

// At most 4,096 bytes, cut at a character boundary and marked with an ellipsis.
std::string Bound(std::string text) {
  if (text.size() <= kRenderedMax) return text;
  size_t cut = kRenderedMax - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append(kEllipsis);
  return text;
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(items[i]);
  }
  return out;
}

// The summarised text of member `name`.
std::string Summary(const Members& m, std::string_view name) {
  return summaryText(dtoText(Get(m, name)));
}

std::vector<std::string> Summaries(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& item : dtoItems(list)) out.push_back(summaryText(dtoText(item)));
  return out;
}

std::string StampText(std::string_view raw) {
  std::optional<base::Time> t = parseStoredTime(dtoText(raw));
  return t ? stamp(*t) : std::string();
}

// The summary line of a part other than text; empty when it has nothing to say.
std::string SummaryLine(std::string_view kind, const Members& p) {
  if (kind == "image") return Has(p, "caption") ? "[Image] " + Summary(p, "caption") : "";
  if (kind == "audio") {
    if (!Has(p, "transcript")) return "";
    return "[Audio transcript] " + Summary(dtoMap(Get(p, "transcript")), "text");
  }
  if (kind == "video") {
    if (Has(p, "caption")) return "[Video] " + Summary(p, "caption");
    if (Has(p, "transcript")) {
      return "[Video transcript] " + Summary(dtoMap(Get(p, "transcript")), "text");
    }
    return "";
  }
  if (kind == "file") {
    if (Has(p, "extracted_text")) {
      return "[File: " + Summary(p, "name") + "] " + Summary(p, "extracted_text");
    }
    return "[File] " + Summary(p, "name");
  }
  if (kind == "sticker") {
    return Has(p, "semantic_binding") ? "[Sticker] " + Summary(p, "semantic_binding") : "";
  }
  if (kind == "location") {
    std::vector<std::string> details;
    if (Has(p, "label")) details.push_back(Summary(p, "label"));
    if (Has(p, "address")) details.push_back(Summary(p, "address"));
    char coordinates[96];
    std::snprintf(coordinates, sizeof coordinates, "%.6f,%.6f",
                  Number(Get(p, "latitude")).value_or(0), Number(Get(p, "longitude")).value_or(0));
    details.emplace_back(coordinates);
    if (Get(p, "live") == "true") details.emplace_back("live");
    return "[Location] " + Join(details, kDash);
  }
  if (kind == "contact") {
    std::vector<std::string> details{Summary(p, "display_name")};
    std::vector<std::string> phones = Summaries(Get(p, "phones"));
    std::vector<std::string> emails = Summaries(Get(p, "emails"));
    if (!phones.empty()) details.push_back("tel " + Join(phones, ", "));
    if (!emails.empty()) details.push_back("email " + Join(emails, ", "));
    return "[Contact] " + Join(details, "; ");
  }
  if (kind == "poll") {
    std::vector<std::string> labels;
    for (const std::string& option : dtoItems(Get(p, "options"))) {
      labels.push_back(Summary(dtoMap(option), "label"));
    }
    return "[Poll: " + Summary(p, "state") + "] " + Summary(p, "question") + std::string(kDash) +
           Join(labels, " | ");
  }
  if (kind == "interaction") {
    std::string line =
        "[Interaction: " + Summary(p, "interaction_type") + "] " + Summary(p, "summary");
    std::vector<std::string> selected = Summaries(Get(p, "selected_values"));
    if (!selected.empty()) line += std::string(kDash) + "selected " + Join(selected, ", ");
    return line;
  }
  if (kind == "link_preview") {
    std::vector<std::string> details;
    if (Has(p, "title")) details.push_back(Summary(p, "title"));
    details.push_back(Summary(p, "url"));
    if (Has(p, "description")) details.push_back(Summary(p, "description"));
    return "[Link] " + Join(details, kDash);
  }
  if (kind == "event") {
    std::vector<std::string> details{Summary(p, "title")};
    if (Has(p, "starts_at")) details.push_back(StampText(Get(p, "starts_at")));
    if (Has(p, "ends_at")) details.push_back("until " + StampText(Get(p, "ends_at")));
    if (Has(p, "location")) details.push_back(Summary(p, "location"));
    return "[Event] " + Join(details, kDash);
  }
  if (kind == "unknown_native") {
    return "[Unknown: " + Summary(p, "provider_type") + "] " + Summary(p, "description");
  }
  return "";
}

}  // namespace

base::Result<std::string> normalizeContentPart(std::string_view part) {
  if (!sourceJSONValid(part)) return ErrConversationEvent;
  QUORVEL_ASSIGN_OR_RETURN(std::string canonical, dtoNormalize(part, "part"));
  Members p = dtoMap(canonical);
  const std::string kind = dtoText(Get(p, "kind"));
  if (Has(p, "source") && !ValidSource(Get(p, "source"))) return ErrConversationEvent;
  for (const char* size : {"width", "height"}) {
    if (Has(p, size) && Get(p, size) == "0") return ErrConversationEvent;
  }
  if (Has(p, "transcript")) {
    Members transcript = dtoMap(Get(p, "transcript"));
    if (!Nonblank(transcript, "text") || !Nonblank(transcript, "generator")) {
      return ErrConversationEvent;
    }
  }
  if (auto required = RequiredTexts().find(kind); required != RequiredTexts().end()) {
    for (std::string_view name : required->second) {
      if (!Nonblank(p, name)) return ErrConversationEvent;
    }
  }
  if (!KindRules(kind, p)) return ErrConversationEvent;
  return canonical;
}

std::string contentText(const std::vector<std::string>& parts) {
  std::vector<std::string> texts;
  std::vector<std::string> summaries;
  for (const std::string& part : parts) {
    Members p = dtoMap(part);
    const std::string kind = dtoText(Get(p, "kind"));
    if (kind == "text") {
      texts.push_back(dtoText(Get(p, "text")));
      continue;
    }
    std::string line = SummaryLine(kind, p);
    if (!line.empty()) summaries.push_back(std::move(line));
  }
  std::string explicit_text = Join(texts, "\n");
  std::string summary = Bound(Join(summaries, "\n"));
  if (explicit_text.empty()) return Bound(std::move(summary));
  if (summary.empty()) return Bound(std::move(explicit_text));
  return Bound(explicit_text + "\n" + summary);
}

bool dtoNonblank(std::string_view raw) {
  base::Result<std::string> text = decodeText(raw);
  return text.ok() && !base::TrimSpace(*text).empty();
}

std::string summaryText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    uint32_t c = base::NextCodePoint(text, &pos);
    if (base::IsUnicodeSpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

}  // namespace quorvel::corestore
