#include "base/fs.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "base/random.h"
#include "base/sha256.h"

namespace quorvel::base::fs {

Error SystemError(std::string_view operation, int code) {
  char buf[128];
  const char* text = strerror_r(code, buf, sizeof(buf));
  std::string message(operation);
  message += ": ";
  message += text;
  return Error::Typed(OsError{code}, std::move(message));
}

int OsErrorCode(const Status& status) {
  if (status.ok()) return 0;
  const OsError* e = status.error().As<OsError>();
  return e == nullptr ? 0 : e->code;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Close().IgnoreError();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { Close().IgnoreError(); }

Status Fd::Close() {
  if (fd_ < 0) return Status();
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return SystemError("close", errno);
  return Status();
}

Result<Fd> Fd::Dup() const {
  if (fd_ < 0) return SystemError("dup", EBADF);
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SystemError("dup", errno);
  return Fd(fd);
}

bool SameMetadata(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_nlink == b.st_nlink &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

uid_t ProcessUser() { return ::getuid(); }

namespace {

Result<Fd> OpenWith(int dir, const std::string& name, int flags, mode_t mode) {
  if (name.find('\0') != std::string::npos) return SystemError("open", EINVAL);
  for (;;) {
    int fd = ::openat(dir, name.c_str(), flags, mode);
    if (fd >= 0) return Fd(fd);
    if (errno == EINTR) continue;
    return SystemError("open " + name, errno);
  }
}

}  // namespace

Result<Fd> OpenAt(int dir, const std::string& name, int flags, mode_t mode) {
  return OpenWith(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

Result<Fd> OpenAtFollow(int dir, const std::string& name, int flags, mode_t mode) {
  return OpenWith(dir, name, (flags & ~O_NOFOLLOW) | O_CLOEXEC, mode);
}

Result<Fd> OpenPath(const std::string& path, int flags) {
  if (path.empty() || path[0] != '/') return SystemError("open", EINVAL);
  return OpenWith(AT_FDCWD, path, flags | O_NOFOLLOW | O_CLOEXEC, 0);
}

std::string ProcFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

Result<Fd> Reopen(int fd, int flags) {
  return OpenWith(AT_FDCWD, ProcFdPath(fd), (flags & ~O_NOFOLLOW) | O_CLOEXEC, 0);
}

Result<struct stat> Fstat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return SystemError("fstat", errno);
  return st;
}

Result<struct stat> StatAt(int dir, const std::string& name, bool follow) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return SystemError("stat " + name, errno);
  }
  return st;
}

Result<bool> Exists(int dir, const std::string& name) {
  auto st = StatAt(dir, name, false);
  if (st.ok()) return true;
  if (IsNotFound(st.status())) return false;
  return st.error();
}

Result<std::string> ReadLinkAt(int dir, const std::string& name, size_t limit) {
  std::string buf(limit, '\0');
  ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
  if (n < 0) return SystemError("readlink " + name, errno);
  if (static_cast<size_t>(n) >= limit) return SystemError("readlink " + name, ENAMETOOLONG);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

Result<std::string> DescriptorPath(int fd) {
  return ReadLinkAt(AT_FDCWD, ProcFdPath(fd), PATH_MAX + 1);
}

Result<std::string> ReadAtMost(int fd, size_t limit) {
  std::string out;
  char chunk[65536];
  uint64_t offset = 0;
  while (out.size() < limit) {
    size_t want = std::min(sizeof(chunk), limit - out.size());
    ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      explicit_bzero(chunk, sizeof(chunk));
      return SystemError("read", code);
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  explicit_bzero(chunk, sizeof(chunk));
  return out;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    if (n == 0) return SystemError("write", EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

Status Sync(int fd) {
  if (::fsync(fd) != 0) return SystemError("fsync", errno);
  return Status();
}

Status Chmod(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return SystemError("fchmod", errno);
  return Status();
}

Status MkdirAt(int dir, const std::string& name, mode_t mode) {
  if (::mkdirat(dir, name.c_str(), mode) != 0) return SystemError("mkdir " + name, errno);
  return Status();
}

Status UnlinkAt(int dir, const std::string& name, bool directory) {
  if (::unlinkat(dir, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
    return SystemError("unlink " + name, errno);
  }
  return Status();
}

Status RenameAt(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name,
                unsigned flags) {
  if (::syscall(SYS_renameat2, old_dir, old_name.c_str(), new_dir, new_name.c_str(), flags) != 0) {
    return SystemError("rename " + old_name, errno);
  }
  return Status();
}

Status TryLock(int fd, bool exclusive) {
  for (;;) {
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return Status();
    if (errno == EINTR) continue;
    return SystemError("flock", errno);
  }
}

Result<DirReader> DirReader::Open(int dir) {
  QUORVEL_ASSIGN_OR_RETURN(Fd fd, OpenAt(dir, ".", O_RDONLY | O_DIRECTORY));
  return DirReader(std::move(fd));
}

Result<bool> DirReader::Next(size_t batch, std::vector<std::string>* names) {
  size_t added = 0;
  if (buffer_.empty()) buffer_.resize(32768);
  while (added < batch) {
    if (pos_ >= len_) {
      if (end_) return false;
      long n = ::syscall(SYS_getdents64, fd_.get(), buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SystemError("getdents", errno);
      }
      if (n == 0) {
        end_ = true;
        return added > 0;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    struct Dirent64 {
      uint64_t d_ino;
      int64_t d_off;
      unsigned short d_reclen;
      unsigned char d_type;
      char d_name[];
    };
    auto* d = reinterpret_cast<Dirent64*>(buffer_.data() + pos_);
    pos_ += d->d_reclen;
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    names->emplace_back(name);
    ++added;
  }
  return true;
}

bool IsPrivateDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ProcessUser() && (st.st_mode & 07777) == 0700;
}

Status EnsurePrivateDirectory(int dir, const std::string& name) {
  Status made = MkdirAt(dir, name, 0700);
  if (!made.ok() && OsErrorCode(made) != EEXIST) return made;
  QUORVEL_ASSIGN_OR_RETURN(struct stat st, StatAt(dir, name, false));
  if (!IsPrivateDirectory(st)) return SystemError("private directory " + name, EEXIST);
  return Status();
}

Status WriteFileAtomic(int dir, const std::string& name, std::string_view data, mode_t mode) {
  unsigned char raw[8];
  QUORVEL_RETURN_IF_ERROR(RandomBytes(raw, sizeof(raw)));
  std::string temp = "." + name + "-" + HexLower(raw, sizeof(raw)) + ".tmp";
  QUORVEL_ASSIGN_OR_RETURN(Fd file, OpenAt(dir, temp, O_RDWR | O_CREAT | O_EXCL, mode));
  Status written = Chmod(file.get(), mode);
  if (written.ok()) written = WriteAll(file.get(), data);
  if (written.ok()) written = Sync(file.get());
  if (written.ok()) written = file.Close();
  if (written.ok()) written = RenameAt(dir, temp, dir, name);
  if (!written.ok()) {
    UnlinkAt(dir, temp).IgnoreError();
    return written;
  }
  return Sync(dir);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  std::string out(a);
  while (!out.empty() && out.back() == '/' && out.size() > 1) out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  if (b.empty()) return out;
  if (out.empty()) return std::string(b);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace quorvel::base::fs
