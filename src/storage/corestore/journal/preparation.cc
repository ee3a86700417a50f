// The preparation chain of the run journal's side schema: each method runs what it builds on
// in transactions of their own, then its own version step in one write transaction. Every
// step accepts the versions at or above its target, so the chains may run in any order and
// any number of times.
#include <initializer_list>

#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"

namespace quorvel::corestore {
namespace {

struct VersionStep {
  std::initializer_list<int64_t> sources;
  int64_t target;
  bool reread;  // read the whole side schema again after the raise
  bool read_error_is_schema;
};

base::Status VersionStepOn(Session& s, const VersionStep& step) {
  base::Result<int64_t> version = controlJournalVersionOn(s);
  if (!version.ok()) {
    return step.read_error_is_schema ? base::Status(ErrRunJournalSchema) : version.status();
  }
  if (*version >= step.target && *version <= 24) return base::Status();
  bool source = false;
  for (int64_t v : step.sources) source = source || v == *version;
  if (!source) return ErrRunJournalSchema;
  QUORVEL_RETURN_IF_ERROR(raiseControlJournalOn(s, *version, step.target));
  if (!step.reread) return base::Status();
  QUORVEL_ASSIGN_OR_RETURN(int64_t again, controlJournalVersionOn(s));
  return again == step.target ? base::Status() : base::Status(ErrRunJournalSchema);
}

}  // namespace

base::Status Store::PrepareControlRunJournal(const base::Context& ctx) {
  return update(ctx, [](Session& s) { return prepareControlJournalOn(s, controlJournalDDL()); });
}

base::Status Store::PrepareTypedControlRunJournal(const base::Context& ctx) {
  return update(ctx, [](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(prepareControlJournalOn(s, controlJournalDDL()));
    return VersionStepOn(s, {{2}, 3, true, false});
  });
}

base::Status Store::PrepareRecoveryControlRunJournal(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(PrepareTypedControlRunJournal(ctx));
  return update(ctx, [](Session& s) { return VersionStepOn(s, {{3}, 4, true, false}); });
}

base::Status Store::PrepareOutcomeRecoveryControlRunJournal(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(PrepareRecoveryControlRunJournal(ctx));
  return update(ctx, [](Session& s) { return VersionStepOn(s, {{4}, 5, true, false}); });
}

base::Status Store::PrepareInterruptionControlRunJournal(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(PrepareOutcomeRecoveryControlRunJournal(ctx));
  return update(ctx, [](Session& s) { return VersionStepOn(s, {{5}, 6, true, false}); });
}

base::Status Store::PrepareFailureControlRunJournal(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(PrepareInterruptionControlRunJournal(ctx));
  return update(ctx, [](Session& s) { return VersionStepOn(s, {{6}, 7, true, false}); });
}

base::Status Store::PrepareReasoningControlRunJournal(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(PrepareFailureControlRunJournal(ctx));
  return update(ctx, [](Session& s) { return VersionStepOn(s, {{7}, 8, false, false}); });
}

base::Status Store::PrepareDirectReasoningControlRunJournal(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(PrepareReasoningControlRunJournal(ctx));
  return update(ctx, [](Session& s) { return VersionStepOn(s, {{8, 9, 10}, 11, false, false}); });
}

base::Status Store::PrepareHTTPReasoningControlRunJournal(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(PrepareDirectReasoningControlRunJournal(ctx));
  return update(ctx, [](Session& s) { return VersionStepOn(s, {{11}, 12, false, false}); });
}

base::Status Store::PrepareRouterReasoningControlRunJournal(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(PrepareHTTPReasoningControlRunJournal(ctx));
  return update(ctx, [](Session& s) { return VersionStepOn(s, {{12}, 13, false, true}); });
}

}  // namespace quorvel::corestore
