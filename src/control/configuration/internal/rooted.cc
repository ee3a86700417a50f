#include "control/configuration/internal/rooted.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/configuration/errors.h"

namespace quorvel::configuration::internal {

base::Error OSError(std::string_view op, std::string_view name, int err) {
  std::string context = std::string(op) + " " + std::string(name);
  if (err == ENOENT) return base::Error(ErrNotExist).Wrap(context);
  return base::Error::Message(context + ": " + std::strerror(err));
}

namespace {

std::string Name(std::string_view name) { return std::string(name); }

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status Fd::Close() {
  if (fd_ < 0) return base::Status();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return OSError("close", "", errno);
  return base::Status();
}

base::Result<struct stat> Fd::Stat() const {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return OSError("fstat", "", errno);
  return st;
}

base::Result<std::string> Fd::ReadAll(size_t limit) const {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd_, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("read", "", errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

base::Status Fd::WriteAll(std::string_view bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("write", "", errno);
    }
    if (n == 0) return base::Error::Message("write: short write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Status();
}

base::Status Fd::Sync() const {
  if (::fsync(fd_) != 0) return OSError("fsync", "", errno);
  return base::Status();
}

base::Status Fd::Chmod(mode_t mode) const {
  if (::fchmod(fd_, mode) != 0) return OSError("fchmod", "", errno);
  return base::Status();
}

base::Result<Dir> Dir::OpenPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return OSError("open", path, errno);
  return Dir(Fd(fd));
}

base::Result<struct stat> Dir::Lstat(std::string_view name) const {
  struct stat st{};
  if (::fstatat(fd(), Name(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return OSError("lstat", name, errno);
  }
  return st;
}

base::Result<struct stat> Dir::StatFollow(std::string_view name) const {
  struct stat st{};
  if (::fstatat(fd(), Name(name).c_str(), &st, 0) != 0) return OSError("stat", name, errno);
  return st;
}

base::Result<Dir> Dir::Open(std::string_view name) const {
  int f = ::openat(fd(), Name(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) return OSError("open", name, errno);
  return Dir(Fd(f));
}

base::Status Dir::Mkdir(std::string_view name, mode_t mode) const {
  if (::mkdirat(fd(), Name(name).c_str(), mode) != 0) return OSError("mkdir", name, errno);
  return base::Status();
}

base::Result<Fd> Dir::OpenRead(std::string_view name) const {
  int f = ::openat(fd(), Name(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f < 0) return OSError("open", name, errno);
  return Fd(f);
}

base::Result<Fd> Dir::CreateExclusive(std::string_view name, mode_t mode) const {
  int f = ::openat(fd(), Name(name).c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (f < 0) return OSError("create", name, errno);
  return Fd(f);
}

base::Status Dir::Unlink(std::string_view name) const {
  if (::unlinkat(fd(), Name(name).c_str(), 0) != 0) return OSError("remove", name, errno);
  return base::Status();
}

base::Status Dir::Rmdir(std::string_view name) const {
  if (::unlinkat(fd(), Name(name).c_str(), AT_REMOVEDIR) != 0) {
    return OSError("remove", name, errno);
  }
  return base::Status();
}

base::Result<std::vector<DirEntry>> Dir::Entries() const {
  int f = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return OSError("open", ".", errno);
  DIR* d = ::fdopendir(f);
  if (d == nullptr) {
    int err = errno;
    ::close(f);
    return OSError("opendir", ".", err);
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return OSError("readdir", ".", err);
      return out;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
    }
    out.push_back(DirEntry{std::string(n), type});
  }
}

base::Status Dir::RemoveAll(std::string_view name) const {
  auto st = Lstat(name);
  if (!st.ok()) return st.error().Is(ErrNotExist) ? base::Status() : st.status();
  if (!S_ISDIR(st->st_mode)) return Unlink(name);
  auto sub = Open(name);
  if (!sub.ok()) return sub.status();
  auto entries = sub->Entries();
  if (!entries.ok()) return entries.status();
  for (const DirEntry& e : *entries) QUORVEL_RETURN_IF_ERROR(sub->RemoveAll(e.name));
  QUORVEL_RETURN_IF_ERROR(sub->Close());
  return Rmdir(name);
}

base::Status RenameBetween(const Dir& from, std::string_view leaf, const Dir& to,
                           std::string_view target) {
  if (::renameat(from.fd(), std::string(leaf).c_str(), to.fd(), std::string(target).c_str()) !=
      0) {
    return OSError("rename", leaf, errno);
  }
  return base::Status();
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n) return false;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace quorvel::configuration::internal
