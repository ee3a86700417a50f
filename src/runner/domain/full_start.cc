// The full start, its projection, the context tip and the run preparation.
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>

#include "runner/domain/internal/json.h"
#include "runner/domain/internal/objects.h"
#include "runner/domain/start.h"

namespace quorvel::domain {
namespace internal {

bool Equal(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

bool EqualOpt(const google::protobuf::Message* a, const google::protobuf::Message* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return Equal(*a, *b);
}

namespace {

constexpr std::string_view kRequestFramePrefix =
    R"({"frame":"request","protocol_version":6,"request_id":"00000000-0000-4000-8000-000000000001","request":)";

base::Result<std::string> fullCodexStartJSON(const v1::StartRequest* start) {
  QUORVEL_REQUIRE(start != nullptr);
  QUORVEL_ASSIGN_OR_RETURN(Value auth, authority(Opt(start->has_authority(), start->authority())));
  QUORVEL_ASSIGN_OR_RETURN(
      Value thread, threadWithLimit(Opt(start->has_thread_key(), start->thread_key()), kFullTextLimit));
  QUORVEL_ASSIGN_OR_RETURN(
      Value candidate, candidateWithLimits(Opt(start->has_candidate(), start->candidate()), true,
                                           127, kFullBound, kMetadataBytes));
  QUORVEL_ASSIGN_OR_RETURN(Value execution, fullExecutionWithLimits(start, 127, kFullBound));
  Object s;
  s.Add("schema_version", Value::U32(start->schema_version()))
      .Add("authority", std::move(auth))
      .Add("thread_key", std::move(thread))
      .Add("candidate", std::move(candidate))
      .Add("execution", std::move(execution))
      .Add("execution_digest", Value::View(start->execution_digest()))
      .Add("request_digest", Value::View(start->request_digest()));
  if (start->trace_context_size() > 0) {
    std::vector<const v1::TraceEntry*> entries;
    for (const auto& e : start->trace_context()) entries.push_back(&e);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const v1::TraceEntry* a, const v1::TraceEntry* b) { return a->key() < b->key(); });
    Object trace;
    for (const auto* e : entries) trace.Add(e->key(), Value::View(e->value()));
    s.Add("trace_context", Value::Obj(std::move(trace)));
  }
  std::string json;
  QUORVEL_RETURN_IF_ERROR(appendValue(&json, Value::Obj(std::move(s))));
  // The request as the runner's source protocol would carry it, and its frame.
  std::string request = R"({"method":"run_start","params":)" + json + "}";
  QUORVEL_ASSIGN_OR_RETURN(std::string_view prompt, ExtractPrompt(start));
  const auto& x = start->execution();
  size_t content = prompt.size() + x.instructions().size() +
                   (x.has_fresh_prompt() ? x.fresh_prompt().size() : 0);
  QUORVEL_REQUIRE(content <= kContentBytes && request.size() - content <= kMetadataBytes);
  std::string frame;
  frame.reserve(kRequestFramePrefix.size() + request.size() + 1);
  frame.append(kRequestFramePrefix).append(request).push_back('}');
  QUORVEL_REQUIRE(frame.size() <= kFrameBytes);
  QUORVEL_RETURN_IF_ERROR(validateNativeProviderJSON(frame));
  return json;
}

}  // namespace

base::Result<std::string> validateStart(const v1::StartRequest* start, bool control_chain) {
  QUORVEL_REQUIRE(start != nullptr && start->has_execution());
  const auto& x = start->execution();
  if (control_chain) {
    QUORVEL_REQUIRE(x.has_reasoning_chain());
  } else {
    QUORVEL_REQUIRE(!x.has_reasoning_chain());
    QUORVEL_REQUIRE(!(x.capture_raw_response_items() && x.has_codex_thread_id()));
  }
  QUORVEL_ASSIGN_OR_RETURN(StartPreimages p, FullCodexStartPreimages(start));
  QUORVEL_REQUIRE(start->execution_digest() == digest(kTagExecutionDescriptor, p.execution));
  QUORVEL_REQUIRE(start->authority().run_start_candidate_digest() ==
                  digest(kTagExecutableCandidate, p.candidate));
  QUORVEL_REQUIRE(start->request_digest() == digest(kTagStartRequest, p.request));
  return fullCodexStartJSON(start);
}

base::Result<Value> frozenTip(const v1::FrozenRunTip* tip) {
  QUORVEL_REQUIRE(tip != nullptr && validUUID(tip->base_snapshot_id(), false) &&
                  validUUID(tip->revision_id(), false));
  QUORVEL_REQUIRE(validDigest(tip->base_snapshot_digest()) && validDigest(tip->revision_digest()) &&
                  validDigest(tip->accepted_input_digest()));
  Object o;
  o.Add("base_snapshot_id", Value::View(tip->base_snapshot_id()))
      .Add("base_snapshot_digest", Value::View(tip->base_snapshot_digest()))
      .Add("revision_id", Value::View(tip->revision_id()))
      .Add("revision_number", Value::U64(tip->revision_number()))
      .Add("revision_digest", Value::View(tip->revision_digest()))
      .Add("accepted_input_digest", Value::View(tip->accepted_input_digest()))
      .Add("event_cutoff", Value::U64(tip->event_cutoff()));
  return Value::Obj(std::move(o));
}

base::Result<Value> preparation(const v1::RunPreparation* p) {
  QUORVEL_REQUIRE(p != nullptr && validDigest(p->request_digest()) &&
                  p->preparation_token().size() == 32 && nonblank(p->thread_id(), 1024));
  QUORVEL_ASSIGN_OR_RETURN(Value auth, authority(Opt(p->has_authority(), p->authority())));
  Object o;
  o.Add("authority", std::move(auth))
      .Add("request_digest", Value::View(p->request_digest()))
      .Add("preparation_token", Value::Text(Hex(p->preparation_token())))
      .Add("thread_id", Value::View(p->thread_id()))
      .Add("resumed", Value::Bool(p->resumed()));
  return Value::Obj(std::move(o));
}

base::Status validateFullCodexProjection(const v1::StartRequest* start,
                                         const v1::StartProjectionAck* ack, bool control_chain) {
  QUORVEL_RETURN_IF_ERROR(validateStart(start, control_chain).status());
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, FullCodexProjectionPreimage(ack));
  const auto& c = start->candidate();
  QUORVEL_REQUIRE(Equal(ack->authority(), start->authority()));
  QUORVEL_REQUIRE(ack->request_digest() == start->request_digest() &&
                  ack->execution_digest() == start->execution_digest());
  QUORVEL_REQUIRE(ack->execution_prompt_digest() == c.rendered_material().digest());
  QUORVEL_REQUIRE(ack->candidate_id() == c.candidate_id() && ack->input_id() == c.input_id() &&
                  ack->base_snapshot_id() == c.base_snapshot_id() &&
                  ack->base_snapshot_digest() == c.base_snapshot_digest());
  QUORVEL_REQUIRE(ack->accepted_input_digest() == c.proposed_accepted_input_digest());
  QUORVEL_REQUIRE(ack->event_cutoff() == c.event_cutoff());
  QUORVEL_REQUIRE(ack->rendered_material_digest() == c.rendered_material().digest());
  QUORVEL_REQUIRE(ack->projected_revision_digest() == rawDigest(preimage));
  return base::Status::Ok();
}

base::Result<v1::StartProjectionAck> makeFullCodexStartProjection(const v1::StartRequest* start,
                                                                  std::string_view projection_id,
                                                                  std::string_view projected_at,
                                                                  bool control_chain) {
  QUORVEL_RETURN_IF_ERROR(validateStart(start, control_chain).status());
  const auto& c = start->candidate();
  v1::StartProjectionAck ack;
  ack.set_schema_version(1);
  *ack.mutable_authority() = start->authority();
  ack.set_request_digest(start->request_digest());
  ack.set_execution_digest(start->execution_digest());
  ack.set_execution_prompt_digest(c.rendered_material().digest());
  ack.set_rendered_material_digest(c.rendered_material().digest());
  ack.set_projection_id(std::string(projection_id));
  ack.set_candidate_id(c.candidate_id());
  ack.set_input_id(c.input_id());
  ack.set_base_snapshot_id(c.base_snapshot_id());
  ack.set_base_snapshot_digest(c.base_snapshot_digest());
  ack.set_event_cutoff(c.event_cutoff());
  ack.set_accepted_input_digest(c.proposed_accepted_input_digest());
  ack.set_projected_at(std::string(projected_at));
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, FullCodexProjectionPreimage(&ack));
  ack.set_projected_revision_digest(rawDigest(preimage));
  QUORVEL_RETURN_IF_ERROR(validateFullCodexProjection(start, &ack, control_chain));
  return ack;
}

base::Result<ContextTip> newTip(const v1::StartRequest* start, const v1::StartProjectionAck* ack,
                                bool control_chain) {
  QUORVEL_RETURN_IF_ERROR(validateFullCodexProjection(start, ack, control_chain));
  return ContextTip(true, std::make_shared<const v1::StartRequest>(*start), ack->projection_id(), 0,
                    ack->projected_revision_digest(), ack->accepted_input_digest(),
                    ack->event_cutoff());
}

}  // namespace internal

using internal::Opt;

base::Result<StartPreimages> FullCodexStartPreimages(const v1::StartRequest* start) {
  return internal::startPreimagesWithLimits(start, 127, kFullBound, kMetadataBytes);
}

base::Status ValidateFullCodexStart(const v1::StartRequest* start) {
  return internal::validateStart(start, false).status();
}

base::Result<std::string> FullCodexStartJSON(const v1::StartRequest* start) {
  return internal::validateStart(start, false);
}

base::Result<std::string> FullCodexProjectionPreimage(const v1::StartProjectionAck* ack) {
  QUORVEL_REQUIRE(ack != nullptr && ack->schema_version() == 1);
  QUORVEL_REQUIRE(validUUID(ack->projection_id(), true) && validUUID(ack->candidate_id(), true) &&
                  validUUID(ack->input_id(), true) && validUUID(ack->base_snapshot_id(), false));
  QUORVEL_REQUIRE(canonicalTime(ack->projected_at()));
  QUORVEL_RETURN_IF_ERROR(
      internal::authority(Opt(ack->has_authority(), ack->authority())).status());
  QUORVEL_REQUIRE(validDigest(ack->request_digest()) && validDigest(ack->execution_digest()) &&
                  validDigest(ack->execution_prompt_digest()) &&
                  validDigest(ack->base_snapshot_digest()) &&
                  validDigest(ack->accepted_input_digest()) &&
                  validDigest(ack->rendered_material_digest()));
  Object o;
  o.Add("schema_version", Value::U32(1))
      .Add("projection_id", Value::View(ack->projection_id()))
      .Add("run_id", Value::View(ack->authority().run_id()))
      .Add("candidate_id", Value::View(ack->candidate_id()))
      .Add("input_id", Value::View(ack->input_id()))
      .Add("base_snapshot_id", Value::View(ack->base_snapshot_id()))
      .Add("base_snapshot_digest", Value::View(ack->base_snapshot_digest()))
      .Add("accepted_input_digest", Value::View(ack->accepted_input_digest()))
      .Add("revision_number", Value::U64(0))
      .Add("event_cutoff", Value::U64(ack->event_cutoff()))
      .Add("projected_at", Value::View(ack->projected_at()));
  return WriteValue(Value::Obj(std::move(o)));
}

base::Status ValidateFullCodexProjection(const v1::StartRequest* start,
                                         const v1::StartProjectionAck* ack) {
  return internal::validateFullCodexProjection(start, ack, false);
}

base::Result<ContextTip> NewFullCodexTip(const v1::StartRequest* start,
                                         const v1::StartProjectionAck* ack) {
  return internal::newTip(start, ack, false);
}

bool ContextTip::valid() const {
  return start_ != nullptr && start_->has_authority() && start_->has_candidate() &&
         start_->has_thread_key();
}

base::Result<v1::FrozenRunTip> ContextTip::Freeze() const {
  QUORVEL_REQUIRE(valid());
  v1::FrozenRunTip tip;
  tip.set_base_snapshot_id(start_->candidate().base_snapshot_id());
  tip.set_base_snapshot_digest(start_->candidate().base_snapshot_digest());
  tip.set_revision_id(revisionID_);
  tip.set_revision_number(revisionNumber_);
  tip.set_revision_digest(revisionDigest_);
  tip.set_accepted_input_digest(acceptedInputDigest_);
  tip.set_event_cutoff(eventCutoff_);
  return tip;
}

base::Status ValidateRunPreparation(const v1::StartRequest* start,
                                    const v1::RunPreparation* preparation) {
  QUORVEL_RETURN_IF_ERROR(ValidateFullCodexStart(start));
  QUORVEL_RETURN_IF_ERROR(internal::preparation(preparation).status());
  QUORVEL_REQUIRE(internal::Equal(preparation->authority(), start->authority()) &&
                  preparation->request_digest() == start->request_digest());
  if (preparation->resumed()) {
    QUORVEL_REQUIRE(start->execution().has_codex_thread_id() &&
                    start->execution().codex_thread_id() == preparation->thread_id());
  }
  return base::Status::Ok();
}

}  // namespace quorvel::domain
