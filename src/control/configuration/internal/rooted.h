// Directory handles for the configuration files store, over the system's anchored,
// no-follow file access (base/fs.h): every name is resolved beneath an open directory, the
// last component is never followed when it is a symbolic link, and identities (device and
// inode) can be compared after opening. Nothing here ever opens a path from the root of
// the file system except `Dir::OpenPath`.
//
// Handles are owned (RAII) and not thread-safe; the configuration files store uses them
// under its operation token.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace quorvel::configuration::internal {

// The error of a failed system call, carrying the system's error number
// (`base::fs::OsErrorCode`); a missing entry is also `ErrNotExist`.
base::Error OSError(std::string_view op, std::string_view name, int err);
// `status` with a missing entry made `ErrNotExist`.
base::Error Classified(base::Error e);

struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileID&, const FileID&) = default;
};
inline FileID IDOf(const struct stat& st) { return FileID{st.st_dev, st.st_ino}; }

using Fd = base::fs::Fd;

// Helpers on an open file.
base::Result<struct stat> StatOf(const Fd& fd);
// Reads everything up to `limit` bytes; more than `limit` bytes available reads
// `limit` + 1 so the caller can tell.
base::Result<std::string> ReadAll(const Fd& fd, size_t limit);
base::Status WriteAll(const Fd& fd, std::string_view bytes);
base::Status SyncFile(const Fd& fd);
base::Status ChmodFile(const Fd& fd, mode_t mode);

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_*
};

// A handle on an open directory.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&&) noexcept = default;
  Dir& operator=(Dir&&) noexcept = default;

  // Opens an absolute path as a directory without following a final symbolic link.
  static base::Result<Dir> OpenPath(const std::string& path);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  base::Status Close() { return fd_.Close(); }

  // Status of the directory itself (".").
  base::Result<struct stat> Self() const { return StatOf(fd_); }
  // Status of `name` without following a symbolic link.
  base::Result<struct stat> Lstat(std::string_view name) const;
  // Status of `name` following symbolic links.
  base::Result<struct stat> StatFollow(std::string_view name) const;
  // Opens `name` as a directory, never following a symbolic link.
  base::Result<Dir> Open(std::string_view name) const;
  base::Status Mkdir(std::string_view name, mode_t mode) const;
  // Opens `name` read-only, without following a link and without blocking.
  base::Result<Fd> OpenRead(std::string_view name) const;
  // Creates `name` write-only and exclusively with `mode`, never following a link.
  base::Result<Fd> CreateExclusive(std::string_view name, mode_t mode) const;
  base::Status Unlink(std::string_view name) const;
  base::Status Rmdir(std::string_view name) const;
  // Every entry but "." and "..", in directory order.
  base::Result<std::vector<DirEntry>> Entries() const;
  base::Status Sync() const { return SyncFile(fd_); }
  base::Status Chmod(mode_t mode) const { return ChmodFile(fd_, mode); }
  // Removes `name` and, for a directory, everything beneath it, without following links.
  base::Status RemoveAll(std::string_view name) const;

 private:
  explicit Dir(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Renames `leaf` in `from` onto `target` in `to`, replacing an existing target.
base::Status RenameBetween(const Dir& from, std::string_view leaf, const Dir& to,
                           std::string_view target);

}  // namespace quorvel::configuration::internal
