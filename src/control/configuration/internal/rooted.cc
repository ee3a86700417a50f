#include "control/configuration/internal/rooted.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "control/configuration/errors.h"

namespace quorvel::configuration::internal {

namespace fs = base::fs;

base::Error OSError(std::string_view op, std::string_view name, int err) {
  return Classified(fs::SystemError(std::string(op) + " " + std::string(name), err));
}

base::Error Classified(base::Error e) {
  if (fs::IsNotFound(base::Status(e))) {
    return base::Error::Opaque(e.message(), {base::Error(ErrNotExist), e});
  }
  return e;
}

namespace {

base::Status Check(base::Status s) {
  if (s.ok()) return s;
  return Classified(std::move(s).error());
}

template <typename T>
base::Result<T> Check(base::Result<T> r) {
  if (r.ok()) return r;
  return Classified(std::move(r).error());
}

std::string Name(std::string_view name) { return std::string(name); }

}  // namespace

base::Result<struct stat> StatOf(const Fd& fd) { return Check(fs::Fstat(fd.get())); }

base::Result<std::string> ReadAll(const Fd& fd, size_t limit) {
  return Check(fs::ReadAtMost(fd.get(), limit + 1));
}

base::Status WriteAll(const Fd& fd, std::string_view bytes) {
  return Check(fs::WriteAll(fd.get(), bytes));
}

base::Status SyncFile(const Fd& fd) { return Check(fs::Sync(fd.get())); }

base::Status ChmodFile(const Fd& fd, mode_t mode) { return Check(fs::Chmod(fd.get(), mode)); }

base::Result<Dir> Dir::OpenPath(const std::string& path) {
  QUORVEL_ASSIGN_OR_RETURN(Fd fd, Check(fs::OpenPath(path, O_RDONLY | O_DIRECTORY)));
  return Dir(std::move(fd));
}

base::Result<struct stat> Dir::Lstat(std::string_view name) const {
  return Check(fs::StatAt(fd(), Name(name), false));
}

base::Result<struct stat> Dir::StatFollow(std::string_view name) const {
  return Check(fs::StatAt(fd(), Name(name), true));
}

base::Result<Dir> Dir::Open(std::string_view name) const {
  QUORVEL_ASSIGN_OR_RETURN(Fd f, Check(fs::OpenAt(fd(), Name(name), O_RDONLY | O_DIRECTORY)));
  return Dir(std::move(f));
}

base::Status Dir::Mkdir(std::string_view name, mode_t mode) const {
  return Check(fs::MkdirAt(fd(), Name(name), mode));
}

base::Result<Fd> Dir::OpenRead(std::string_view name) const {
  return Check(fs::OpenAt(fd(), Name(name), O_RDONLY | O_NONBLOCK));
}

base::Result<Fd> Dir::CreateExclusive(std::string_view name, mode_t mode) const {
  return Check(fs::OpenAt(fd(), Name(name), O_WRONLY | O_CREAT | O_EXCL, mode));
}

base::Status Dir::Unlink(std::string_view name) const {
  return Check(fs::UnlinkAt(fd(), Name(name), false));
}

base::Status Dir::Rmdir(std::string_view name) const {
  return Check(fs::UnlinkAt(fd(), Name(name), true));
}

base::Result<std::vector<DirEntry>> Dir::Entries() const {
  QUORVEL_ASSIGN_OR_RETURN(fs::DirReader reader, Check(fs::DirReader::Open(fd())));
  std::vector<std::string> names;
  for (;;) {
    QUORVEL_ASSIGN_OR_RETURN(bool more, Check(reader.Next(256, &names)));
    if (!more) break;
  }
  std::vector<DirEntry> out;
  out.reserve(names.size());
  for (std::string& n : names) {
    unsigned char type = DT_UNKNOWN;
    auto st = fs::StatAt(fd(), n, false);
    if (st.ok()) {
      type = S_ISDIR(st->st_mode)   ? DT_DIR
             : S_ISREG(st->st_mode) ? DT_REG
             : S_ISLNK(st->st_mode) ? DT_LNK
                                    : DT_UNKNOWN;
    }
    out.push_back(DirEntry{std::move(n), type});
  }
  return out;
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
  return Check(fs::RenameAt(from.fd(), std::string(leaf), to.fd(), std::string(target)));
}

}  // namespace quorvel::configuration::internal
