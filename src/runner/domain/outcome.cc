#include "runner/domain/outcome.h"

#include "runner/domain/anchors.h"
#include "runner/domain/failure.h"
#include "runner/domain/internal/objects.h"

namespace quorvel::domain {

using internal::Equal;
using internal::Opt;

namespace {

Value OptText(bool has, const std::string& s) { return has ? Value::View(s) : Value::Null(); }

base::Result<Value> providerObservation(const v1::ProviderObservation* o,
                                        const v1::RunPreparation& prep) {
  if (o->has_thread_id()) {
    QUORVEL_REQUIRE(nonblank(o->thread_id(), 1024) && o->thread_id() == prep.thread_id());
  }
  if (o->has_turn_id()) QUORVEL_REQUIRE(o->has_thread_id() && nonblank(o->turn_id(), 1024));
  QUORVEL_REQUIRE(ValidUTF8(o->answer()) && o->answer().size() <= kContentBytes);
  QUORVEL_REQUIRE(o->tools_used_size() <= kFullBound);
  QUORVEL_ASSIGN_OR_RETURN(Value telemetry,
                           internal::fullTelemetry(Opt(o->has_telemetry(), o->telemetry())));
  QUORVEL_ASSIGN_OR_RETURN(Value failures,
                           internal::fullNativeFailures(o->native_tool_failures(), kFullBound));
  Array tools;
  for (const auto& t : o->tools_used()) tools.push_back(Value::View(t));
  Object out;
  out.Add("thread_id", OptText(o->has_thread_id(), o->thread_id()))
      .Add("turn_id", OptText(o->has_turn_id(), o->turn_id()))
      .Add("answer", Value::View(o->answer()))
      .Add("tools_used", Value::Arr(std::move(tools)))
      .Add("telemetry", std::move(telemetry))
      .Add("native_tool_failures", std::move(failures));
  return Value::Obj(std::move(out));
}

base::Result<Value> providerFailure(const v1::ProviderExecutionFailure* f,
                                    const v1::RunPreparation& prep) {
  QUORVEL_REQUIRE(f != nullptr && nonblank(f->error(), 512));
  QUORVEL_ASSIGN_OR_RETURN(std::string failure, FullRunFailureJSON(Opt(f->has_failure(), f->failure())));
  Value observed;
  if (f->has_observed()) {
    QUORVEL_ASSIGN_OR_RETURN(observed, providerObservation(&f->observed(), prep));
  }
  Object out;
  out.Add("error", Value::View(f->error()))
      .Add("interrupted", Value::Bool(f->interrupted()))
      .Add("failure", Value::Bytes(std::move(failure)))
      .Add("observed", std::move(observed));
  return Value::Obj(std::move(out));
}

base::Result<Value> artifactsArray(const google::protobuf::RepeatedPtrField<v1::RunArtifact>& list) {
  QUORVEL_REQUIRE(list.size() <= kFullBound);
  Array out;
  out.reserve(static_cast<size_t>(list.size()));
  for (const auto& a : list) {
    Object o;
    o.Add("path", Value::View(a.path()))
        .Add("media_type", Value::View(a.media_type()))
        .Add("artifact_digest", OptText(a.has_artifact_digest(), a.artifact_digest()));
    out.push_back(Value::Obj(std::move(o)));
  }
  return Value::Arr(std::move(out));
}

}  // namespace

base::Result<std::string> ProviderOutcomePreimage(const v1::ProviderOutcome* outcome) {
  QUORVEL_REQUIRE(outcome != nullptr && outcome->schema_version() == 1);
  const v1::RunPreparation* prep = Opt(outcome->has_preparation(), outcome->preparation());
  QUORVEL_ASSIGN_OR_RETURN(Value preparation, internal::preparation(prep));
  QUORVEL_ASSIGN_OR_RETURN(Value frozen,
                           internal::frozenTip(Opt(outcome->has_frozen_tip(), outcome->frozen_tip())));
  Value result;
  Value failure;
  switch (outcome->outcome_case()) {
    case v1::ProviderOutcome::kResult: {
      const auto& r = outcome->result();
      QUORVEL_REQUIRE(r.artifacts_size() == 0 && r.run_id() == prep->authority().run_id() &&
                      r.codex_thread_id() == prep->thread_id() && nonblank(r.codex_turn_id(), 1024));
      QUORVEL_ASSIGN_OR_RETURN(std::string preimage, FullCodexResultPreimage(&r));
      result = Value::Bytes(std::move(preimage));
      break;
    }
    case v1::ProviderOutcome::kFailed: {
      QUORVEL_ASSIGN_OR_RETURN(failure, providerFailure(&outcome->failed(), *prep));
      break;
    }
    default:
      return ErrInvalid;
  }
  Object o;
  o.Add("schema_version", Value::U32(1))
      .Add("preparation", std::move(preparation))
      .Add("frozen_tip", std::move(frozen))
      .Add("result", std::move(result))
      .Add("failure", std::move(failure));
  auto out = WriteValue(Value::Obj(std::move(o)));
  QUORVEL_REQUIRE(out.ok() && out->size() <= kFrameBytes);
  return out;
}

base::Result<std::string> ProviderOutcomeDigest(const v1::ProviderOutcome* outcome) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, ProviderOutcomePreimage(outcome));
  return digest(kTagProviderOutcome, preimage);
}

base::Status ValidateProviderOutcome(const v1::RunPreparation* preparation, const ContextTip* tip,
                                     const v1::ProviderOutcome* outcome) {
  QUORVEL_REQUIRE(tip != nullptr && tip->valid() && outcome != nullptr);
  QUORVEL_REQUIRE(ValidateRunPreparation(tip->start(), preparation).ok());
  QUORVEL_REQUIRE(outcome->has_preparation() && Equal(outcome->preparation(), *preparation));
  auto frozen = tip->Freeze();
  QUORVEL_REQUIRE(frozen.ok() && outcome->has_frozen_tip() && Equal(*frozen, outcome->frozen_tip()));
  auto d = ProviderOutcomeDigest(outcome);
  QUORVEL_REQUIRE(d.ok() && *d == outcome->outcome_digest());
  return base::Status::Ok();
}

base::Result<std::string> FinalizeRunPreimage(const v1::FinalizeRunRequest* request) {
  QUORVEL_REQUIRE(request != nullptr && request->has_operation() &&
                  validDigest(request->outcome_digest()));
  const auto& op = request->operation();
  QUORVEL_ASSIGN_OR_RETURN(Value preparation,
                           internal::preparation(Opt(op.has_preparation(), op.preparation())));
  QUORVEL_ASSIGN_OR_RETURN(Value artifacts, artifactsArray(request->artifacts()));
  Object o;
  o.Add("preparation", std::move(preparation))
      .Add("outcome_digest", Value::View(request->outcome_digest()))
      .Add("artifacts", std::move(artifacts));
  auto out = WriteValue(Value::Obj(std::move(o)));
  QUORVEL_REQUIRE(out.ok() && out->size() <= kFrameBytes);
  return out;
}

namespace {

// The result of a result outcome with the request's artifacts.
v1::TextResult WithArtifacts(const v1::TextResult& result, const v1::FinalizeRunRequest& request) {
  v1::TextResult copy = result;
  *copy.mutable_artifacts() = request.artifacts();
  return copy;
}

}  // namespace

base::Status ValidateFinalizeRun(const v1::RunPreparation* preparation, const ContextTip* tip,
                                 const v1::ProviderOutcome* outcome,
                                 const v1::FinalizeRunRequest* request) {
  QUORVEL_REQUIRE(ValidateProviderOutcome(preparation, tip, outcome).ok());
  QUORVEL_REQUIRE(request != nullptr && request->has_operation() &&
                  request->operation().has_preparation() &&
                  Equal(request->operation().preparation(), *preparation) &&
                  request->outcome_digest() == outcome->outcome_digest());
  QUORVEL_RETURN_IF_ERROR(FinalizeRunPreimage(request).status());
  if (outcome->outcome_case() == v1::ProviderOutcome::kFailed) {
    QUORVEL_REQUIRE(request->artifacts_size() == 0);
  } else {
    v1::TextResult copy = WithArtifacts(outcome->result(), *request);
    QUORVEL_RETURN_IF_ERROR(FullCodexResultPreimage(&copy).status());
  }
  return base::Status::Ok();
}

base::Result<v1::FinalizeRunReceipt> MakeFullCodexFinalization(
    const v1::RunPreparation* preparation, const ContextTip* tip,
    const v1::ProviderOutcome* outcome, const v1::FinalizeRunRequest* request,
    std::string_view represented_at) {
  QUORVEL_RETURN_IF_ERROR(ValidateFinalizeRun(preparation, tip, outcome, request));
  v1::FinalizeRunReceipt receipt;
  receipt.set_outcome_digest(outcome->outcome_digest());
  if (outcome->outcome_case() == v1::ProviderOutcome::kResult) {
    v1::TextResult copy = WithArtifacts(outcome->result(), *request);
    QUORVEL_ASSIGN_OR_RETURN(v1::Completed completed,
                             MakeFullCodexCompleted(tip, &copy, represented_at));
    *receipt.mutable_completed() = std::move(completed);
  } else {
    const auto& f = outcome->failed();
    v1::Failed* failed = receipt.mutable_failed();
    failed->set_schema_version(1);
    *failed->mutable_authority() = preparation->authority();
    failed->set_error(f.error());
    failed->set_interrupted(f.interrupted());
    *failed->mutable_full_failure() = f.failure();
  }
  return receipt;
}

base::Status ValidatePreparationFailure(const v1::StartRequest* start,
                                        const v1::PreparationFailure* failure) {
  QUORVEL_REQUIRE(ValidateFullCodexStart(start).ok());
  QUORVEL_REQUIRE(failure != nullptr && failure->has_authority() &&
                  Equal(failure->authority(), start->authority()) &&
                  failure->request_digest() == start->request_digest() &&
                  failure->preparation_token().size() == 32 && nonblank(failure->error(), 512));
  return FullRunFailureJSON(Opt(failure->has_failure(), failure->failure())).status();
}

base::Result<v1::Failed> PreparationFailedEvent(const v1::StartRequest* start,
                                                const v1::PreparationFailure* failure) {
  QUORVEL_RETURN_IF_ERROR(ValidatePreparationFailure(start, failure));
  v1::Failed out;
  out.set_schema_version(1);
  *out.mutable_authority() = failure->authority();
  out.set_error(failure->error());
  out.set_interrupted(failure->interrupted());
  *out.mutable_full_failure() = failure->failure();
  return out;
}

base::Status ValidateNativeObservation(const v1::RunPreparation* preparation,
                                       const v1::NativeObservation* observation) {
  QUORVEL_RETURN_IF_ERROR(internal::preparation(preparation).status());
  QUORVEL_REQUIRE(observation != nullptr && observation->has_authority() &&
                  Equal(observation->authority(), preparation->authority()) &&
                  observation->preparation_token() == preparation->preparation_token() &&
                  observation->thread_id() == preparation->thread_id() &&
                  nonblank(observation->turn_id(), 1024));
  const std::string& tool = observation->tool();
  const std::string& message = observation->message();
  switch (observation->kind()) {
    case v1::NATIVE_OBSERVATION_KIND_STARTED:
      QUORVEL_REQUIRE(tool.empty() && message.empty());
      break;
    case v1::NATIVE_OBSERVATION_KIND_PROGRESS:
      QUORVEL_REQUIRE(nonblank(tool, 4096) && nonblank(message, 4096));
      break;
    case v1::NATIVE_OBSERVATION_KIND_CAPTURE_HINT:
      QUORVEL_REQUIRE(ValidUTF8(tool) && tool.size() <= 4096 && message.empty());
      break;
    default:
      return ErrInvalid;
  }
  return base::Status::Ok();
}

// --- Completed terminal ----------------------------------------------------------------

base::Result<std::string> FullCodexResultPreimage(const v1::TextResult* result) {
  return internal::fullResultPreimageWithLimit(result, kFullBound);
}

base::Result<std::string> FullCodexResultDigest(const v1::TextResult* result) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, FullCodexResultPreimage(result));
  return digest(kTagTerminalResult, preimage);
}

base::Result<v1::Completed> MakeFullCodexCompleted(const ContextTip* tip,
                                                   const v1::TextResult* result,
                                                   std::string_view represented_at) {
  QUORVEL_REQUIRE(tip != nullptr && tip->valid() && canonicalTime(represented_at) &&
                  result != nullptr && result->run_id() == tip->start()->authority().run_id());
  QUORVEL_ASSIGN_OR_RETURN(std::string result_digest, FullCodexResultDigest(result));
  const v1::StartRequest& start = *tip->start();
  v1::Completed c;
  c.set_schema_version(1);
  *c.mutable_authority() = start.authority();
  *c.mutable_result() = *result;
  v1::RunRepresentation* r = c.mutable_representation();
  r->set_schema_version(1);
  r->set_run_id(result->run_id());
  r->set_base_snapshot_id(start.candidate().base_snapshot_id());
  r->set_base_snapshot_digest(start.candidate().base_snapshot_digest());
  r->set_highest_context_revision_id(tip->revisionID());
  r->set_highest_context_revision_number(tip->revisionNumber());
  r->set_highest_context_revision_digest(tip->revisionDigest());
  r->set_accepted_input_digest(tip->acceptedInputDigest());
  r->set_represented_event_cutoff(tip->eventCutoff());
  r->set_terminal_result_digest(result_digest);
  r->set_represented_at(std::string(represented_at));
  QUORVEL_RETURN_IF_ERROR(FullCodexCompletedJSON(&c, nullptr).status());
  return c;
}

base::Result<std::string> FullCodexCompletedJSON(const v1::Completed* completed,
                                                 const v1::SelectResponseAnchorRequest* offered) {
  QUORVEL_REQUIRE(completed != nullptr && completed->schema_version() == 1 &&
                  completed->has_result() && completed->has_representation());
  QUORVEL_ASSIGN_OR_RETURN(Value auth, internal::authority(
                                           Opt(completed->has_authority(), completed->authority())));
  const auto& result = completed->result();
  const auto& representation = completed->representation();
  QUORVEL_REQUIRE(result.run_id() == completed->authority().run_id() &&
                  representation.run_id() == completed->authority().run_id());
  auto preimage = FullCodexResultPreimage(&result);
  QUORVEL_REQUIRE(preimage.ok() &&
                  digest(kTagTerminalResult, *preimage) == representation.terminal_result_digest());
  QUORVEL_ASSIGN_OR_RETURN(std::string represented, internal::representationJSON(&representation));
  Object o;
  o.Add("schema_version", Value::U32(1))
      .Add("authority", std::move(auth))
      .Add("result", Value::Bytes(std::move(preimage).value()))
      .Add("representation", Value::Bytes(std::move(represented)));
  if (completed->has_response_anchor_selection()) {
    const auto& selection = completed->response_anchor_selection();
    QUORVEL_REQUIRE(selection.has_authority() && Equal(selection.authority(), completed->authority()));
    QUORVEL_REQUIRE(offered != nullptr && ValidateAnchorAck(offered, &selection).ok());
    QUORVEL_ASSIGN_OR_RETURN(std::string anchor, AnchorAckJSON(&selection));
    o.Add("response_anchor_selection", Value::Bytes(std::move(anchor)));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string json, WriteValue(Value::Obj(std::move(o))));
  const size_t answer = result.answer().size();
  QUORVEL_REQUIRE(json.size() - answer <= kMetadataBytes);
  std::string wrapped = R"({"event":"completed","data":)" + json + "}";
  QUORVEL_REQUIRE(wrapped.size() - answer <= kMetadataBytes);
  QUORVEL_RETURN_IF_ERROR(internal::fullSourceFrame(wrapped, "event"));
  return json;
}

}  // namespace quorvel::domain
