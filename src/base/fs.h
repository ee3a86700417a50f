// Anchored, no-follow file access: the one helper through which the system opens files.
//
// Every open is relative to a directory descriptor the caller already holds, never follows
// a symbolic link in the final component and always sets close-on-exec, so a child process
// never inherits a descriptor by accident. Failures carry the system's error number
// (`OsErrorCode`), so callers can tell a missing name from other faults and turn both into
// their own refusals. Descriptors are owned by `Fd` and closed on every path.
//
// Everything here is stateless and thread-safe; an `Fd` is owned by one thread at a time.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvel::base::fs {

// The detail of an error that a system call reported.
struct OsError {
  int code;
};
// "<operation>: <strerror(code)>", carrying `OsError{code}`.
Error SystemError(std::string_view operation, int code);
// The system error number carried by `status`, or 0 when it carries none.
int OsErrorCode(const Status& status);
inline bool IsNotFound(const Status& status) { return OsErrorCode(status) == ENOENT; }

// An owned descriptor. Closing happens once; the destructor ignores a failed close.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Closes the descriptor; the system's error when close fails (the descriptor is gone
  // either way). Closing an empty Fd succeeds.
  Status Close();
  // Gives up ownership without closing.
  int Release() { return std::exchange(fd_, -1); }
  // A new close-on-exec descriptor of the same open file description.
  Result<Fd> Dup() const;

 private:
  int fd_ = -1;
};

// The identity of a file: device and inode.
struct FileID {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileID&) const = default;
};
inline FileID IdOf(const struct stat& st) {
  return FileID{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// True when every field that shows a change of the file is equal: device, inode, mode (type
// and permission bits), owner, group, link count, size, modification and status-change
// time to the nanosecond. Access time, block counts and the device number of special files
// are not compared.
bool SameMetadata(const struct stat& a, const struct stat& b);

// The user the process runs as (its real user id).
uid_t ProcessUser();

// Opens `name` relative to `dir` with `flags` plus O_NOFOLLOW and O_CLOEXEC. With O_PATH a
// final symbolic link is opened as the link itself; otherwise it fails with ELOOP.
Result<Fd> OpenAt(int dir, const std::string& name, int flags, mode_t mode = 0);
// As OpenAt, but follows a final symbolic link (still close-on-exec).
Result<Fd> OpenAtFollow(int dir, const std::string& name, int flags, mode_t mode = 0);
// Opens an absolute path (`/` included); no-follow and close-on-exec are added.
Result<Fd> OpenPath(const std::string& path, int flags);
// Reopens the object a descriptor names through "/proc/self/fd/<n>" with `flags` (plus
// close-on-exec): a path-only handle becomes a readable one on the very same inode.
Result<Fd> Reopen(int fd, int flags);

Result<struct stat> Fstat(int fd);
// Status of `name` under `dir`; follows a final symbolic link only when `follow` is set.
Result<struct stat> StatAt(int dir, const std::string& name, bool follow);
// True when `name` exists under `dir` as anything (a dangling link included); false when it
// does not exist; the system's error otherwise.
Result<bool> Exists(int dir, const std::string& name);

// The text of the symbolic link `name` under `dir`; refused (ENAMETOOLONG) when it has
// `limit` bytes or more.
Result<std::string> ReadLinkAt(int dir, const std::string& name, size_t limit = 4096);
// The path the kernel reports for an open descriptor (the "/proc/self/fd/<n>" link).
Result<std::string> DescriptorPath(int fd);
// The "/proc/self/fd/<n>" path of a descriptor.
std::string ProcFdPath(int fd);

// Reads from offset 0 with positional reads until end of file or `limit` bytes; the
// descriptor's own offset is neither used nor moved.
Result<std::string> ReadAtMost(int fd, size_t limit);
Status WriteAll(int fd, std::string_view data);
Status Sync(int fd);
Status Chmod(int fd, mode_t mode);

Status MkdirAt(int dir, const std::string& name, mode_t mode);
Status UnlinkAt(int dir, const std::string& name, bool directory = false);
// renameat2: `flags` 0, RENAME_NOREPLACE or RENAME_EXCHANGE.
Status RenameAt(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name,
                unsigned flags = 0);

// Non-blocking whole-file advisory lock (flock) on the open file description; fails with
// EWOULDBLOCK when another description holds a conflicting lock. Never waits.
Status TryLock(int fd, bool exclusive);

// Lists the names of a directory (without "." and ".."), `batch` at a time, through a fresh
// descriptor of the directory so the caller's own descriptor is left untouched.
class DirReader {
 public:
  static Result<DirReader> Open(int dir);
  // Appends up to `batch` names to `names`; false at the end of the directory.
  Result<bool> Next(size_t batch, std::vector<std::string>* names);

 private:
  explicit DirReader(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool end_ = false;
};

// True when `dir` and `name` give a private directory: a directory owned by the process
// user with permission bits exactly 0700.
bool IsPrivateDirectory(const struct stat& st);
// Creates the private directory `name` (0700) under `dir`; an existing private directory is
// accepted. Anything else existing under the name is refused (EEXIST).
Status EnsurePrivateDirectory(int dir, const std::string& name);
// Replaces `name` under `dir` atomically: writes a temporary name in the same directory
// (exclusive creation, `mode`, synced), renames it over `name` and syncs the directory. A
// failure leaves the old file as it was and removes the temporary name.
Status WriteFileAtomic(int dir, const std::string& name, std::string_view data, mode_t mode = 0600);

// Path helpers for texts (no file system access).
// Joins with exactly one "/" between the parts.
std::string JoinPath(std::string_view a, std::string_view b);
// Lexical cleaning: repeated "/" collapsed, "." dropped, ".." applied where possible, no
// trailing "/". "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace quorvel::base::fs
