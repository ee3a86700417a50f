// Typed conversation runs: the binding of a full start request and its checks against
// every other member of the record.
#include "base/json_reader.h"
#include "runner/domain/capability_token.h"
#include "runner/domain/start.h"
#include "runner/wire/codec.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/context/snapshot.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {
namespace {

constexpr size_t kSnapshotMax = 33554432;
constexpr size_t kEventBindingsMax = 4096;

bool TypedMaterial(const TypedControlBinding& typed) {
  return contextLabel(typed.SessionRevision) && !typed.SnapshotJSON.empty() &&
         typed.SnapshotJSON.size() <= kSnapshotMax && sourceJSONValid(typed.SnapshotJSON) &&
         typed.EventBindings.size() <= kEventBindingsMax;
}

}  // namespace

base::Status validateTypedControlSnapshot(const runnerv1::StartRequest& start,
                                          const std::optional<TypedControlBinding>& typed) {
  if (!typed || !TypedMaterial(*typed)) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::string normal,
                           dtoNormalize(typed->SnapshotJSON, "context_snapshot"));
  ContextFields fields = dtoMap(normal);
  QUORVEL_RETURN_IF_ERROR(validateContextSnapshot(normal, fields));
  const auto& candidate = start.candidate();
  const auto& key = start.thread_key();
  if (dtoText(fields["snapshot_id"]) != candidate.base_snapshot_id() ||
      dtoText(fields["snapshot_digest"]) != candidate.base_snapshot_digest() ||
      dtoText(fields["candidate_accepted_input_digest"]) !=
          candidate.proposed_accepted_input_digest() ||
      dtoText(fields["account_id"]) != key.account_id() ||
      dtoText(fields["chat_id"]) != key.chat_id() ||
      dtoText(fields["agent_id"]) != key.agent_id()) {
    return ErrRunJournal;
  }
  return base::Status();
}

base::Result<std::shared_ptr<const runnerv1::StartRequest>> typedControlRequest(
    const ControlRunBinding& binding) {
  if (!binding.Typed || !TypedMaterial(*binding.Typed)) return ErrRunJournal;
  auto start = std::make_shared<runnerv1::StartRequest>();
  if (!wire::FullCodec().Unmarshal(binding.Typed->StartWire, start.get()).ok() ||
      start->has_call() || start->has_admission() ||
      !domain::ValidateFullCodexStart(start.get()).ok() ||
      !domain::ValidateCapability(start.get(), binding.WorkerID).ok()) {
    return ErrRunJournal;
  }
  base::Result<std::string> json = domain::FullCodexStartJSON(start.get());
  if (!json.ok() || *json != binding.RequestJSON) return ErrRunJournal;
  if (start->request_digest() != binding.RequestDigest ||
      start->authority().run_id() != binding.RunID ||
      start->execution().context_epoch() != binding.ContextEpoch ||
      journalSHA(start->authority().capability()) != binding.CapabilitySHA256) {
    return ErrRunJournal;
  }
  QUORVEL_RETURN_IF_ERROR(validateTypedControlSnapshot(*start, binding.Typed));
  return std::shared_ptr<const runnerv1::StartRequest>(std::move(start));
}

base::Result<ControlRunBinding> NewTypedControlBinding(
    std::string_view invocation, std::string_view worker, std::string_view epoch,
    const runnerv1::StartRequest& start, std::string_view snapshot,
    std::string_view session_revision, const std::vector<ContextEventBinding>& events) {
  if (start.has_call() || start.has_admission() || !domain::ValidateFullCodexStart(&start).ok() ||
      !domain::ValidateCapability(&start, worker).ok()) {
    return ErrRunJournal;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string start_wire, wire::FullCodec().Marshal(start));
  QUORVEL_ASSIGN_OR_RETURN(std::string json, domain::FullCodexStartJSON(&start));
  ControlRunBinding binding;
  binding.InvocationID = std::string(invocation);
  binding.RunID = start.authority().run_id();
  binding.WorkerID = std::string(worker);
  binding.WorkerEpoch = std::string(epoch);
  binding.ContextEpoch = start.execution().context_epoch();
  binding.RequestJSON = std::move(json);
  binding.RequestDigest = start.request_digest();
  binding.CapabilitySHA256 = journalSHA(start.authority().capability());
  binding.Typed = TypedControlBinding{std::move(start_wire), std::string(snapshot),
                                      std::string(session_revision), events};
  QUORVEL_RETURN_IF_ERROR(typedControlRequest(binding).status());
  return binding;
}

base::Result<std::shared_ptr<const runnerv1::StartRequest>> ControlRunSnapshot::TypedStartRequest()
    const {
  QUORVEL_ASSIGN_OR_RETURN(ControlRunRecord record, OriginalRecord());
  if (record.Version != 3) return ErrRunJournal;
  return typedControlRequest(record.Binding);
}

}  // namespace quorvel::corestore
