// Character-level helpers of the prompt texts. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::conversation::internal {

// The character starting at `*pos`, advancing `*pos` past it. A byte that does not start a
// valid UTF-8 sequence reads as U+FFFD and advances by one byte. Precondition: *pos < size.
char32_t NextChar(std::string_view text, size_t* pos);

// U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069.
bool BidiFormatting(char32_t c);
// The Unicode White_Space characters.
bool WhiteSpace(char32_t c);
// `text` without white space at either end.
std::string_view TrimWhiteSpace(std::string_view text);

// The longest prefix of valid UTF-8 `text` of at most `limit` bytes that ends on a character
// boundary.
std::string_view CutUTF8(std::string_view text, size_t limit);

// `pattern` with each "%s" or "%d" replaced by the next of `args`, in order.
std::string Fill(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace quorvel::conversation::internal
