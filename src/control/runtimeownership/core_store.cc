// The core database under a writer lease: preparation, activation, checks, reads of the
// active configuration, and first creation.
#include <errno.h>

#include <cstdio>

#include "base/random.h"
#include "base/sha256.h"
#include "control/runtimeownership/captured_secrets.h"
#include "control/runtimeownership/gate.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

std::mutex engine_mu;
std::shared_ptr<CoreStoreEngine>& EngineSlot() {
  static std::shared_ptr<CoreStoreEngine> engine;
  return engine;
}

// Opens a member of the durable store below `parent`: a directory read-only, a file as a
// path-only descriptor (which takes no part in the process's record locks, so closing it
// never drops the database engine's locks). The owner must be the process user, no group
// or other write bit; a file must also be regular, have one link and not be empty.
Result<Fd> durableMember(int parent, const std::string& name, bool directory) {
  auto opened = directory ? fs::OpenAt(parent, name, O_RDONLY | O_NONBLOCK | O_DIRECTORY)
                          : fs::OpenAt(parent, name, O_PATH);
  if (!opened.ok()) return Error(ErrRecovery);
  auto st = fs::Fstat(opened->get());
  if (!st.ok() || st->st_uid != fs::ProcessUser() || (st->st_mode & 022) != 0) {
    return Error(ErrRecovery);
  }
  if (directory ? !S_ISDIR(st->st_mode)
                : (!S_ISREG(st->st_mode) || st->st_nlink != 1 || st->st_size == 0)) {
    return Error(ErrRecovery);
  }
  return std::move(*opened);
}

bool ContextError(const Error& e) {
  return e.Is(base::ErrCanceled) || e.Is(base::ErrDeadlineExceeded);
}

}  // namespace

void SetCoreStoreEngine(std::shared_ptr<CoreStoreEngine> engine) {
  std::lock_guard<std::mutex> lock(engine_mu);
  EngineSlot() = std::move(engine);
}

std::shared_ptr<CoreStoreEngine> GetCoreStoreEngine() {
  std::lock_guard<std::mutex> lock(engine_mu);
  return EngineSlot();
}

namespace {

// The home's path read back from the held home descriptor and walked again from "/"
// without following links: it must lead to the very home the gate holds. The database
// engine opens databases by path only, so this is what makes that path trustworthy.
Result<std::string> VerifiedHomePath(Gate* gate) {
  auto path = fs::DescriptorPath(gate->homeFd());
  if (!path.ok()) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(ParentDirectory parent, parentFor(*path));
  QUORVEL_ASSIGN_OR_RETURN(Fd home, directoryAt(parent.dir.get(), parent.name));
  QUORVEL_ASSIGN_OR_RETURN(objectID home_id, id(home.get()));
  if (home_id != gate->homeObject()) return Error(ErrRecovery);
  return std::move(*path);
}

}  // namespace

Status Lease::checkStorageObjects(const Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (closed_ || !state_) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(gate_->checkObjects());
  {
    QUORVEL_ASSIGN_OR_RETURN(Fd state, durableMember(gate_->homeFd(), "state", true));
    auto st = id(state.get());
    if (!st.ok() || *st != state_id_) return Error(ErrRecovery);
  }
  QUORVEL_ASSIGN_OR_RETURN(Fd database, durableMember(state_.get(), "quorvel.db", false));
  auto db = id(database.get());
  if (!db.ok() || *db != database_id_) return Error(ErrRecovery);
  return Status();
}

Status Lease::checkStore(const Context& ctx, const std::shared_ptr<CoreStore>& store) {
  if (!store || store != bound_store_) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(checkStorageObjects(ctx));
  auto identity = store->DatabaseIdentity(ctx);
  if (!identity.ok()) {
    if (ContextError(identity.error())) return identity.error();
    return Error(ErrRecovery);
  }
  if (*identity != database_id_) return Error(ErrRecovery);
  return Status();
}

Status Lease::discardPrepared(const std::shared_ptr<PreparedCoreStore>& prepared) {
  if (!prepared || prepared != bound_prepared_) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(prepared->Close());
  bound_prepared_.reset();
  state_.Close().IgnoreError();
  return Status();
}

Result<std::shared_ptr<PreparedCoreStore>> Lease::PrepareCanonicalStore(const Context& ctx,
                                                                        std::string_view key) {
  if (!gate_ || !writer_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  if (closed_ || state_ || bound_prepared_ || bound_store_) return Error(ErrRecovery);
  if (preparing_native_ || preparing_control_) return Error(ErrBusy);
  QUORVEL_RETURN_IF_ERROR(gate_->checkObjects());
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  for (auto& capture : std::vector<std::shared_ptr<CapturedSecrets>>(secret_captures_)) {
    QUORVEL_RETURN_IF_ERROR(capture->revalidateLocked(ctx));
  }
  QUORVEL_RETURN_IF_ERROR(revalidateAssetStagesLocked(ctx));

  QUORVEL_ASSIGN_OR_RETURN(Fd state, durableMember(gate_->homeFd(), "state", true));
  auto state_id = id(state.get());
  if (!state_id.ok()) return Error(ErrUnavailable);
  objectID database_id;
  {
    QUORVEL_ASSIGN_OR_RETURN(Fd database, durableMember(state.get(), "quorvel.db", false));
    auto db = id(database.get());
    if (!db.ok()) return Error(ErrUnavailable);
    database_id = *db;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string home, VerifiedHomePath(gate_.get()));
  std::shared_ptr<CoreStoreEngine> engine = GetCoreStoreEngine();
  if (!engine) return Error(ErrUnavailable);
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<PreparedCoreStore> prepared,
                           engine->Prepare(ctx, fs::JoinPath(home, "state/quorvel.db"), key));
  state_ = std::move(state);
  state_id_ = *state_id;
  database_id_ = database_id;
  bound_prepared_ = std::shared_ptr<PreparedCoreStore>(std::move(prepared));
  Status check = checkStorageObjects(ctx);
  if (!check.ok()) {
    bound_prepared_->Close().IgnoreError();
    bound_prepared_.reset();
    state_.Close().IgnoreError();
    return check.error();
  }
  return bound_prepared_;
}

Status Lease::DiscardPrepared(const std::shared_ptr<PreparedCoreStore>& prepared) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  if (preparing_control_) return Error(ErrBusy);
  return discardPrepared(prepared);
}

Result<std::shared_ptr<CoreStore>> Lease::ActivateCanonicalStore(
    const Context& ctx, const std::shared_ptr<PreparedCoreStore>& prepared) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  if (read_only_trial_) return Error(ErrFenced);
  if (preparing_native_ || preparing_control_) return Error(ErrBusy);
  if (!prepared || prepared != bound_prepared_ || bound_store_) return Error(ErrRecovery);

  auto fail = [&](Error cause) -> Error {
    Status discarded = discardPrepared(prepared);
    if (discarded.ok()) return cause;
    return Error::Join({std::move(cause), discarded.error()});
  };
  Status step = checkStorageObjects(ctx);
  if (step.ok()) {
    for (auto& capture : std::vector<std::shared_ptr<CapturedSecrets>>(secret_captures_)) {
      step = capture->revalidateLocked(ctx);
      if (!step.ok()) break;
    }
  }
  if (step.ok()) step = revalidateAssetStagesLocked(ctx);
  if (!step.ok()) return fail(step.error());
  auto activated = prepared->Activate(ctx);
  if (!activated.ok()) return fail(activated.error());

  bound_prepared_.reset();
  bound_store_ = std::shared_ptr<CoreStore>(std::move(*activated));
  Status check = checkStore(ctx, bound_store_);
  if (!check.ok()) {
    Status closed = bound_store_->Close();
    if (!closed.ok()) return Error::Join({check.error(), closed.error()});
    bound_store_.reset();
    state_.Close().IgnoreError();
    return check.error();
  }
  return bound_store_;
}

Status Lease::CheckStore(const Context& ctx, const std::shared_ptr<CoreStore>& store) {
  if (!gate_ || !writer_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  return checkStore(ctx, store);
}

Result<std::shared_ptr<CoreStore>> Lease::OpenCanonicalStore(const Context& ctx,
                                                             std::string_view key) {
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<PreparedCoreStore> prepared,
                           PrepareCanonicalStore(ctx, key));
  return ActivateCanonicalStore(ctx, prepared);
}

Result<std::optional<ConfigurationRevision>> Lease::ReadActiveConfigurationRevision(
    const Context& ctx, std::string_view key) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  QUORVEL_ASSIGN_OR_RETURN(Fd state, durableMember(gate_->homeFd(), "state", true));
  auto state_id = id(state.get());
  if (!state_id.ok()) return Error(ErrUnavailable);
  objectID database_id;
  {
    QUORVEL_ASSIGN_OR_RETURN(Fd database, durableMember(state.get(), "quorvel.db", false));
    auto db = id(database.get());
    if (!db.ok()) return Error(ErrUnavailable);
    database_id = *db;
  }
  // The gate's object check already binds the named home, so the path is not walked
  // again here.
  auto home = fs::DescriptorPath(gate_->homeFd());
  if (!home.ok()) return Error(ErrRecovery);
  std::shared_ptr<CoreStoreEngine> engine = GetCoreStoreEngine();
  if (!engine) return Error(ErrUnavailable);
  QUORVEL_ASSIGN_OR_RETURN(
      std::optional<ConfigurationRevision> revision,
      engine->ReadActiveConfigurationRevision(ctx, fs::JoinPath(*home, "state/quorvel.db"), key));
  QUORVEL_RETURN_IF_ERROR(gate_->checkObjects());
  QUORVEL_ASSIGN_OR_RETURN(Fd again, durableMember(gate_->homeFd(), "state", true));
  auto again_id = id(again.get());
  if (!again_id.ok() || *again_id != *state_id) return Error(ErrRecovery);
  {
    QUORVEL_ASSIGN_OR_RETURN(Fd database, durableMember(again.get(), "quorvel.db", false));
    auto db = id(database.get());
    if (!db.ok() || *db != database_id) return Error(ErrRecovery);
  }
  for (auto& capture : std::vector<std::shared_ptr<CapturedSecrets>>(secret_captures_)) {
    QUORVEL_RETURN_IF_ERROR(capture->revalidateLocked(ctx));
  }
  return revision;
}

Result<std::optional<ConfigurationRevision>> Lease::ReadActiveConfiguration(const Context& ctx,
                                                                            std::string_view key) {
  return ReadActiveConfigurationRevision(ctx, key);
}

// ---- first creation ----

Result<bool> Gate::CanonicalStoreMissing() {
  std::lock_guard<std::mutex> lock(mu_);
  QUORVEL_RETURN_IF_ERROR(checkObjects());
  auto state = fs::StatAt(home_.get(), "state", false);
  if (!state.ok()) {
    if (fs::IsNotFound(state.status())) return true;
    return state.error();
  }
  QUORVEL_ASSIGN_OR_RETURN(Fd dir, durableMember(home_.get(), "state", true));
  auto database = fs::StatAt(dir.get(), "quorvel.db", false);
  if (!database.ok()) {
    if (fs::IsNotFound(database.status())) return true;
    return database.error();
  }
  return false;
}

Lease::Creation Lease::InitializeCanonicalStore(const Context& ctx, std::string_view key,
                                                std::string_view configuration, base::Time now,
                                                const SourceCheck& source_current) {
  std::string stage = "admission";
  auto wrap = [&stage](const Error& e) { return e.Wrap("initial_core_" + stage); };
  if (!gate_ || !source_current) return Creation{false, wrap(Error(ErrRecovery))};
  std::lock_guard<std::mutex> lock(gate_->mu_);
  Creation out;
  auto created = initializeLocked(ctx, key, configuration, now, source_current, &stage);
  if (created.ok()) {
    out.created = *created;
    return out;
  }
  out.created = stage == "published";
  if (out.created) stage = "publish";
  out.status = wrap(created.error());
  return out;
}

Result<bool> Lease::initializeLocked(const Context& ctx, std::string_view key,
                                     std::string_view configuration, base::Time now,
                                     const SourceCheck& source_current, std::string* stage) {
  if (!bootstrap_ || closed_ || !writer_ || bound_prepared_ || bound_store_ || state_) {
    return Error(ErrRecovery);
  }
  auto admission = [&]() -> Status {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    QUORVEL_RETURN_IF_ERROR(gate_->checkObjects());
    for (auto& capture : std::vector<std::shared_ptr<CapturedSecrets>>(secret_captures_)) {
      QUORVEL_RETURN_IF_ERROR(capture->revalidateLocked(ctx));
    }
    return source_current(ctx);
  };
  QUORVEL_RETURN_IF_ERROR(admission());
  int home = gate_->homeFd();
  Status made = fs::MkdirAt(home, "state", 0700);
  if (!made.ok() && fs::OsErrorCode(made) != EEXIST) return made.error();
  QUORVEL_ASSIGN_OR_RETURN(Fd state, durableMember(home, "state", true));
  QUORVEL_ASSIGN_OR_RETURN(objectID state_id, id(state.get()));
  auto state_check = [&]() -> Status {
    QUORVEL_RETURN_IF_ERROR(admission());
    QUORVEL_ASSIGN_OR_RETURN(Fd again, durableMember(home, "state", true));
    auto again_id = id(again.get());
    if (!again_id.ok() || *again_id != state_id || !again.Close().ok()) {
      return Error(ErrRecovery);
    }
    return Status();
  };

  auto existing = fs::StatAt(state.get(), "quorvel.db", false);
  if (existing.ok()) return false;  // an existing database is never adopted or replaced
  if (!fs::IsNotFound(existing.status())) return existing.error();
  for (const char* side : {"quorvel.db-wal", "quorvel.db-shm", "quorvel.db-journal"}) {
    auto st = fs::StatAt(state.get(), side, false);
    if (st.ok() || !fs::IsNotFound(st.status())) return Error(ErrRecovery);
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string home_path, VerifiedHomePath(gate_.get()));
  unsigned char random[16];
  QUORVEL_RETURN_IF_ERROR(base::RandomBytes(random, sizeof(random)));
  const std::string candidate = ".core-bootstrap-" + base::HexLower(random, sizeof(random)) + ".db";
  const std::string path = fs::JoinPath(fs::JoinPath(home_path, "state"), candidate);
  std::shared_ptr<CoreStoreEngine> engine = GetCoreStoreEngine();
  if (!engine) return Error(ErrUnavailable);

  *stage = "schema";
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<CoreStore> created,
                           engine->CreateExclusive(ctx, path, key, configuration, now));
  bound_store_ = std::shared_ptr<CoreStore>(std::move(created));
  // From here the candidate is closed on every way out; it stays in `state` as evidence
  // when creation fails.
  auto release = [&](Error cause) -> Error {
    if (!bound_store_) return cause;
    Status closed = bound_store_->Close();
    if (!closed.ok()) return Error::Join({std::move(cause), closed.error()});
    bound_store_.reset();
    return cause;
  };

  *stage = "checkpoint";
  Status checkpoint = bound_store_->Checkpoint(ctx);
  if (!checkpoint.ok()) return release(checkpoint.error());

  *stage = "identity";
  auto identity = bound_store_->DatabaseIdentity(ctx);
  if (!identity.ok()) return release(identity.error());
  Status checked = state_check();
  if (!checked.ok()) return release(checked.error());
  auto candidate_st = fs::StatAt(state.get(), candidate, false);
  if (!candidate_st.ok() || fs::IdOf(*candidate_st) != *identity) {
    return release(Error(ErrRecovery));
  }

  *stage = "close";
  Status closed = bound_store_->Close();
  if (!closed.ok()) return release(closed.error());
  bound_store_.reset();

  *stage = "sync";
  {
    auto file = fs::OpenAt(state.get(), candidate, O_RDONLY);
    if (!file.ok()) return file.error();
    std::vector<Status> errors;
    auto file_id = id(file->get());
    if (!file_id.ok() || *file_id != *identity) errors.push_back(Error(ErrRecovery));
    errors.push_back(fs::Sync(file->get()));
    errors.push_back(file->Close());
    QUORVEL_RETURN_IF_ERROR(base::JoinStatus(std::move(errors)));
  }
  QUORVEL_RETURN_IF_ERROR(state_check());

  *stage = "sidecars";
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto st = fs::StatAt(state.get(), candidate + suffix, false);
    if (st.ok() || !fs::IsNotFound(st.status())) return Error(ErrRecovery);
  }

  *stage = "publish";
  QUORVEL_RETURN_IF_ERROR(
      fs::RenameAt(state.get(), candidate, state.get(), "quorvel.db", RENAME_NOREPLACE));
  *stage = "published";
  QUORVEL_RETURN_IF_ERROR(fs::Sync(state.get()));
  QUORVEL_RETURN_IF_ERROR(fs::Sync(home));
  QUORVEL_RETURN_IF_ERROR(state_check());
  return true;
}

}  // namespace quorvel::runtimeownership
