// The configuration files store of one home: the guarded reader and the only writer of the
// home's configuration source files (`config/`) and of the activated snapshot
// (`state/config/active.json`), and of the other files the configuration system keeps in
// the home (the house document, protected migrations).
//
// Every file is reached through directory handles held open beneath the home: names are
// resolved below an open directory, a final symbolic link is never followed, and identities
// are compared after opening. One operation token serialises every operation; waiting for
// it honours the caller's context. A commit that cannot settle its outcome stays pending,
// and then the store refuses further changes until `RecoverConfigurationFiles` settles it
// or the process ends.
//
// Thread-safe: any number of threads may share one `Files`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/configuration/core_store.h"
#include "control/configuration/running.h"
#include "control/configuration/source_bundle.h"

namespace quorvel::configuration {

namespace internal {
struct FilesState;
}

// The result of a commit or a recovery.
struct ConfigurationCommit {
  std::optional<ConfigurationRevision> Active;  // the Core's active revision now
  std::map<std::string, uint64_t> RotatedContexts;
  bool CoreCommitted = false;
};

// The detail of a failed commit, read with `As<FileCommitFailure>()` from the error that
// `CommitConfiguration` returns. The error reads "configuration was not committed;
// predecessor files restored" when nothing changed anywhere, and otherwise
// "configuration application requires recovery; inspect the selected revision before
// retrying"; it matches (`Is`) everything inside `Cause` and `RecoveryError`.
struct FileCommitFailure {
  base::Error Cause = base::Error::Message("");
  std::optional<base::Error> RecoveryError;
  bool CoreCommitted = false;
  bool CoreUnconfirmed = false;

  std::string Message() const;
  base::Error ToError() const;
};

// The failure of a house document write, read with `As<HouseDocumentFailure>()`; the
// error reads "house document persistence failed" and matches its cause.
struct HouseDocumentFailure {
  base::Error Cause = base::Error::Message("");
  bool Activated = false;  // the rename onto house.md had already happened
};

// An agent's context documents: "persona", "tools", "heartbeat" -> text (absent when the
// file does not exist).
using AgentDocumentMap = std::map<std::string, std::optional<std::string>>;
// "house", "persona", "tools", "heartbeat" -> present.
using DocumentPresenceMap = std::map<std::string, bool>;

inline constexpr size_t kLogTailByteLimit = 2 * 1024 * 1024;

// The manifest of a protected configuration migration.
struct ProtectedConfigurationMigration {
  uint16_t SchemaVersion = 0;
  std::string MigrationID;
  uint16_t FromConfigSchema = 0;
  uint16_t ToConfigSchema = 0;
  int64_t ActiveRevision = 0;
  std::string SourceBundleID;
  std::string SourceDigestBefore;
  std::string RollbackBundleDigest;
  std::string ForwardBundleDigest;
  std::string ProtectedRelativePath;
  base::Time CreatedAt;
  bool created_at_set = false;  // false stands for the zero time
};

struct ProtectedMigration {
  ProtectedConfigurationMigration Manifest;
  SourceBundle Rollback;
  SourceBundle Forward;
};

// `ConfigurationMigrationID`: the identifier of the protected copy of a migration from
// `rollback` (schema 8 to 19) to `forward` (schema 20). `ErrConfigurationMigration` for
// other schemas or equal digests.
base::Result<std::string> ConfigurationMigrationID(const base::Context& ctx,
                                                   const SourceBundle& rollback,
                                                   const SourceBundle& forward);

// What a commit returns: the commit (when it got as far as the file steps) and the error.
struct [[nodiscard]] CommitOutcome {
  std::optional<ConfigurationCommit> Commit;
  SentinelGlobalModeReceipt Receipt;
  base::Status Status;
  bool ok() const { return Status.ok(); }
};

// SHA-256 of the house document's implementation unit.
std::string HouseDocumentImplementationDigest();
// SHA-256 over the agent documents, document presence and log tail units.
std::string AgentDocumentsImplementationDigest();

using FenceCheck = std::function<base::Status(const base::Context&)>;
using StepHook = std::function<base::Status(std::string_view step)>;

class Files {
 public:
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  // `OpenConfigurationFiles`: opens the home at the absolute `home` path. `ErrSourceBundle`
  // for a relative path, a "." or ".." component, a symbolic link on the way, a home
  // granting anything to group or others or owned by another user, a missing compiler or
  // a recovery timeout outside 1 ns to 90 s; `ErrSourceChanged` when the home changed while
  // opening; `ErrNotExist` without `config/`.
  static base::Result<std::unique_ptr<Files>> Open(const std::string& home,
                                                   std::shared_ptr<SourceCompiler> compiler,
                                                   base::Duration recovery_timeout);

  // The current sources on disk. `ErrFilesRecovery` while a failed commit is pending.
  base::Result<SourceSnapshot> ReadCurrent(const base::Context& ctx);
  // Whether a failed commit still awaits file recovery.
  base::Result<bool> PendingRecovery(const base::Context& ctx);
  // Closes the handles; `ErrFilesRecovery` (store stays open) while a commit is pending.
  // Every later operation fails with `ErrClosed`.
  base::Status Close(const base::Context& ctx);

  // `CommitConfiguration`: writes `source` into the configuration files and activates
  // `revision` in the Core store, or restores the previous files. Refusals before any file
  // step return no commit; from the file steps on, the commit is returned together with
  // the error (see FileCommitFailure), so a caller can test `CoreCommitted`.
  CommitOutcome CommitConfiguration(const base::Context& ctx, Runtime* runtime,
                                    ConfigurationStore* store, int64_t revision,
                                    std::optional<int64_t> expected_active,
                                    const Running& running_before,
                                    std::string_view expected_source_digest,
                                    const PreparedSource& source, base::Time now);
  // Settles a pending failed commit: restores the previous files when the Core still has
  // the prior revision, confirms the new ones (returned with `ErrRecoveryRequired`) when
  // it has the target. Nothing pending: no commit and no error.
  CommitOutcome RecoverConfigurationFiles(const base::Context& ctx, Runtime* runtime,
                                          ConfigurationStore* store);
  // The commit of a global Sentinel mode change: as `CommitConfiguration` with the
  // Sentinel store's activation as the Core step; `Receipt` is that activation's receipt
  // (zero unless it ran successfully).
  CommitOutcome CommitSentinelGlobalConfiguration(
      const base::Context& ctx, Runtime* runtime, ConfigurationStore* store,
      SentinelGlobalStore* sentinel, const Running& before,
      std::string_view expected_source_digest, const PreparedSource& source,
      const SentinelGlobalActivation& activation, base::Time now);
  // The activated snapshot as a `Running` without revision; nullopt when absent.
  base::Result<std::optional<Running>> ReadActiveSnapshot(const base::Context& ctx);

  // `EditSourceFile`: replaces the one source file in which `candidate` differs from the
  // sources on disk, only while they still have `expected_digest`.
  base::Status EditSourceFile(const base::Context& ctx, std::string_view expected_digest,
                              const PreparedSource& candidate);

  // `PersistHouseDocument`: replaces house.md, keeping the previous text in the history.
  // Every failure is an error with a HouseDocumentFailure detail.
  base::Status PersistHouseDocument(const base::Context& ctx, std::string_view content,
                                    const FenceCheck& check, base::Clock* clock = nullptr);
  base::Result<AgentDocumentMap> AgentDocuments(const base::Context& ctx,
                                                std::string_view agent);
  base::Result<DocumentPresenceMap> DocumentPresence(const base::Context& ctx,
                                                     std::string_view agent);
  using LogVisit = std::function<base::Status(std::string_view name, std::string bytes,
                                              bool truncated)>;
  base::Status InspectLogTails(const base::Context& ctx, const LogVisit& visit);

  // Protected migrations.
  base::Result<ProtectedConfigurationMigration> ProtectMigration(const base::Context& ctx,
                                                                 int64_t active_revision,
                                                                 const SourceBundle& rollback,
                                                                 const SourceBundle& forward,
                                                                 base::Time now);
  base::Result<ProtectedMigration> ReadProtectedMigration(const base::Context& ctx,
                                                          std::string_view id);
  base::Status ActivateProtectedMigrationSource(const base::Context& ctx, std::string_view id,
                                                bool restore, std::string_view target_json,
                                                const FenceCheck& check);

  // Installs a hook called before every named write step (tests only).
  void SetStepHook(StepHook hook);


 private:
  explicit Files(std::unique_ptr<internal::FilesState> s);
  std::unique_ptr<internal::FilesState> s_;
};

}  // namespace quorvel::configuration
