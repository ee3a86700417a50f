// Text presentation for the chat channels: mixed right-to-left and left-to-right text made
// readable without changing its words, and long texts cut into transport messages.
//
// The base direction of a text comes from its words (`Analyze`). Rendering wraps every run
// of the opposite direction in a Unicode isolate (LRI or RLI ... PDI) and starts each line of
// a right-to-left text with a right-to-left mark; Markdown code (fenced blocks and inline
// spans) is never changed. `TransportChunks` cuts a text into messages of a bounded number
// of code points after rendering, at grapheme cluster boundaries, never inside a code
// region; each chunk is rendered on its own, so an isolate cut in two is closed at the end of
// one message and opened again at the start of the next.
//
// Pure functions over immutable tables: safe from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::presentation {

extern const base::Sentinel ErrLimit;      // "transport text limit must be positive"
extern const base::Sentinel ErrInvalidUTF8;  // "logical text must be valid UTF-8"
// "a protected Markdown code region exceeds the provider message limit"
extern const base::Sentinel ErrProtectedRegion;

inline constexpr std::string_view kLTR = "ltr";
inline constexpr std::string_view kRTL = "rtl";
inline constexpr std::string_view kProfile = "unicode_isolates";

// The direction analysis of one logical text.
struct Analysis {
  // "ltr" or "rtl"; none when no word has a strongly directional first letter.
  std::optional<std::string> BaseDirection;  // "base_direction"
  uint64_t ProtectedRegions = 0;             // "protected_regions"
  uint64_t RTLTokens = 0;                    // "rtl_tokens"
  uint64_t LTRTokens = 0;                    // "ltr_tokens"
  bool operator==(const Analysis&) const = default;
};

// One presentation of a text.
struct Rendered {
  std::string Profile;  // "profile": always "unicode_isolates"
  std::string Text;     // "text": what is sent
  Analysis analysis;    // "analysis": of the whole logical text, also on each of its chunks
  bool operator==(const Rendered&) const = default;
};

// The analysis of `text`. Bytes that are not UTF-8 read as U+FFFD.
Analysis Analyze(std::string_view text);

// `text` rendered for a channel. `ErrInvalidUTF8`.
base::Result<Rendered> UnicodeIsolates(std::string_view text);

// `text` cut into messages of at most `limit` code points each after rendering (a single
// grapheme cluster longer than the limit forms a message of its own); an empty text gives one
// empty message. `ErrLimit` for a limit below 1, `ErrInvalidUTF8`, and `ErrProtectedRegion`
// when a code region alone renders longer than the limit (then nothing is returned).
base::Result<std::vector<Rendered>> TransportChunks(std::string_view text, int64_t limit);

}  // namespace quorvel::presentation
