// File checks of the driver: path and key rules and the member check of a database file
// and its companions, always without following a final symbolic link.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::sqlcipher::internal {

inline constexpr size_t kMaxKey = 4096;
inline constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// The path is non-empty, absolute and free of NUL bytes.
bool validPath(std::string_view path);
// Both rules of every opening operation: `ErrInput` otherwise.
base::Status checkPathAndKey(std::string_view path, std::string_view key);

// The status of `path` taken without following a final link. Absent (no error) when nothing
// exists there and `required` is false. `ErrInput` when the status cannot be taken, when it
// is missing and required, or when the entry is not a regular file with one link, owned by
// the process's real user, without group or other write permission and (when required)
// non-empty.
base::Result<std::optional<struct stat>> member(const std::string& path, bool required);

// Ok when nothing exists at `path` (its status reports ENOENT); `ErrInput` otherwise.
base::Status absent(const std::string& path);

// Creates `path`: write-only, must be new, no following of a final link, close-on-exec,
// mode 0600; then takes the new file's status and closes it. `ErrInput` on failure.
base::Result<struct stat> createNew(const std::string& path);

inline bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace quorvel::sqlcipher::internal
