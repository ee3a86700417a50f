// The file steps that a configuration commit is built from. Each records in the attempt how
// far the disk has been changed, so that a restore puts back exactly what the commit
// changed and refuses when anybody else changed anything.
#include <sys/stat.h>

#include "base/random.h"
#include "base/sha256.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/files_state.h"

namespace quorvel::configuration::internal {

std::vector<std::string_view> TargetDirs(bool canonical) {
  if (canonical) return {"agents.d", "addons.d", "automations.d", "mcp.d", "hooks.d"};
  return {"config.d", "agents.d"};
}

base::Result<std::string> uniqueName(std::string_view prefix) {
  unsigned char bytes[16];
  QUORVEL_RETURN_IF_ERROR(base::RandomBytes(bytes, sizeof bytes));
  return std::string(prefix) + base::HexLower(bytes, sizeof bytes);
}

base::Status writeExclusive(const Dir& dir, std::string_view name, std::string_view bytes) {
  QUORVEL_ASSIGN_OR_RETURN(Fd file, dir.CreateExclusive(name, 0600));
  base::Status first = WriteAll(file, bytes);
  if (first.ok()) first = ChmodFile(file, 0600);
  if (first.ok()) first = SyncFile(file);
  base::Status closed = file.Close();
  return base::JoinStatus({std::move(first), std::move(closed)});
}

base::Result<Dir> FilesState::sourceParent(const Dir& dir, std::string_view path, bool create,
                                           std::string* leaf, bool* created) {
  if (created != nullptr) *created = false;
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) {
    *leaf = std::string(path);
    return dir.Open(".");
  }
  if (path.find('/', slash + 1) != std::string_view::npos) return ErrSourceBundle;
  *leaf = std::string(path.substr(slash + 1));
  return checkedDir(dir, path.substr(0, slash), create, created);
}

void FilesState::cleanupStage(FileAttempt* attempt) {
  if (attempt == nullptr || !attempt->stage_root) return;
  attempt->stage_root->Close().IgnoreError();
  attempt->stage_root.reset();
  auto st = home.Lstat(attempt->stage);
  if (!st.ok() || S_ISLNK(st->st_mode) || IDOf(*st) != attempt->stage_info) return;
  home.RemoveAll(attempt->stage).IgnoreError();
}

base::Result<std::unique_ptr<FileAttempt>> FilesState::stageSource(const base::Context& ctx,
                                                                   const PreparedSource& source) {
  QUORVEL_ASSIGN_OR_RETURN(std::string stage, uniqueName(".config-staging-"));
  QUORVEL_RETURN_IF_ERROR(home.Mkdir(stage, 0700));
  QUORVEL_ASSIGN_OR_RETURN(Dir root, checkedDir(home, stage, false));
  QUORVEL_ASSIGN_OR_RETURN(struct stat root_st, root.Self());
  auto attempt = std::make_unique<FileAttempt>();
  attempt->source = source;
  attempt->stage = stage;
  attempt->stage_info = IDOf(root_st);
  attempt->stage_root = std::move(root);
  auto fail = [&](base::Error e) -> base::Error {
    cleanupStage(attempt.get());
    return e;
  };
  const Dir& st = *attempt->stage_root;
  for (std::string_view d : TargetDirs(source.canonical)) {
    if (base::Status s = st.Mkdir(d, 0700); !s.ok()) return fail(s.error());
  }
  for (const auto& [path, text] : source.bundle.Files) {
    if (base::Status s = point(ctx, "stage.write:" + path); !s.ok()) return fail(s.error());
    std::string leaf;
    auto parent = sourceParent(st, path, true, &leaf);
    if (!parent.ok()) return fail(parent.error());
    if (base::Status s = writeExclusive(*parent, leaf, text); !s.ok()) return fail(s.error());
    if (base::Status s = parent->Sync(); !s.ok()) return fail(s.error());
    if (base::Status s = parent->Close(); !s.ok()) return fail(s.error());
  }
  auto staged = readSources(ctx, st);
  if (!staged.ok()) return fail(staged.error());
  auto proven = prepareDisk(ctx, *staged);
  if (!proven.ok()) return fail(proven.error());
  const SourceBundle& a = proven->bundle;
  const SourceBundle& b = source.bundle;
  if (a.SchemaVersion != b.SchemaVersion || a.Files != b.Files || a.SHA256 != b.SHA256 ||
      proven->EffectiveJSON() != source.EffectiveJSON()) {
    return fail(ErrSourceChanged);
  }
  return attempt;
}

base::Status FilesState::expectedDisk(const base::Context& ctx, FileAttempt* attempt) {
  QUORVEL_RETURN_IF_ERROR(currentDirectory());
  QUORVEL_ASSIGN_OR_RETURN(DiskSources disk, readSources(ctx, config));
  if (disk != attempt->after) return ErrSourceChanged;
  QUORVEL_ASSIGN_OR_RETURN(DiskSnapshot snap, readSnapshot(ctx));
  if (snap != attempt->after_snapshot) return ErrSourceChanged;
  return base::Status();
}

base::Status FilesState::expectedEntry(const base::Context& ctx, FileAttempt* attempt,
                                       const std::string& path) {
  QUORVEL_RETURN_IF_ERROR(currentDirectory());
  auto want = attempt->after.files.find(path);
  const bool expected = want != attempt->after.files.end();
  std::string leaf;
  auto parent = sourceParent(config, path, false, &leaf);
  if (!parent.ok()) {
    if (parent.error().Is(ErrNotExist) && !expected) return base::Status();
    return parent.error();
  }
  auto text = readRegular(ctx, *parent, leaf);
  if (!text.ok()) {
    if (text.error().Is(ErrNotExist) && !expected) return base::Status();
    return text.error();
  }
  if (!expected || *text != want->second) return ErrSourceChanged;
  return base::Status();
}

base::Status FilesState::verifyTarget(const base::Context& ctx, FileAttempt* attempt) {
  QUORVEL_ASSIGN_OR_RETURN(DiskSources disk, readSources(ctx, config));
  const SourceBundle& want = attempt->source.bundle;
  if (SourceFiles(disk.files.begin(), disk.files.end()) != want.Files) return ErrSourceChanged;
  QUORVEL_ASSIGN_OR_RETURN(PreparedSource proven, prepareDisk(ctx, disk));
  if (proven.bundle.SchemaVersion != want.SchemaVersion || proven.bundle.Files != want.Files ||
      proven.bundle.SHA256 != want.SHA256 ||
      proven.EffectiveJSON() != attempt->source.EffectiveJSON()) {
    return ErrSourceChanged;
  }
  for (std::string_view d : TargetDirs(attempt->source.canonical)) {
    if (disk.dirs.count(std::string(d)) == 0) return ErrSourceChanged;
  }
  QUORVEL_ASSIGN_OR_RETURN(DiskSnapshot snap, readSnapshot(ctx));
  auto expected = sourceSnapshot(attempt->source.EffectiveJSON());
  if (!expected.ok() || !snap.exists || snap.bytes != *expected) return ErrSourceChanged;
  return base::Status();
}

base::Status FilesState::applySource(const base::Context& ctx, FileAttempt* attempt) {
  QUORVEL_RETURN_IF_ERROR(config.Chmod(0700));
  for (std::string_view d : TargetDirs(attempt->source.canonical)) {
    QUORVEL_RETURN_IF_ERROR(point(ctx, "source.mkdir:" + std::string(d)));
    bool created = false;
    auto dir = checkedDir(config, d, true, &created);
    if (created) attempt->after.dirs.insert(std::string(d));
    if (!dir.ok()) return dir.error();
  }
  const Dir& stage = *attempt->stage_root;
  for (const auto& [path, text] : attempt->source.bundle.Files) {
    QUORVEL_RETURN_IF_ERROR(point(ctx, "source.rename:" + path));
    QUORVEL_RETURN_IF_ERROR(expectedEntry(ctx, attempt, path));
    std::string from_leaf, to_leaf;
    QUORVEL_ASSIGN_OR_RETURN(Dir from, sourceParent(stage, path, false, &from_leaf));
    QUORVEL_ASSIGN_OR_RETURN(Dir to, sourceParent(config, path, false, &to_leaf));
    QUORVEL_RETURN_IF_ERROR(RenameBetween(from, from_leaf, to, to_leaf));
    attempt->after.files[path] = text;
    QUORVEL_RETURN_IF_ERROR(to.Sync());
  }
  std::vector<std::string> gone;
  for (const auto& [path, text] : attempt->after.files) {
    if (attempt->source.bundle.Files.count(path) == 0) gone.push_back(path);
  }
  for (const std::string& path : gone) {
    QUORVEL_RETURN_IF_ERROR(point(ctx, "source.remove:" + path));
    QUORVEL_RETURN_IF_ERROR(expectedEntry(ctx, attempt, path));
    std::string leaf;
    QUORVEL_ASSIGN_OR_RETURN(Dir parent, sourceParent(config, path, false, &leaf));
    QUORVEL_RETURN_IF_ERROR(parent.Unlink(leaf));
    attempt->after.files.erase(path);
    QUORVEL_RETURN_IF_ERROR(parent.Sync());
  }
  if (attempt->source.canonical && attempt->after.dirs.count("config.d") != 0) {
    QUORVEL_RETURN_IF_ERROR(point(ctx, "source.remove:config.d"));
    QUORVEL_ASSIGN_OR_RETURN(Dir old, checkedDir(config, "config.d", false));
    QUORVEL_RETURN_IF_ERROR(old.Close());
    QUORVEL_RETURN_IF_ERROR(config.Rmdir("config.d"));
    attempt->after.dirs.erase("config.d");
  }
  return config.Sync();
}

base::Status FilesState::replaceSnapshot(const base::Context& ctx, FileAttempt* attempt,
                                         const DiskSnapshot& value, std::string_view prefix) {
  QUORVEL_RETURN_IF_ERROR(point(ctx, std::string(prefix) + ":snapshot"));
  QUORVEL_ASSIGN_OR_RETURN(DiskSnapshot now, readSnapshot(ctx));
  if (now != attempt->after_snapshot) return ErrSourceChanged;
  auto dir = snapshotDirectory(value.exists);
  if (!dir.ok()) {
    if (!value.exists && dir.error().Is(ErrNotExist)) return base::Status();
    return dir.error();
  }
  if (!value.exists) {
    if (now.exists) QUORVEL_RETURN_IF_ERROR(dir->Unlink("active.json"));
    attempt->after_snapshot = DiskSnapshot{};
    return dir->Sync();
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string tmp, uniqueName(".active-json-"));
  base::Status result = [&]() -> base::Status {
    QUORVEL_RETURN_IF_ERROR(writeExclusive(*dir, tmp, value.bytes));
    QUORVEL_RETURN_IF_ERROR(point(ctx, std::string(prefix) + ":snapshot.rename"));
    QUORVEL_ASSIGN_OR_RETURN(DiskSnapshot again, readSnapshot(ctx));
    if (again != attempt->after_snapshot) return ErrSourceChanged;
    QUORVEL_RETURN_IF_ERROR(RenameBetween(*dir, tmp, *dir, "active.json"));
    attempt->after_snapshot = value;
    return dir->Sync();
  }();
  // After the rename the temporary name no longer exists; before it, it must not stay.
  dir->Unlink(tmp).IgnoreError();
  return result;
}

base::Status FilesState::restore(const base::Context& ctx, FileAttempt* attempt) {
  QUORVEL_RETURN_IF_ERROR(expectedDisk(ctx, attempt));
  for (std::string_view d : kManagedSourceDirs) {
    std::string name(d);
    if (attempt->before.dirs.count(name) != 0 && attempt->after.dirs.count(name) == 0) {
      QUORVEL_ASSIGN_OR_RETURN(Dir made, checkedDir(config, d, true));
      attempt->after.dirs.insert(name);
    }
  }
  std::set<std::string> paths;
  for (const auto& [p, t] : attempt->before.files) paths.insert(p);
  for (const auto& [p, t] : attempt->after.files) paths.insert(p);
  for (const std::string& path : paths) {
    QUORVEL_RETURN_IF_ERROR(point(ctx, "restore.rename:" + path));
    QUORVEL_RETURN_IF_ERROR(expectedEntry(ctx, attempt, path));
    auto b = attempt->before.files.find(path);
    auto a = attempt->after.files.find(path);
    if (b != attempt->before.files.end() && a != attempt->after.files.end() &&
        b->second == a->second) {
      continue;
    }
    std::string leaf;
    QUORVEL_ASSIGN_OR_RETURN(Dir parent, sourceParent(config, path, false, &leaf));
    if (b != attempt->before.files.end()) {
      QUORVEL_ASSIGN_OR_RETURN(std::string tmp, uniqueName(".config-restore-"));
      base::Status moved = writeExclusive(parent, tmp, b->second);
      if (moved.ok()) moved = RenameBetween(parent, tmp, parent, leaf);
      parent.Unlink(tmp).IgnoreError();
      QUORVEL_RETURN_IF_ERROR(moved);
      attempt->after.files[path] = b->second;
    } else {
      QUORVEL_RETURN_IF_ERROR(parent.Unlink(leaf));
      attempt->after.files.erase(path);
    }
    QUORVEL_RETURN_IF_ERROR(parent.Sync());
  }
  if (attempt->before_snapshot != attempt->after_snapshot) {
    QUORVEL_RETURN_IF_ERROR(replaceSnapshot(ctx, attempt, attempt->before_snapshot, "restore"));
  }
  for (std::string_view d : kManagedSourceDirs) {
    std::string name(d);
    if (attempt->after.dirs.count(name) != 0 && attempt->before.dirs.count(name) == 0) {
      QUORVEL_RETURN_IF_ERROR(config.Rmdir(d));
      attempt->after.dirs.erase(name);
    }
  }
  QUORVEL_RETURN_IF_ERROR(config.Sync());
  return expectedDisk(ctx, attempt);
}

}  // namespace quorvel::configuration::internal
