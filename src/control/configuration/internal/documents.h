// Helpers of the house and agent documents.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace quorvel::configuration::internal {

// The text without the bidirectional control characters U+061C, U+200E, U+200F, U+202A to
// U+202E and U+2066 to U+2069.
std::string WithoutBidiControls(std::string_view text);
// Whether the text holds nothing but Unicode white space.
bool Blank(std::string_view text);

// A regular file that grants nothing to group or others, with one link, owned by us.
inline bool PrivateDocumentFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_nlink == 1 &&
         st.st_uid == ::getuid();
}
// A directory that grants nothing to group or others, owned by us.
inline bool PrivateDocumentDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::getuid();
}

}  // namespace quorvel::configuration::internal
