#include "control/toolimages/preview.h"

#include <set>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::toolimages {

const base::Sentinel ErrToolResult("invalid tool result");

namespace {

using base::json::Reader;
using base::json::Token;

constexpr std::string_view kGuidance =
    "No image was attached. Use an individual image inspection, document render or screenshot "
    "call to obtain a current visual observation; do not repeat an edit just to view it.";

bool PreviewKey(std::string_view key) {
  return key == "_quorvel_image" || key == "_quorvel_images" || key == "_kelm_image_path" ||
         key == "_kelm_image_mime" || key == "_kelm_image_remove_after_read";
}

constexpr std::string_view kTextOnlyGuidance =
    "No image was attached to this model result. Do not claim to have visually inspected it.";

// What an object that lost a preview says in its "visual_preview".
struct Notice {
  std::string_view reason;
  std::string_view guidance;
};

// Writes `raw` (one valid JSON value) to `out` with the previews stripped.
bool Strip(std::string_view raw, const Notice& notice, std::string* out) {
  Reader r(raw);
  Token first = r.Next();
  if (first == Token::kBeginArray) {
    out->push_back('[');
    bool comma = false;
    for (;;) {
      Token t = r.Next();
      if (t == Token::kEndArray) break;
      std::string_view item;
      if (!r.SkipValue(t, &item)) return false;
      if (comma) out->push_back(',');
      comma = true;
      if (!Strip(item, notice, out)) return false;
    }
    out->push_back(']');
    return r.Next() == Token::kEnd;
  }
  if (first != Token::kBeginObject) {
    out->append(raw);
    return true;
  }
  std::vector<std::pair<std::string, std::string>> kept;
  std::set<std::string> seen;
  bool removed = false;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return false;
    std::string key = r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
    std::string_view value;
    if (!r.SkipValue(r.Next(), &value)) return false;
    if (!seen.insert(key).second) return false;
    if (PreviewKey(key)) {
      removed = true;
      continue;
    }
    std::string stripped;
    if (!Strip(value, notice, &stripped)) return false;
    kept.emplace_back(std::move(key), std::move(stripped));
  }
  if (r.Next() != Token::kEnd) return false;
  if (removed) {
    std::erase_if(kept, [](const auto& m) { return m.first == "visual_preview"; });
    base::json::Writer w;
    w.BeginObject()
        .Key("status")
        .String("unavailable")
        .Key("reason")
        .String(notice.reason)
        .Key("guidance")
        .String(notice.guidance)
        .EndObject();
    kept.emplace_back("visual_preview", w.Take());
  }
  out->push_back('{');
  bool comma = false;
  for (const auto& [key, value] : kept) {
    if (comma) out->push_back(',');
    comma = true;
    base::json::AppendQuoted(out, key);
    out->push_back(':');
    out->append(value);
  }
  out->push_back('}');
  return true;
}

base::Result<std::string> stripped(std::string_view output_json, const Notice& notice) {
  if (!corestore::sourceJSONValid(output_json)) return ErrToolResult;
  size_t start = output_json.find_first_not_of(" \t\r\n");
  size_t end = output_json.find_last_not_of(" \t\r\n");
  std::string stripped;
  if (!Strip(output_json.substr(start, end - start + 1), notice, &stripped)) return ErrToolResult;
  auto canonical = corestore::CanonicalStoredJSON(stripped);
  if (!canonical) return ErrToolResult;
  return std::move(*canonical);
}

}  // namespace

base::Result<std::string> WithoutPreview(std::string_view output_json) {
  return stripped(output_json, Notice{"preview_not_retained", kGuidance});
}

base::Result<std::string> ForModel(std::string_view /*tool*/, std::string_view /*arguments*/,
                                   std::string_view output_json) {
  return stripped(output_json, Notice{"provider_is_text_only", kTextOnlyGuidance});
}

}  // namespace quorvel::toolimages
