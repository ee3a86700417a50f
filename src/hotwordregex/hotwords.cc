#include "hotwordregex/hotwords.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdlib>

namespace quorvel::hotwordregex {
namespace {

constexpr UChar32 kCapitalSigma = 0x03A3;
constexpr UChar32 kSmallSigma = 0x03C3;

// The code point starting at byte i of valid or invalid UTF-8 (U+FFFD for a bad sequence).
UChar32 CodePointAt(std::string_view s, size_t i) {
  int32_t k = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), k, static_cast<int32_t>(s.size()), c);
  return c;
}

// The code point ending at byte i (> 0).
UChar32 CodePointBefore(std::string_view s, size_t i) {
  int32_t k = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_PREV_OR_FFFD(reinterpret_cast<const uint8_t*>(s.data()), 0, k, c);
  return c;
}

}  // namespace

base::Result<std::shared_ptr<const HotwordRegex>> CompileSourceHotwordRegex(
    const base::Context& ctx, std::string_view pattern) {
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const Regexp> re, Compile(ctx, pattern));
  return std::shared_ptr<const HotwordRegex>(std::move(re));
}

std::string normalizeHotword(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // The NFKC data is part of ICU's own library; without it nothing here can work.
  if (U_FAILURE(status)) std::abort();
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normalized = nfkc->normalize(s, status);
  if (U_FAILURE(status)) std::abort();
  // Lower-casing a capital sigma depends on its context (the final form at the end of a
  // word); hotwords compare every sigma alike, so it is replaced before lower-casing.
  normalized.findAndReplace(icu::UnicodeString(kCapitalSigma), icu::UnicodeString(kSmallSigma));
  normalized.toLower(icu::Locale::getRoot());

  std::string out;
  bool pending_space = false;
  for (int32_t i = 0; i < normalized.length();) {
    UChar32 c = normalized.char32At(i);
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, c, error);
    if (error) continue;  // a lone surrogate cannot come out of valid input
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool hotwordWord(int32_t c) {
  if (c == '_') return true;
  if (c < 0 || c > 0x10FFFF) return false;
  if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) return true;
  // Alphabetic is the letters, letter numbers and Other_Alphabetic, so beside L and N it
  // adds exactly Other_Alphabetic.
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

base::Result<bool> LiteralHotwordMatches(const base::Context& ctx, std::string_view text,
                                         std::string_view literal) {
  if (literal.empty()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    return false;
  }
  const bool word_first = hotwordWord(CodePointAt(literal, 0));
  const bool word_last = hotwordWord(CodePointBefore(literal, literal.size()));
  size_t offset = 0;
  for (;;) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const size_t e = text.find(literal, offset);
    if (e == std::string_view::npos) return false;
    const size_t f = e + literal.size();
    const bool left = !word_first || e == 0 || !hotwordWord(CodePointBefore(text, e));
    const bool right = !word_last || f == text.size() || !hotwordWord(CodePointAt(text, f));
    if (left && right) return true;
    offset = f;
  }
}

}  // namespace quorvel::hotwordregex
