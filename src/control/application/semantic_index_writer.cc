#include "control/application/semantic_index_writer.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "control/application/errors.h"
#include "storage/corestore/identifiers.h"

namespace quorvel::application {

using base::Error;
using base::Result;
using base::Status;
namespace fs = base::fs;

const base::Sentinel ErrNotExist("file does not exist");

namespace {

constexpr size_t kInventoryBatch = 128;
constexpr size_t kInventoryLimit = 100000;

bool OwnedDirectory(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == fs::ProcessUser() && (st.st_mode & 022) == 0;
}

bool PrivateFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == fs::ProcessUser() && (st.st_mode & 077) == 0 &&
         st.st_size >= 0;
}

std::vector<std::string> SplitPath(const std::string& p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string BaseName(const std::string& relative) {
  size_t slash = relative.rfind('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

class SemanticIndexWriter::Token {
 public:
  explicit Token(SemanticIndexWriter* w) : w_(w) {}
  Token(Token&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
  Token& operator=(Token&&) = delete;
  ~Token() {
    if (w_ != nullptr) w_->release();
  }

 private:
  SemanticIndexWriter* w_;
};

SemanticIndexWriter::SemanticIndexWriter(std::string home, std::shared_ptr<const base::Secret> key,
                                         Check check, std::shared_ptr<SideDatabaseDriver> driver)
    : home_(std::move(home)),
      key_(std::move(key)),
      check_(std::move(check)),
      driver_(std::move(driver)) {}

void SemanticIndexWriter::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    token_held_ = false;
  }
  cv_.notify_one();
}

Result<SemanticIndexWriter::Token> SemanticIndexWriter::prologue(const base::Context& ctx,
                                                                 bool needs_serve) {
  if (!check_ || (needs_serve && !key_)) return Error(ErrStartup);
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  {
    std::unique_lock<std::mutex> lock(mu_);
    QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, cv_, [this] { return !token_held_; }));
    token_held_ = true;
  }
  Token token(this);
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (closing_) return Error(ErrState);
  QUORVEL_RETURN_IF_ERROR(check_(ctx));
  return token;
}

Result<std::string> SemanticIndexWriter::semanticWriteDirectories(const std::string& home,
                                                                  const std::string& relative,
                                                                  bool create, Chain* chain) {
  chain->clear();
  if (relative.empty() || relative == "." || relative[0] == '/' ||
      relative.find('\0') != std::string::npos || fs::CleanPath(relative) != relative) {
    return Error(ErrStartup);
  }
  auto home_fd = fs::OpenPath(home, O_RDONLY | O_DIRECTORY);
  if (!home_fd.ok()) return Error(ErrStartup);
  Directory top;
  top.fd = std::move(*home_fd);
  auto st = fs::Fstat(top.fd.get());
  if (!st.ok() || !OwnedDirectory(*st)) return Error(ErrStartup);
  top.st = *st;
  chain->push_back(std::move(top));

  std::vector<std::string> parts = {"state", "semantic"};
  std::vector<std::string> rel = SplitPath(relative);
  rel.pop_back();  // the file itself
  for (const std::string& p : rel) {
    if (p == ".") continue;
    if (p.empty() || p == "..") {
      chain->clear();
      return Error(ErrStartup);
    }
    parts.push_back(p);
  }
  for (const std::string& name : parts) {
    int parent = chain->back().fd.get();
    auto fd = fs::OpenAt(parent, name, O_RDONLY | O_DIRECTORY);
    if (!fd.ok() && fs::IsNotFound(fd.status()) && create && name != "state") {
      Status made = fs::MkdirAt(parent, name, 0700);
      if (!made.ok() && fs::OsErrorCode(made) != EEXIST) {
        chain->clear();
        return Error(ErrStartup);
      }
      fd = fs::OpenAt(parent, name, O_RDONLY | O_DIRECTORY);
    }
    if (!fd.ok()) {
      bool missing = fs::IsNotFound(fd.status());
      chain->clear();
      return missing && !create ? Error(ErrNotExist) : Error(ErrStartup);
    }
    Directory d;
    d.parent = parent;
    d.fd = std::move(*fd);
    d.name = name;
    auto dst = fs::Fstat(d.fd.get());
    if (!dst.ok() || !OwnedDirectory(*dst)) {
      chain->clear();
      return Error(ErrStartup);
    }
    d.st = *dst;
    chain->push_back(std::move(d));
  }
  return fs::JoinPath(fs::JoinPath(home, "state/semantic"), relative);
}

Status SemanticIndexWriter::semanticDirectoriesCurrent(const std::string& home,
                                                       const Chain& chain) {
  for (const Directory& d : chain) {
    struct stat now {};
    if (d.parent < 0) {
      if (::lstat(home.c_str(), &now) != 0) return Error(ErrStartup);
    } else {
      auto st = fs::StatAt(d.parent, d.name, false);
      if (!st.ok()) return Error(ErrStartup);
      now = *st;
    }
    if (!(fs::IdOf(now) == fs::IdOf(d.st)) || !OwnedDirectory(now)) return Error(ErrStartup);
  }
  return Status();
}

Status SemanticIndexWriter::Update(const base::Context& ctx, const std::string& relative,
                                   bool create, const std::function<Status(SideSession&)>& write) {
  if (!write) return Error(ErrStartup);
  QUORVEL_ASSIGN_OR_RETURN(Token token, prologue(ctx, true));
  Chain chain;
  QUORVEL_ASSIGN_OR_RETURN(std::string path,
                           semanticWriteDirectories(home_, relative, create, &chain));
  QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
  const int dir = chain.back().fd.get();
  const std::string base = BaseName(relative);
  if (!create) {
    auto st = fs::StatAt(dir, base, false);
    if (!st.ok()) return fs::IsNotFound(st.status()) ? Error(ErrNotExist) : Error(ErrStartup);
    if (!S_ISREG(st->st_mode)) return Error(ErrStartup);
  }
  if (!key_ || key_->empty()) return Error(ErrStartup);
  if (!driver_) return Error(ErrNotAvailable);
  std::string key(key_->Reveal());
  auto db =
      create ? driver_->CreateExclusive(ctx, path, key) : driver_->OpenExisting(ctx, path, key);
  std::fill(key.begin(), key.end(), '\0');
  if (!db.ok()) return db.error();
  retained_.push_back(std::move(*db));
  SideDatabase* database = retained_.back().get();
  Status result = [&]() -> Status {
    QUORVEL_RETURN_IF_ERROR(check_(ctx));
    QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
    QUORVEL_RETURN_IF_ERROR(database->Update(ctx, [&](SideSession& session) -> Status {
      QUORVEL_RETURN_IF_ERROR(check_(ctx));
      QUORVEL_RETURN_IF_ERROR(write(session));
      QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
      return check_(ctx);
    }));
    QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
    return check_(ctx);
  }();
  Status closed = database->Close();
  if (closed.ok()) {
    retained_.pop_back();
    return result;
  }
  closing_ = true;
  return result.ok() ? closed : Status(Error::Join({result.error(), closed.error()}));
}

Status SemanticIndexWriter::Finalize(const base::Context& ctx, const std::string& building,
                                     const std::string& final_name) {
  constexpr std::string_view kBuilding = ".building";
  if (!EndsWith(building, ".db.building") ||
      final_name != building.substr(0, building.size() - kBuilding.size())) {
    return Error(ErrStartup);
  }
  QUORVEL_ASSIGN_OR_RETURN(Token token, prologue(ctx, true));
  Chain chain;
  QUORVEL_ASSIGN_OR_RETURN(std::string path,
                           semanticWriteDirectories(home_, building, false, &chain));
  QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
  const int dir = chain.back().fd.get();
  const std::string building_base = BaseName(building);
  const std::string final_base = BaseName(final_name);
  auto existing = fs::StatAt(dir, final_base, false);
  if (existing.ok() || !fs::IsNotFound(existing.status())) return Error(ErrStartup);
  if (!key_ || key_->empty()) return Error(ErrStartup);
  if (!driver_) return Error(ErrNotAvailable);
  std::string key(key_->Reveal());
  auto db = driver_->OpenExisting(ctx, path, key);
  std::fill(key.begin(), key.end(), '\0');
  if (!db.ok()) return db.error();
  retained_.push_back(std::move(*db));
  SideDatabase* database = retained_.back().get();
  auto identity = database->FileIdentity(ctx);
  Status s = identity.ok() ? database->Checkpoint(ctx) : identity.status();
  Status closed = database->Close();
  if (!closed.ok()) {
    closing_ = true;
    return s.ok() ? closed : Status(Error::Join({s.error(), closed.error()}));
  }
  retained_.pop_back();
  QUORVEL_RETURN_IF_ERROR(s);
  QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
  QUORVEL_RETURN_IF_ERROR(check_(ctx));
  auto now = fs::StatAt(dir, building_base, false);
  if (!now.ok() || !S_ISREG(now->st_mode) || !(fs::IdOf(*now) == *identity)) {
    return Error(ErrStartup);
  }
  {
    QUORVEL_ASSIGN_OR_RETURN(fs::Fd file, fs::OpenAt(dir, building_base, O_RDONLY));
    QUORVEL_RETURN_IF_ERROR(fs::Sync(file.get()));
    QUORVEL_RETURN_IF_ERROR(file.Close());
  }
  QUORVEL_RETURN_IF_ERROR(check_(ctx));
  QUORVEL_RETURN_IF_ERROR(fs::RenameAt(dir, building_base, dir, final_base, RENAME_NOREPLACE));
  QUORVEL_RETURN_IF_ERROR(fs::Sync(dir));
  QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
  return check_(ctx);
}

Result<SemanticIndexWriter::FileStats> SemanticIndexWriter::Stats(const base::Context& ctx,
                                                                  const std::string& relative) {
  QUORVEL_ASSIGN_OR_RETURN(Token token, prologue(ctx, false));
  Chain chain;
  QUORVEL_RETURN_IF_ERROR(semanticWriteDirectories(home_, relative, false, &chain).status());
  QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
  const int dir = chain.back().fd.get();
  FileStats out;
  const std::string base = BaseName(relative);
  for (int i = 0; i < 2; ++i) {
    std::string name = i == 0 ? base : base + "-wal";
    auto fd = fs::OpenAt(dir, name, O_RDONLY);
    if (!fd.ok()) {
      if (i == 1 && fs::IsNotFound(fd.status())) break;
      return Error(ErrStartup);
    }
    auto st = fs::Fstat(fd->get());
    if (!st.ok() || !PrivateFile(*st)) return Error(ErrStartup);
    (i == 0 ? out.file : out.wal) = st->st_size;
  }
  QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
  QUORVEL_RETURN_IF_ERROR(check_(ctx));
  return out;
}

Result<int64_t> SemanticIndexWriter::Delete(const base::Context& ctx, const std::string& relative,
                                            int64_t* reclaimed_out) {
  int64_t reclaimed = 0;
  auto report = [&](Status s) -> Result<int64_t> {
    if (reclaimed_out != nullptr) *reclaimed_out = reclaimed;
    if (!s.ok()) return std::move(s).error();
    return reclaimed;
  };
  QUORVEL_ASSIGN_OR_RETURN(Token token, prologue(ctx, false));
  if (!retained_.empty()) return Error(ErrState);
  Chain chain;
  auto path = semanticWriteDirectories(home_, relative, false, &chain);
  if (!path.ok()) {
    if (path.Is(ErrNotExist)) return report(Status());
    return path.error();
  }
  QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
  const int dir = chain.back().fd.get();
  const std::string base = BaseName(relative);
  std::vector<std::pair<std::string, struct stat>> selected;
  for (const std::string& name : {base, base + "-wal", base + "-shm"}) {
    auto st = fs::StatAt(dir, name, false);
    if (!st.ok()) {
      if (fs::IsNotFound(st.status())) continue;
      return Error(ErrStartup);
    }
    if (!PrivateFile(*st) || st->st_nlink != 1) return Error(ErrStartup);
    selected.emplace_back(name, *st);
  }
  for (const auto& [name, seen] : selected) {
    if (Status s = check_(ctx); !s.ok()) return report(s);
    if (Status s = semanticDirectoriesCurrent(home_, chain); !s.ok()) return report(s);
    auto now = fs::StatAt(dir, name, false);
    if (!now.ok() || !fs::SameMetadata(*now, seen)) return report(Error(ErrStartup));
    if (Status s = fs::UnlinkAt(dir, name); !s.ok()) return report(s);
    reclaimed += seen.st_size;
  }
  if (Status s = fs::Sync(dir); !s.ok()) return report(s);
  return report(check_(ctx));
}

Result<uint64_t> SemanticIndexWriter::AvailableBytes(const base::Context& ctx) {
  QUORVEL_ASSIGN_OR_RETURN(Token token, prologue(ctx, false));
  QUORVEL_ASSIGN_OR_RETURN(fs::Fd home, fs::OpenPath(home_, O_RDONLY | O_DIRECTORY));
  QUORVEL_ASSIGN_OR_RETURN(fs::Fd state, fs::OpenAt(home.get(), "state", O_RDONLY | O_DIRECTORY));
  QUORVEL_ASSIGN_OR_RETURN(struct stat hst, fs::Fstat(home.get()));
  QUORVEL_ASSIGN_OR_RETURN(struct stat sst, fs::Fstat(state.get()));
  if (!OwnedDirectory(hst) || !OwnedDirectory(sst) || hst.st_uid != sst.st_uid) {
    return Error(ErrStartup);
  }
  struct statvfs vfs {};
  if (::fstatvfs(state.get(), &vfs) != 0) return fs::SystemError("statfs", errno);
  if (vfs.f_bsize == 0) return Error(ErrStartup);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(vfs.f_bavail),
                             static_cast<uint64_t>(vfs.f_bsize), &bytes)) {
    return Error(ErrStartup);
  }
  QUORVEL_RETURN_IF_ERROR(check_(ctx));
  return bytes;
}

Result<std::vector<SemanticGenerationFile>> SemanticIndexWriter::Inventory(
    const base::Context& ctx) {
  QUORVEL_ASSIGN_OR_RETURN(Token token, prologue(ctx, false));
  std::vector<SemanticGenerationFile> out;
  {
    // `semanticInventoryAbsent`.
    auto home = fs::OpenPath(home_, O_RDONLY | O_DIRECTORY);
    if (!home.ok()) return Error(ErrStartup);
    auto state = fs::OpenAt(home->get(), "state", O_RDONLY | O_DIRECTORY);
    if (!state.ok()) return Error(ErrStartup);
    auto semantic = fs::StatAt(state->get(), "semantic", false);
    if (!semantic.ok()) {
      if (!fs::IsNotFound(semantic.status())) return Error(ErrStartup);
      QUORVEL_RETURN_IF_ERROR(check_(ctx));
      return out;
    }
  }
  Chain chain;
  QUORVEL_RETURN_IF_ERROR(semanticWriteDirectories(home_, "inventory", false, &chain).status());
  QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
  const int semantic = chain.back().fd.get();
  size_t visits = 0;
  auto list = [&](int dir, const std::function<Status(const std::string&)>& visit) -> Status {
    QUORVEL_ASSIGN_OR_RETURN(fs::DirReader reader, fs::DirReader::Open(dir));
    for (;;) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      std::vector<std::string> names;
      QUORVEL_ASSIGN_OR_RETURN(bool more, reader.Next(kInventoryBatch, &names));
      for (const std::string& name : names) {
        if (++visits > kInventoryLimit) return Error(ErrStartup);
        QUORVEL_RETURN_IF_ERROR(visit(name));
      }
      if (!more) return Status();
    }
  };
  QUORVEL_RETURN_IF_ERROR(list(semantic, [&](const std::string& agent) -> Status {
    if (agent.size() != 30 || agent.compare(0, 6, "agent-") != 0) return Status();
    auto st = fs::StatAt(semantic, agent, false);
    if (!st.ok()) return st.status();
    if (!S_ISDIR(st->st_mode)) return Status();
    QUORVEL_ASSIGN_OR_RETURN(fs::Fd dir, fs::OpenAt(semantic, agent, O_RDONLY | O_DIRECTORY));
    QUORVEL_ASSIGN_OR_RETURN(struct stat opened, fs::Fstat(dir.get()));
    if (!OwnedDirectory(opened)) return Error(ErrStartup);
    QUORVEL_RETURN_IF_ERROR(list(dir.get(), [&](const std::string& name) -> Status {
      auto fst = fs::StatAt(dir.get(), name, false);
      if (!fst.ok()) return fst.status();
      if (!S_ISREG(fst->st_mode)) return Status();
      if (name.compare(0, 11, "generation-") != 0) return Status();
      std::string rest = name.substr(11);
      if (EndsWith(rest, ".db.building")) {
        rest.resize(rest.size() - 12);
      } else if (EndsWith(rest, ".db")) {
        rest.resize(rest.size() - 3);
      } else {
        return Status();
      }
      if (!corestore::normalizedUUID(rest)) return Status();
      if (fst->st_uid != fs::ProcessUser() || fst->st_size < 0) return Error(ErrStartup);
      int64_t bytes = fst->st_size;
      auto wal = fs::StatAt(dir.get(), name + "-wal", false);
      if (wal.ok() && S_ISREG(wal->st_mode) && wal->st_size >= 0) bytes += wal->st_size;
      SemanticGenerationFile f;
      f.RelativePath = agent + "/" + name;
      f.Modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(fst->st_mtim.tv_sec) +
              std::chrono::nanoseconds(fst->st_mtim.tv_nsec)));
      f.Bytes = bytes;
      out.push_back(std::move(f));
      return Status();
    }));
    auto again = fs::StatAt(semantic, agent, false);
    if (!again.ok() || !S_ISDIR(again->st_mode) || !(fs::IdOf(*again) == fs::IdOf(opened))) {
      return Error(ErrStartup);
    }
    return Status();
  }));
  QUORVEL_RETURN_IF_ERROR(semanticDirectoriesCurrent(home_, chain));
  QUORVEL_RETURN_IF_ERROR(check_(ctx));
  return out;
}

Status SemanticIndexWriter::Close(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  {
    std::unique_lock<std::mutex> lock(mu_);
    QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, cv_, [this] { return !token_held_; }));
    token_held_ = true;
  }
  Token token(this);
  closing_ = true;
  std::vector<Error> errors;
  for (auto it = retained_.begin(); it != retained_.end();) {
    Status s = (*it)->Close();
    if (s.ok()) {
      it = retained_.erase(it);
    } else {
      errors.push_back(s.error());
      ++it;
    }
  }
  if (errors.empty()) return Status();
  return Error::Join(std::move(errors));
}

}  // namespace quorvel::application
