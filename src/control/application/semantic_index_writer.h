// The one writer of the semantic index side files under "state/semantic" of the home.
//
// Every operation walks from the home to its file through directory handles opened without
// following links, checks owner and permissions at each level, re-checks before and after
// each change that the directories are still the ones it opened, and runs the control
// check (the Supervisor registration) before and after its work. One operation token
// serialises every operation, `Close` included. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/secret.h"

namespace quorvel::application {

// The standard "file does not exist" refusal of the writer.
extern const base::Sentinel ErrNotExist;  // "file does not exist"

// One generation file of the semantic index, as the inventory lists it.
struct SemanticGenerationFile {
  std::string RelativePath;  // "agent-<24 hex>/generation-<uuid>.db[.building]"
  std::chrono::system_clock::time_point Modified;
  int64_t Bytes = 0;  // the file and its "-wal" companion
};

// The write session of one side-database transaction (the encrypted database's session).
class SideSession {
 public:
  virtual ~SideSession() = default;
};

// One open side database.
class SideDatabase {
 public:
  virtual ~SideDatabase() = default;
  // Runs `body` in one write transaction; an error rolls it back.
  virtual base::Status Update(const base::Context& ctx,
                              const std::function<base::Status(SideSession&)>& body) = 0;
  virtual base::Result<base::fs::FileID> FileIdentity(const base::Context& ctx) = 0;
  virtual base::Status Checkpoint(const base::Context& ctx) = 0;
  virtual base::Status Close() = 0;
};

// The encrypted database driver as the writer uses it.
class SideDatabaseDriver {
 public:
  virtual ~SideDatabaseDriver() = default;
  virtual base::Result<std::unique_ptr<SideDatabase>> CreateExclusive(const base::Context& ctx,
                                                                      const std::string& path,
                                                                      std::string_view key) = 0;
  virtual base::Result<std::unique_ptr<SideDatabase>> OpenExisting(const base::Context& ctx,
                                                                   const std::string& path,
                                                                   std::string_view key) = 0;
};

class SemanticIndexWriter {
 public:
  using Check = std::function<base::Status(const base::Context&)>;

  // `newSemanticIndexWriter`. `key` is the core database's key, which also encrypts the
  // side databases; `driver` may be null in a build without the database driver, and then
  // `Update` and `Finalize` refuse with ErrNotAvailable after their checks.
  SemanticIndexWriter(std::string home, std::shared_ptr<const base::Secret> key, Check check,
                      std::shared_ptr<SideDatabaseDriver> driver);

  base::Status Update(const base::Context& ctx, const std::string& relative, bool create,
                      const std::function<base::Status(SideSession&)>& write);
  base::Status Finalize(const base::Context& ctx, const std::string& building,
                        const std::string& final_name);
  struct FileStats {
    int64_t file = 0;
    int64_t wal = 0;
  };
  base::Result<FileStats> Stats(const base::Context& ctx, const std::string& relative);
  // The bytes reclaimed; on failure, the bytes reclaimed before it beside the error.
  base::Result<int64_t> Delete(const base::Context& ctx, const std::string& relative,
                               int64_t* reclaimed = nullptr);
  base::Result<uint64_t> AvailableBytes(const base::Context& ctx);
  base::Result<std::vector<SemanticGenerationFile>> Inventory(const base::Context& ctx);
  base::Status Close(const base::Context& ctx);

  // One directory of a walk: its parent's descriptor (-1 for the home), its own, its name
  // and its status when opened.
  struct Directory {
    int parent = -1;
    base::fs::Fd fd;
    std::string name;
    struct stat st {};
  };
  using Chain = std::vector<Directory>;

  // `semanticWriteDirectories`: the full path and the opened chain home, "state",
  // "semantic", and the directories of `relative`. ErrStartup for a bad path or a directory
  // of another owner or writable by group or others; ErrNotExist for a missing part
  // without `create`.
  static base::Result<std::string> semanticWriteDirectories(const std::string& home,
                                                            const std::string& relative,
                                                            bool create, Chain* chain);
  // `semanticDirectoriesCurrent`: every directory of `chain` is still the one opened.
  static base::Status semanticDirectoriesCurrent(const std::string& home, const Chain& chain);

 private:
  class Token;
  base::Result<Token> prologue(const base::Context& ctx, bool needs_serve);
  void release();

  std::string home_;
  std::shared_ptr<const base::Secret> key_;
  Check check_;
  std::shared_ptr<SideDatabaseDriver> driver_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool token_held_ = false;                              // guarded by mu_
  bool closing_ = false;                                 // touched only with the token
  std::vector<std::unique_ptr<SideDatabase>> retained_;  // touched only with the token
};

}  // namespace quorvel::application
