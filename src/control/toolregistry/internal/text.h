// Unicode text rules of families and search. Pure, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::toolregistry::internal {

// Valid UTF-8, non-empty, no white space at either end, at most `max_chars` characters, no
// control character and no bidirectional formatting character.
bool ValidFamilyText(std::string_view text, size_t max_chars);
// Lower-cased in the root locale.
std::string RootLower(std::string_view text);
// At most the first `n` characters of `text` (an invalid byte counts as one character).
std::string_view FirstChars(std::string_view text, size_t n);
// `normalizeSearch`: NFKC, root-locale lower case with capital sigma always the ordinary
// small sigma, every character that is not a letter, number, Other_Alphabetic or "_"
// replaced by a space, words joined by single spaces.
std::string normalizeSearch(std::string_view text);
// The words of a normalised text.
std::vector<std::string> Words(std::string_view normalized);

}  // namespace quorvel::toolregistry::internal
