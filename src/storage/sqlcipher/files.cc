#include "storage/sqlcipher/internal/files.h"

#include "base/fs.h"
#include "storage/sqlcipher/errors.h"

namespace quorvel::sqlcipher::internal {

namespace fs = base::fs;

bool validPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

base::Status checkPathAndKey(std::string_view path, std::string_view key) {
  if (!validPath(path) || key.empty() || key.size() > kMaxKey) return ErrInput;
  return base::Status();
}

base::Result<std::optional<struct stat>> member(const std::string& path, bool required) {
  base::Result<struct stat> st = fs::StatAt(AT_FDCWD, path, false);
  if (!st.ok()) {
    if (fs::IsNotFound(st.status()) && !required) return std::optional<struct stat>();
    return ErrInput;
  }
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || st->st_uid != fs::ProcessUser() ||
      (st->st_mode & 022) != 0 || (required && st->st_size <= 0)) {
    return ErrInput;
  }
  return std::optional<struct stat>(*st);
}

base::Status absent(const std::string& path) {
  base::Result<struct stat> st = fs::StatAt(AT_FDCWD, path, false);
  if (!st.ok() && fs::IsNotFound(st.status())) return base::Status();
  return ErrInput;
}

base::Result<struct stat> createNew(const std::string& path) {
  base::Result<fs::Fd> fd = fs::OpenAt(AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd.ok()) return ErrInput;
  base::Result<struct stat> st = fs::Fstat(fd->get());
  base::Status closed = fd->Close();
  if (!st.ok() || !closed.ok()) return ErrInput;
  return *st;
}

}  // namespace quorvel::sqlcipher::internal
