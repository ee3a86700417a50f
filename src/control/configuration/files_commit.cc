// Commit and recovery of configuration files: the source files and the activated snapshot
// move together with the Core's active revision, or are put back exactly as they were.
#include <functional>

#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/internal/files_state.h"

namespace quorvel::configuration {

using internal::DiskSnapshot;
using internal::DiskSources;
using internal::FileAttempt;
using internal::FilesState;
using internal::SavedSelection;
using internal::TokenHold;

std::string FileCommitFailure::Message() const {
  if (RecoveryError || CoreCommitted || CoreUnconfirmed) {
    return "configuration application requires recovery; inspect the selected revision before "
           "retrying";
  }
  return "configuration was not committed; predecessor files restored";
}

base::Error FileCommitFailure::ToError() const {
  std::vector<base::Error> causes{Cause};
  if (RecoveryError) causes.push_back(*RecoveryError);
  return base::Error::OpaqueTyped(*this, Message(), std::move(causes));
}

namespace {

enum class Verdict { kRefused = 0, kCommitted = 1, kUnconfirmed = 2 };

struct StepResult {
  Verdict verdict = Verdict::kRefused;
  base::Status status;
};

using CoreStep = std::function<StepResult(const base::Context&)>;

struct Ownership {
  SavedSelection prior;
  SavedSelection target;
  Running running;
};

// Whether the runtime's current snapshot is the same installed configuration as `want`.
bool StillRuns(Runtime* runtime, const Running& want) {
  if (runtime == nullptr) return false;
  auto current = runtime->Snapshot();
  return current && sameInstalled(&*current, &want);
}

bool ValidEffective(const PreparedSource& source) {
  return source.effective && source.effective->valid();
}

base::Result<SavedSelection> selectedConfiguration(const base::Context& ctx,
                                                   ConfigurationStore* store) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<SavedConfiguration> active,
                           store->ActiveConfiguration(ctx));
  if (!active) return SavedSelection{};
  return SavedSelection{true, active->ID, active->SHA256};
}

// The probe of a Core step whose outcome was lost: the selected configuration tells
// whether it took effect (the target, `revision`, is selected), did not (the prior still
// is) or cannot be told. `before` and `own` must outlive the probe.
CoreStep SelectionProbe(Runtime* runtime, const Running& before, ConfigurationStore* store,
                        const Ownership& own, int64_t revision,
                        std::shared_ptr<ConfigurationCommit> result) {
  return [runtime, &before, store, &own, revision,
          result](const base::Context& c) -> StepResult {
    if (!StillRuns(runtime, before)) return {Verdict::kUnconfirmed, ErrRecoveryChanged};
    auto selected = selectedConfiguration(c, store);
    if (!selected.ok()) return {Verdict::kUnconfirmed, selected.error()};
    if (*selected == own.prior) return {Verdict::kRefused, base::Status()};
    if (*selected != own.target) return {Verdict::kUnconfirmed, base::Status()};
    auto active = store->GetConfigurationRevision(c, revision);
    if (active.ok() && *active) result->Active = **active;
    result->CoreCommitted = true;
    return {Verdict::kCommitted, base::Status()};
  };
}

// `commitFiles`: the file protocol around one Core step.
base::Status commitFiles(FilesState* s, const base::Context& ctx, Runtime* runtime,
                         std::string_view expected_digest, const PreparedSource& source_in,
                         const Ownership& ownership, const CoreStep& commit,
                         const CoreStep& probe) {
  PreparedSource source = source_in;
  if (runtime == nullptr || !ValidEffective(source) || !commit || !probe ||
      !StillRuns(runtime, ownership.running)) {
    return ErrSourceBundle;
  }
  QUORVEL_RETURN_IF_ERROR(s->acquire(ctx));
  TokenHold hold(s);
  try {
    if (s->pending) return ErrFilesRecovery;
    if (!runtime->RequireAvailable().ok()) return ErrRecoveryRequired;
    QUORVEL_RETURN_IF_ERROR(s->currentDirectory());
    QUORVEL_ASSIGN_OR_RETURN(DiskSources disk, s->readSources(ctx, s->config));
    QUORVEL_ASSIGN_OR_RETURN(SourceSnapshot current, s->readBundle(ctx, disk));
    if (current.bundle.SHA256 != expected_digest) return ErrSourceChanged;
    QUORVEL_ASSIGN_OR_RETURN(DiskSnapshot snapshot, s->readSnapshot(ctx));
    QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<FileAttempt> attempt, s->stageSource(ctx, source));
    attempt->before = disk;
    attempt->after = disk;
    attempt->before_snapshot = snapshot;
    attempt->after_snapshot = snapshot;
    attempt->prior = ownership.prior;
    attempt->target = ownership.target;
    attempt->running = ownership.running;
    attempt->runtime = runtime;
    if (base::Status st = s->expectedDisk(ctx, attempt.get()); !st.ok()) {
      s->cleanupStage(attempt.get());
      return st;
    }
    if (!StillRuns(runtime, *attempt->running)) {
      s->cleanupStage(attempt.get());
      return ErrRecoveryChanged;
    }
    if (!runtime->RequireAvailable().ok()) {
      s->cleanupStage(attempt.get());
      return ErrRecoveryRequired;
    }
    s->pending = std::move(attempt);
    FileAttempt* a = s->pending.get();

    StepResult core;
    base::Status err = [&]() -> base::Status {
      QUORVEL_RETURN_IF_ERROR(s->applySource(ctx, a));
      QUORVEL_ASSIGN_OR_RETURN(std::string bytes, sourceSnapshot(a->source.EffectiveJSON()));
      QUORVEL_RETURN_IF_ERROR(s->replaceSnapshot(ctx, a, DiskSnapshot{true, bytes}, "source"));
      QUORVEL_RETURN_IF_ERROR(s->expectedDisk(ctx, a));
      QUORVEL_RETURN_IF_ERROR(s->verifyTarget(ctx, a));
      QUORVEL_RETURN_IF_ERROR(s->point(ctx, "core.commit"));
      core = commit(ctx);
      return core.status;
    }();
    if (err.ok() && core.verdict == Verdict::kCommitted) {
      s->cleanupStage(a);
      s->pending.reset();
      return base::Status();
    }
    if (core.verdict != Verdict::kRefused) {
      runtime->requireFileRecovery("configuration Core commit disposition requires reconciliation")
          .IgnoreError();
      FileCommitFailure f;
      f.Cause = err.ok() ? base::Error(ErrFilesRecovery) : err.error();
      f.RecoveryError = base::Error(ErrFilesRecovery);
      f.CoreCommitted = core.verdict == Verdict::kCommitted;
      f.CoreUnconfirmed = core.verdict == Verdict::kUnconfirmed;
      return f.ToError();
    }
    base::Error cause = err.ok() ? base::Error(ErrPreparedConfiguration) : err.error();
    // A caller that gives up cannot stop the way back half-way; the store's recovery
    // timeout bounds it instead.
    base::CancelScope recovery =
        base::WithTimeout(base::WithoutCancel(ctx), s->recovery_timeout);
    StepResult probed = probe(recovery);
    if (!probed.status.ok() || probed.verdict != Verdict::kRefused) {
      runtime
          ->requireFileRecovery(
              "configuration refusal could not be confirmed before file restoration")
          .IgnoreError();
      FileCommitFailure f;
      f.Cause = probed.status.ok() ? cause : base::Error::Join({cause, probed.status.error()});
      f.RecoveryError = base::Error(ErrFilesRecovery);
      f.CoreCommitted = probed.verdict == Verdict::kCommitted;
      f.CoreUnconfirmed = !probed.status.ok() || probed.verdict == Verdict::kUnconfirmed;
      return f.ToError();
    }
    FileCommitFailure f;
    f.Cause = cause;
    if (base::Status restored = s->restore(recovery, a); restored.ok()) {
      s->cleanupStage(a);
      s->pending.reset();
    } else {
      runtime->requireFileRecovery("configuration source/snapshot restoration remains unconfirmed")
          .IgnoreError();
      f.RecoveryError = restored.error();
    }
    return f.ToError();
  } catch (...) {
    if (s->pending) {
      runtime
          ->requireFileRecovery(
              "configuration application threw an exception with retained file ownership")
          .IgnoreError();
    }
    throw;
  }
}

bool SameRevisionAs(const ConfigurationRevision& r, const SavedSelection& target) {
  return r.ID == target.id && r.SHA256 == target.digest;
}

// The checks shared by both commits: the revision must carry exactly the prepared
// configuration, and its stored bundle (when required or present) the prepared bundle.
base::Status CheckStoredBundle(const ConfigurationRevision& rev, const PreparedSource& source) {
  QUORVEL_ASSIGN_OR_RETURN(SourceBundle stored, DecodeSourceBundle(*rev.SourceJSON));
  QUORVEL_ASSIGN_OR_RETURN(std::string stored_json, EncodeSourceBundle(stored));
  auto wanted = source.BundleJSON();
  if (!wanted.ok() || *wanted != stored_json) return ErrSourceChanged;
  return base::Status();
}

}  // namespace

CommitOutcome Files::CommitConfiguration(const base::Context& ctx, Runtime* runtime,
                                         ConfigurationStore* store, int64_t revision,
                                         std::optional<int64_t> expected_active,
                                         const Running& running_before,
                                         std::string_view expected_source_digest,
                                         const PreparedSource& source_in, base::Time now) {
  CommitOutcome out;
  if (store == nullptr || runtime == nullptr || !StillRuns(runtime, running_before) ||
      !ValidEffective(source_in)) {
    out.Status = ErrPreparedConfiguration;
    return out;
  }
  const Running before = running_before;
  const PreparedSource source = source_in;
  const std::optional<int64_t> expected = expected_active;
  auto rev = store->GetConfigurationRevision(ctx, revision);
  if (!rev.ok()) {
    out.Status = rev.error();
    return out;
  }
  if (!*rev) {
    out.Status = ErrPreparedConfiguration;
    return out;
  }
  auto candidate = Running::New((*rev)->JSON, (*rev)->ID);
  if (!candidate.ok() || candidate->JSON() != source.EffectiveJSON()) {
    out.Status = ErrPreparedConfiguration;
    return out;
  }
  if ((*rev)->SourceJSON) {
    if (base::Status s = CheckStoredBundle(**rev, source); !s.ok()) {
      out.Status = s;
      return out;
    }
  }
  auto prior = selectedConfiguration(ctx, store);
  if (!prior.ok()) {
    out.Status = prior.error();
    return out;
  }
  if ((!expected && prior->present) || (expected && (!prior->present || prior->id != *expected))) {
    out.Status = ErrConfigurationConflict;
    return out;
  }
  Ownership own{*prior, SavedSelection{true, (*rev)->ID, (*rev)->SHA256}, before};
  auto result = std::make_shared<ConfigurationCommit>();
  CoreStep commit = [&, result](const base::Context& c) -> StepResult {
    if (!StillRuns(runtime, before)) return {Verdict::kRefused, ErrRecoveryChanged};
    if (!runtime->RequireAvailable().ok()) return {Verdict::kRefused, ErrRecoveryRequired};
    auto activated =
        store->ActivateConfigurationFenced(c, revision, expected, before.JSON(), now);
    if (!activated.ok()) return {Verdict::kRefused, activated.error()};
    if (!SameRevisionAs(activated->Revision, own.target)) {
      return {Verdict::kUnconfirmed, ErrFilesRecovery};
    }
    result->Active = activated->Revision;
    result->RotatedContexts = activated->RotatedContexts;
    result->CoreCommitted = true;
    return {Verdict::kCommitted, base::Status()};
  };
  CoreStep probe = SelectionProbe(runtime, before, store, own, revision, result);
  out.Status = commitFiles(s_.get(), ctx, runtime, expected_source_digest, source, own, commit,
                           probe);
  out.Commit = *result;
  return out;
}

CommitOutcome Files::RecoverConfigurationFiles(const base::Context& ctx, Runtime* runtime,
                                               ConfigurationStore* store) {
  CommitOutcome out;
  if (runtime == nullptr || store == nullptr) {
    out.Status = ErrPreparedConfiguration;
    return out;
  }
  if (base::Status s = s_->acquire(ctx); !s.ok()) {
    out.Status = s;
    return out;
  }
  TokenHold hold(s_.get());
  FileAttempt* a = s_->pending.get();
  if (a == nullptr) return out;
  if (a->runtime != runtime) {
    out.Status = ErrRecoveryChanged;
    return out;
  }
  base::CancelScope rctx = base::WithTimeout(ctx, s_->recovery_timeout);
  auto selected = selectedConfiguration(rctx, store);
  if (!selected.ok()) {
    out.Status = base::Error::Join({selected.error(), ErrFilesRecovery});
    return out;
  }
  if (*selected == a->prior) {
    if (!StillRuns(runtime, *a->running)) {
      out.Status = ErrRecoveryChanged;
      return out;
    }
    if (base::Status s = s_->restore(rctx, a); !s.ok()) {
      out.Status = base::Error::Join({s.error(), ErrFilesRecovery});
      return out;
    }
    if (base::Status s = runtime->confirmFileRecovery(*a->running); !s.ok()) {
      out.Status = s;
      return out;
    }
    s_->cleanupStage(a);
    s_->pending.reset();
    out.Commit = ConfigurationCommit{};
    return out;
  }
  if (*selected == a->target) {
    auto target = Running::New(a->source.EffectiveJSON(), a->target.id);
    if (!target.ok()) {
      out.Status = ErrRecoveryChanged;
      return out;
    }
    auto current = runtime->Snapshot();
    const Running* runs = nullptr;
    if (current && sameInstalled(&*current, &*a->running)) runs = &*a->running;
    if (current && sameInstalled(&*current, &*target)) runs = &*target;
    if (runs == nullptr) {
      out.Status = ErrRecoveryChanged;
      return out;
    }
    if (base::Status s = s_->expectedDisk(rctx, a); !s.ok()) {
      out.Status = base::Error::Join({s.error(), ErrFilesRecovery});
      return out;
    }
    if (base::Status s = s_->verifyTarget(rctx, a); !s.ok()) {
      out.Status = base::Error::Join({s.error(), ErrFilesRecovery});
      return out;
    }
    auto rev = store->GetConfigurationRevision(rctx, a->target.id);
    if (!rev.ok()) {
      out.Status = rev.error();
      return out;
    }
    if (!*rev || !SameRevisionAs(**rev, a->target)) {
      out.Status = ErrFilesRecovery;
      return out;
    }
    if (base::Status s = runtime->confirmFileRecovery(*current); !s.ok()) {
      out.Status = s;
      return out;
    }
    s_->cleanupStage(a);
    s_->pending.reset();
    ConfigurationCommit c;
    c.Active = **rev;
    c.CoreCommitted = true;
    out.Commit = c;
    out.Status = ErrRecoveryRequired;
    return out;
  }
  out.Status = ErrFilesRecovery;
  return out;
}

CommitOutcome Files::CommitSentinelGlobalConfiguration(
    const base::Context& ctx, Runtime* runtime, ConfigurationStore* store,
    SentinelGlobalStore* sentinel, const Running& before_in,
    std::string_view expected_source_digest, const PreparedSource& source_in,
    const SentinelGlobalActivation& activation, base::Time now) {
  CommitOutcome out;
  if (store == nullptr || sentinel == nullptr || runtime == nullptr ||
      !StillRuns(runtime, before_in) || !before_in.Revision() ||
      *before_in.Revision() != activation.Expected || activation.Target == activation.Expected ||
      !ValidEffective(source_in)) {
    out.Status = ErrPreparedConfiguration;
    return out;
  }
  const Running before = before_in;
  const PreparedSource source = source_in;
  auto rev = store->GetConfigurationRevision(ctx, activation.Target);
  if (!rev.ok()) {
    out.Status = rev.error();
    return out;
  }
  if (!*rev || (*rev)->JSON != source.EffectiveJSON() || !(*rev)->SourceJSON) {
    out.Status = ErrPreparedConfiguration;
    return out;
  }
  if (base::Status s = CheckStoredBundle(**rev, source); !s.ok()) {
    out.Status = s;
    return out;
  }
  auto prior = selectedConfiguration(ctx, store);
  if (!prior.ok()) {
    out.Status = prior.error();
    return out;
  }
  if (!prior->present || prior->id != activation.Expected) {
    out.Status = ErrConfigurationConflict;
    return out;
  }
  Ownership own{*prior, SavedSelection{true, (*rev)->ID, (*rev)->SHA256}, before};
  auto result = std::make_shared<ConfigurationCommit>();
  auto receipt = std::make_shared<SentinelGlobalModeReceipt>();
  const int64_t target_id = activation.Target;
  CoreStep commit = [&, result, receipt](const base::Context& c) -> StepResult {
    if (!StillRuns(runtime, before)) return {Verdict::kUnconfirmed, ErrRecoveryChanged};
    if (!runtime->RequireAvailable().ok()) return {Verdict::kRefused, ErrRecoveryRequired};
    auto got = sentinel->ActivateSentinelGlobal(c, now, activation);
    if (!got.ok()) return {Verdict::kRefused, got.error()};
    *receipt = *got;
    auto active = store->GetConfigurationRevision(c, target_id);
    if (!active.ok() || !*active || !(*active)->Active ||
        (*active)->SHA256 != own.target.digest) {
      return {Verdict::kUnconfirmed, ErrFilesRecovery};
    }
    result->Active = **active;
    result->RotatedContexts.clear();
    result->CoreCommitted = true;
    return {Verdict::kCommitted, base::Status()};
  };
  CoreStep probe = SelectionProbe(runtime, before, store, own, target_id, result);
  out.Status = commitFiles(s_.get(), ctx, runtime, expected_source_digest, source, own, commit,
                           probe);
  out.Commit = *result;
  out.Receipt = *receipt;
  return out;
}

base::Result<std::optional<Running>> Files::ReadActiveSnapshot(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(s_->acquire(ctx));
  TokenHold hold(s_.get());
  QUORVEL_ASSIGN_OR_RETURN(DiskSnapshot snap, s_->readSnapshot(ctx));
  if (!snap.exists) return std::optional<Running>();
  QUORVEL_ASSIGN_OR_RETURN(Running r, Running::New(snap.bytes, std::nullopt));
  return std::optional<Running>(std::move(r));
}

}  // namespace quorvel::configuration
