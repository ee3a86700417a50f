// Unicode helpers over UTF-8 text: code points, white space and trimming. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::base {

// Decodes the code point at `*pos` of UTF-8 text and moves past it. A byte that does not
// start a complete sequence reads as U+FFFD and moves one byte on, so malformed text never
// reads past its end. Precondition: `*pos < text.size()`.
uint32_t NextCodePoint(std::string_view text, size_t* pos);
// Code points of valid UTF-8 text (bytes that do not continue a sequence).
size_t CodePoints(std::string_view text);
// Whether the Unicode code point `c` is white space (the White_Space property).
bool IsUnicodeSpace(uint32_t c);
// `text` without Unicode white space at both ends.
std::string_view TrimSpace(std::string_view text);

}  // namespace quorvel::base
