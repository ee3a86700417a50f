// The inside of the configuration files store: its handles and token, the guarded reads,
// and the file steps that commits, edits, documents and protected migrations are built
// from. Every step runs with the store's token held.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/configuration/files.h"
#include "control/configuration/internal/rooted.h"
#include "control/configuration/running.h"
#include "control/configuration/source_bundle.h"

namespace quorvel::configuration::internal {

// The managed source directories, in the order restores walk them.
inline constexpr std::string_view kManagedSourceDirs[] = {"config.d", "agents.d", "addons.d",
                                                          "automations.d", "mcp.d", "hooks.d"};

// The source files read from a directory: path -> text, and the managed directories present.
struct DiskSources {
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  friend bool operator==(const DiskSources&, const DiskSources&) = default;
};

// `active.json` as read.
struct DiskSnapshot {
  bool exists = false;
  std::string bytes;
  friend bool operator==(const DiskSnapshot&, const DiskSnapshot&) = default;
};

// The revision the Core reports active (`savedConfiguration`).
struct SavedSelection {
  bool present = false;
  int64_t id = 0;
  std::string digest;
  friend bool operator==(const SavedSelection&, const SavedSelection&) = default;
};

// One commit in progress (`fileAttempt`).
struct FileAttempt {
  DiskSources before;
  DiskSources after;
  DiskSnapshot before_snapshot;
  DiskSnapshot after_snapshot;
  SavedSelection prior;
  SavedSelection target;
  PreparedSource source;
  std::optional<Running> running;
  Runtime* runtime = nullptr;
  std::string stage;
  FileID stage_info;
  std::optional<Dir> stage_root;
};

// The managed directories of the target layout of a source.
std::vector<std::string_view> TargetDirs(bool canonical);

// `uniqueName`: `prefix` followed by 32 lower-case hexadecimal digits of 16 random bytes.
base::Result<std::string> uniqueName(std::string_view prefix);
// `writeExclusive`: creates `name` exclusively with mode 0600, writes, sets the mode,
// flushes and closes.
base::Status writeExclusive(const Dir& dir, std::string_view name, std::string_view bytes);

struct FilesState {
  std::string home_path;
  Dir home;
  Dir config;
  FileID config_info;
  std::shared_ptr<SourceCompiler> compiler;
  base::Duration recovery_timeout{};

  // The operation token.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;  // guarded by mu

  StepHook before;  // guarded by mu

  // Read and written only with the token held.
  std::unique_ptr<FileAttempt> pending;
  bool closed = false;

  // ---- the token ----
  base::Status acquire(const base::Context& ctx);
  void release();

  // ---- checks and reads ----
  base::Status point(const base::Context& ctx, std::string_view step);
  base::Status currentDirectory();
  base::Result<Dir> checkedDir(const Dir& parent, std::string_view name, bool create,
                               bool* created = nullptr);
  base::Result<std::string> readRegular(const base::Context& ctx, const Dir& dir,
                                        std::string_view name);
  base::Result<DiskSources> readSources(const base::Context& ctx, const Dir& dir);
  base::Result<SourceSnapshot> readBundle(const base::Context& ctx, const DiskSources& disk);
  base::Result<PreparedSource> prepareDisk(const base::Context& ctx, const DiskSources& disk);
  base::Result<Dir> snapshotDirectory(bool create);
  base::Result<DiskSnapshot> readSnapshot(const base::Context& ctx);
  base::Status closeHandles();

  // ---- file steps ----
  // `sourceParent`: the directory of `path` under `dir` and its leaf name.
  base::Result<Dir> sourceParent(const Dir& dir, std::string_view path, bool create,
                                 std::string* leaf, bool* created = nullptr);
  void cleanupStage(FileAttempt* attempt);
  base::Result<std::unique_ptr<FileAttempt>> stageSource(const base::Context& ctx,
                                                         const PreparedSource& source);
  base::Status expectedDisk(const base::Context& ctx, FileAttempt* attempt);
  base::Status expectedEntry(const base::Context& ctx, FileAttempt* attempt,
                             const std::string& path);
  base::Status verifyTarget(const base::Context& ctx, FileAttempt* attempt);
  base::Status applySource(const base::Context& ctx, FileAttempt* attempt);
  base::Status replaceSnapshot(const base::Context& ctx, FileAttempt* attempt,
                               const DiskSnapshot& value, std::string_view prefix);
  base::Status restore(const base::Context& ctx, FileAttempt* attempt);
};

// Holds the token from a successful `acquire` until destroyed.
class TokenHold {
 public:
  explicit TokenHold(FilesState* s) : s_(s) {}
  TokenHold(const TokenHold&) = delete;
  TokenHold& operator=(const TokenHold&) = delete;
  ~TokenHold() {
    if (s_ != nullptr) s_->release();
  }

 private:
  FilesState* s_;
};

}  // namespace quorvel::configuration::internal
