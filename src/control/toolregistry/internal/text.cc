#include "control/toolregistry/internal/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/json_reader.h"

namespace quorvel::toolregistry::internal {
namespace {

bool BidiFormatting(UChar32 c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string ToUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

bool ValidFamilyText(std::string_view text, size_t max_chars) {
  if (text.empty() || !base::json::ValidUTF8(text)) return false;
  const char* s = text.data();
  int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  size_t count = 0;
  UChar32 first = -1;
  UChar32 last = -1;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
    if (first < 0) first = c;
    last = c;
    if (++count > max_chars) return false;
    if (u_charType(c) == U_CONTROL_CHAR || BidiFormatting(c)) return false;
  }
  return !u_hasBinaryProperty(first, UCHAR_WHITE_SPACE) &&
         !u_hasBinaryProperty(last, UCHAR_WHITE_SPACE);
}

std::string RootLower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  return ToUTF8(s);
}

std::string_view FirstChars(std::string_view text, size_t n) {
  const char* s = text.data();
  int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (size_t count = 0; count < n && i < len; ++count) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
  }
  return text.substr(0, static_cast<size_t>(i));
}

std::string normalizeSearch(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) std::abort();  // the library's own data is missing
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normalized = nfkc->normalize(s, status);
  if (U_FAILURE(status)) return std::string();
  // A capital sigma always becomes the ordinary small sigma, never the word-final form.
  normalized.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x03A3)),
                            icu::UnicodeString(static_cast<UChar>(0x03C3)));
  normalized.toLower(icu::Locale::getRoot());
  icu::UnicodeString kept;
  for (int32_t i = 0; i < normalized.length();) {
    UChar32 c = normalized.char32At(i);
    i += U16_LENGTH(c);
    int8_t type = u_charType(c);
    bool number =
        type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    // Alphabetic is the letters, the letter numbers and Other_Alphabetic.
    bool word = c == '_' || number || u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
    kept.append(word ? c : static_cast<UChar32>(' '));
  }
  std::string out;
  for (const std::string& w : Words(ToUTF8(kept))) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string> Words(std::string_view normalized) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < normalized.size()) {
    while (i < normalized.size() && normalized[i] == ' ') ++i;
    size_t start = i;
    while (i < normalized.size() && normalized[i] != ' ') ++i;
    if (i > start) out.emplace_back(normalized.substr(start, i - start));
  }
  return out;
}

}  // namespace quorvel::toolregistry::internal
