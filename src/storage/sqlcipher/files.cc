#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/sqlcipher/errors.h"
#include "storage/sqlcipher/internal/files.h"

namespace quorvel::sqlcipher::internal {

bool validPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

base::Status checkPathAndKey(std::string_view path, std::string_view key) {
  if (!validPath(path) || key.empty() || key.size() > kMaxKey) return ErrInput;
  return base::Status();
}

base::Result<std::optional<struct stat>> member(const std::string& path, bool required) {
  struct stat st {};
  if (fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && !required) return std::optional<struct stat>();
    return ErrInput;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != getuid() ||
      (st.st_mode & 022) != 0 || (required && st.st_size <= 0)) {
    return ErrInput;
  }
  return std::optional<struct stat>(st);
}

base::Status absent(const std::string& path) {
  struct stat st {};
  if (fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return base::Status();
  }
  return ErrInput;
}

base::Result<struct stat> createNew(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrInput;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) return ErrInput;
  return st;
}

}  // namespace quorvel::sqlcipher::internal
