#include "control/configuration/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/json_reader.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/files_state.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

using internal::Dir;
using internal::DirEntry;
using internal::DiskSnapshot;
using internal::DiskSources;
using internal::FilesState;
using internal::IDOf;
using internal::TokenHold;

namespace internal {

namespace {

constexpr size_t kMaxReadBytes = 64 * 1024 * 1024;

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool Managed(std::string_view name) {
  for (std::string_view d : kManagedSourceDirs) {
    if (d == name) return true;
  }
  return false;
}

}  // namespace

base::Status FilesState::acquire(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  {
    std::unique_lock<std::mutex> lock(mu);
    QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, cv, [this] { return !held; }));
    held = true;
  }
  if (base::Status s = ctx.Err(); !s.ok()) {
    release();
    return s;
  }
  if (closed) {
    release();
    return ErrClosed;
  }
  return base::Status();
}

void FilesState::release() {
  {
    std::lock_guard<std::mutex> lock(mu);
    held = false;
  }
  cv.notify_one();
}

base::Status FilesState::point(const base::Context& ctx, std::string_view step) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  StepHook hook;
  {
    std::lock_guard<std::mutex> lock(mu);
    hook = before;
  }
  if (hook) return hook(step);
  return base::Status();
}

base::Status FilesState::currentDirectory() {
  auto st = home.Lstat("config");
  if (!st.ok() || S_ISLNK(st->st_mode) || IDOf(*st) != config_info) return ErrSourceChanged;
  return base::Status();
}

base::Result<Dir> FilesState::checkedDir(const Dir& parent, std::string_view name, bool create,
                                         bool* created) {
  if (created != nullptr) *created = false;
  auto first = parent.Lstat(name);
  if (!first.ok() && first.error().Is(ErrNotExist) && create) {
    QUORVEL_RETURN_IF_ERROR(parent.Mkdir(name, 0700));
    if (created != nullptr) *created = true;
    first = parent.Lstat(name);
  }
  if (!first.ok()) return first.error();
  if (!S_ISDIR(first->st_mode) || S_ISLNK(first->st_mode)) return ErrSourceBundle;
  QUORVEL_ASSIGN_OR_RETURN(Dir handle, parent.Open(name));
  auto self = handle.Self();
  auto second = parent.Lstat(name);
  if (!self.ok() || !second.ok() || IDOf(*self) != IDOf(*first) ||
      IDOf(*second) != IDOf(*first) || S_ISLNK(second->st_mode)) {
    return ErrSourceChanged;
  }
  return handle;
}

base::Result<std::string> FilesState::readRegular(const base::Context& ctx, const Dir& dir,
                                                  std::string_view name) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_ASSIGN_OR_RETURN(Fd file, dir.OpenRead(name));
  auto st = StatOf(file);
  if (!st.ok() || !S_ISREG(st->st_mode)) return ErrSourceBundle;
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, ReadAll(file, kMaxReadBytes));
  // A source larger than any bundle may hold is refused rather than read without bound.
  if (bytes.size() > kMaxReadBytes) return ErrSourceBundle;
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return bytes;
}

base::Result<DiskSources> FilesState::readSources(const base::Context& ctx, const Dir& dir) {
  DiskSources out;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, dir.Entries());
  for (const DirEntry& e : entries) {
    if (e.name.empty() || e.name[0] == '.') continue;
    if (!base::json::ValidUTF8(e.name)) return ErrSourceBundle;
    if (Managed(e.name)) {
      QUORVEL_ASSIGN_OR_RETURN(Dir sub, checkedDir(dir, e.name, false));
      QUORVEL_ASSIGN_OR_RETURN(std::vector<DirEntry> inner, sub.Entries());
      for (const DirEntry& f : inner) {
        if (f.name.empty() || f.name[0] == '.') continue;
        if (!base::json::ValidUTF8(f.name) || !EndsWith(f.name, ".yaml") || f.type == DT_DIR ||
            f.type == DT_LNK) {
          return ErrSourceBundle;
        }
        QUORVEL_ASSIGN_OR_RETURN(std::string text, readRegular(ctx, sub, f.name));
        if (!base::json::ValidUTF8(text)) return ErrSourceBundle;
        out.files[e.name + "/" + f.name] = std::move(text);
      }
      QUORVEL_RETURN_IF_ERROR(sub.Close());
      out.dirs.insert(e.name);
      continue;
    }
    if (EndsWith(e.name, ".yaml") && e.type != DT_DIR) {
      QUORVEL_ASSIGN_OR_RETURN(std::string text, readRegular(ctx, dir, e.name));
      if (!base::json::ValidUTF8(text)) return ErrSourceBundle;
      out.files[e.name] = std::move(text);
    }
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return out;
}

base::Result<SourceSnapshot> FilesState::readBundle(const base::Context& ctx,
                                                    const DiskSources& disk) {
  auto main = disk.files.find("quorvel.yaml");
  if (main == disk.files.end()) return ErrSourceBundle;
  QUORVEL_ASSIGN_OR_RETURN(uint16_t schema, compiler->SourceSchema(ctx, main->second));
  SourceFiles all(disk.files.begin(), disk.files.end());
  const bool canonical = CanonicalLayout(schema, all);
  if (canonical && disk.dirs.count("config.d") != 0) return ErrSourceBundle;
  SourceFiles chosen;
  for (const auto& [path, text] : disk.files) {
    bool take;
    if (canonical) {
      take = validSourcePath(path) && path.rfind("config.d/", 0) != 0;
    } else {
      take = path == "quorvel.yaml" || path.rfind("agents.d/", 0) == 0 ||
             path.rfind("config.d/", 0) == 0;
    }
    if (take) chosen[path] = text;
  }
  QUORVEL_ASSIGN_OR_RETURN(SourceBundle bundle, NewSourceBundle(canonical ? 2 : 1, chosen));
  SourceBundle inspected = bundle;
  QUORVEL_RETURN_IF_ERROR(compiler->InspectSource(ctx, inspected));
  SourceSnapshot snap;
  snap.bundle = std::move(bundle);
  return snap;
}

base::Result<PreparedSource> FilesState::prepareDisk(const base::Context& ctx,
                                                     const DiskSources& disk) {
  QUORVEL_ASSIGN_OR_RETURN(SourceSnapshot snap, readBundle(ctx, disk));
  return PrepareSource(ctx, compiler.get(), snap.bundle);
}

base::Result<Dir> FilesState::snapshotDirectory(bool create) {
  QUORVEL_ASSIGN_OR_RETURN(Dir state, checkedDir(home, "state", create));
  return checkedDir(state, "config", create);
}

base::Result<DiskSnapshot> FilesState::readSnapshot(const base::Context& ctx) {
  auto dir = snapshotDirectory(false);
  if (!dir.ok()) {
    if (dir.error().Is(ErrNotExist)) return DiskSnapshot{};
    return dir.error();
  }
  auto st = dir->Lstat("active.json");
  if (!st.ok()) {
    if (st.error().Is(ErrNotExist)) return DiskSnapshot{};
    return st.error();
  }
  if (!S_ISREG(st->st_mode) || (st->st_mode & 077) != 0) return ErrSourceBundle;
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, readRegular(ctx, *dir, "active.json"));
  return DiskSnapshot{true, std::move(bytes)};
}

base::Status FilesState::closeHandles() {
  closed = true;
  base::Status a = config.Close();
  base::Status b = home.Close();
  return base::JoinStatus({std::move(a), std::move(b)});
}

}  // namespace internal

Files::Files(std::unique_ptr<FilesState> s) : s_(std::move(s)) {}
Files::~Files() = default;

base::Result<std::unique_ptr<Files>> Files::Open(const std::string& home,
                                                 std::shared_ptr<SourceCompiler> compiler,
                                                 base::Duration recovery_timeout) {
  if (home.empty() || home[0] != '/' || compiler == nullptr ||
      recovery_timeout < std::chrono::nanoseconds(1) ||
      recovery_timeout > std::chrono::seconds(90)) {
    return ErrSourceBundle;
  }
  std::string walked;
  size_t i = 0;
  while (i <= home.size()) {
    size_t j = home.find('/', i);
    if (j == std::string::npos) j = home.size();
    std::string_view part(home.data() + i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") return ErrSourceBundle;
    walked += "/";
    walked += part;
    struct stat st{};
    if (::lstat(walked.c_str(), &st) != 0) return internal::OSError("lstat", walked, errno);
    if (S_ISLNK(st.st_mode)) return ErrSourceBundle;
  }
  struct stat whole{};
  if (::lstat(home.c_str(), &whole) != 0) return internal::OSError("lstat", home, errno);
  if (!S_ISDIR(whole.st_mode) || S_ISLNK(whole.st_mode) || (whole.st_mode & 077) != 0) {
    return ErrSourceBundle;
  }
  auto state = std::make_unique<FilesState>();
  state->home_path = home;
  QUORVEL_ASSIGN_OR_RETURN(state->home, Dir::OpenPath(home));
  auto self = state->home.Self();
  if (!self.ok() || IDOf(*self) != IDOf(whole)) return ErrSourceChanged;
  if (self->st_uid != ::getuid()) return ErrSourceBundle;
  QUORVEL_ASSIGN_OR_RETURN(state->config, state->checkedDir(state->home, "config", false));
  QUORVEL_ASSIGN_OR_RETURN(struct stat config_st, state->config.Self());
  state->config_info = IDOf(config_st);
  state->compiler = std::move(compiler);
  state->recovery_timeout = recovery_timeout;
  return std::unique_ptr<Files>(new Files(std::move(state)));
}

base::Result<SourceSnapshot> Files::ReadCurrent(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(s_->acquire(ctx));
  TokenHold hold(s_.get());
  if (s_->pending) return ErrFilesRecovery;
  QUORVEL_RETURN_IF_ERROR(s_->currentDirectory());
  QUORVEL_ASSIGN_OR_RETURN(DiskSources disk, s_->readSources(ctx, s_->config));
  return s_->readBundle(ctx, disk);
}

base::Result<bool> Files::PendingRecovery(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(s_->acquire(ctx));
  TokenHold hold(s_.get());
  return s_->pending != nullptr;
}

base::Status Files::Close(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(s_->acquire(ctx));
  TokenHold hold(s_.get());
  if (s_->pending) return ErrFilesRecovery;
  return s_->closeHandles();
}

void Files::SetStepHook(StepHook hook) {
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->before = std::move(hook);
}

}  // namespace quorvel::configuration
