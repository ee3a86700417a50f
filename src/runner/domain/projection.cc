#include "runner/domain/projection.h"

#include <cmath>
#include <limits>

#include "runner/domain/internal/objects.h"
#include "runner/domain/internal/json.h"
#include "runner/domain/start.h"
#include "runner/domain/structured.h"

namespace quorvel::domain {

using internal::Equal;
using internal::Opt;

namespace {

struct Variant {
  bool full;
  int64_t bound;      // list entries
  size_t text_limit;  // provenance and renderer texts, in characters
  int depth;          // structured delta
  int64_t nodes;      // structured delta
  bool nonzero() const { return !full; }
};
constexpr Variant kBase{false, kBaseBound, kBaseTextLimit, 16, 4096};
constexpr Variant kFull{true, kFullBound, kFullTextLimit, 127, kFullBound};
constexpr size_t kBaseMessageBytes = 7340032;

base::Status anyText(const std::string& text) {
  QUORVEL_REQUIRE(ValidUTF8(text) && text.size() <= kMetadataBytes);
  return base::Status::Ok();
}

base::Result<Value> uuidList(const google::protobuf::RepeatedPtrField<std::string>& list,
                             const Variant& v) {
  QUORVEL_REQUIRE(list.size() <= v.bound);
  Array out;
  out.reserve(static_cast<size_t>(list.size()));
  for (const auto& id : list) {
    QUORVEL_REQUIRE(validUUID(id, v.nonzero()));
    out.push_back(Value::View(id));
  }
  return Value::Arr(std::move(out));
}

// The state rules of a live input.
base::Status stateRules(const v1::RunInputEvent& e) {
  using v1::RunInputProjectionState;
  const auto projection = e.projection_state();
  const auto routed = e.routed_state();
  const bool not_applicable = projection == v1::RUN_INPUT_PROJECTION_STATE_NOT_APPLICABLE;
  switch (e.disposition()) {
    case v1::INPUT_DISPOSITION_APPEND:
    case v1::INPUT_DISPOSITION_CORRECT:
      QUORVEL_REQUIRE(!not_applicable);
      QUORVEL_REQUIRE(routed == (projection == v1::RUN_INPUT_PROJECTION_STATE_REJECTED
                                     ? v1::RUN_INPUT_ROUTED_STATE_FALLBACK_QUEUED
                                     : v1::RUN_INPUT_ROUTED_STATE_NONE));
      QUORVEL_REQUIRE(e.has_context_candidate_id() && e.has_context_candidate_digest());
      QUORVEL_REQUIRE(!e.has_created_resource_id());
      break;
    case v1::INPUT_DISPOSITION_SEPARATE:
      QUORVEL_REQUIRE(not_applicable && e.has_created_resource_id());
      QUORVEL_REQUIRE(routed == (e.separate_target() == v1::SEPARATE_TARGET_NEW_TURN
                                     ? v1::RUN_INPUT_ROUTED_STATE_SEPARATED_TURN
                                     : v1::RUN_INPUT_ROUTED_STATE_SEPARATED_TASK));
      break;
    case v1::INPUT_DISPOSITION_QUEUE:
      QUORVEL_REQUIRE(not_applicable && routed == v1::RUN_INPUT_ROUTED_STATE_QUEUED_NEXT_TURN &&
                      !e.has_created_resource_id());
      break;
    case v1::INPUT_DISPOSITION_INTERRUPT:
      QUORVEL_REQUIRE(not_applicable && routed == v1::RUN_INPUT_ROUTED_STATE_INTERRUPT_QUEUED &&
                      !e.has_created_resource_id());
      break;
    default:
      return ErrInvalid;
  }
  QUORVEL_REQUIRE(e.has_runner_projected_at() ==
                  (projection == v1::RUN_INPUT_PROJECTION_STATE_PROJECTED));
  QUORVEL_REQUIRE(e.representation_state() != v1::RUN_INPUT_REPRESENTATION_STATE_REPRESENTED ||
                  projection == v1::RUN_INPUT_PROJECTION_STATE_PROJECTED);
  return base::Status::Ok();
}

base::Result<Value> inputEvent(const v1::RunInputEvent* e, const Variant& v) {
  QUORVEL_REQUIRE(e != nullptr && e->schema_version() == 1 && validUUID(e->run_id(), v.nonzero()) &&
                  canonicalTime(e->admitted_at()));
  {
    v1::ContextInputRef ref;
    ref.set_input_id(e->input_id());
    ref.set_ordinal(e->ordinal());
    ref.set_conversation_event_id(e->conversation_event_id());
    ref.set_disposition(e->disposition());
    if (e->has_separate_target()) ref.set_separate_target(e->separate_target());
    *ref.mutable_content_part_ordinals() = e->content_part_ordinals();
    *ref.mutable_target_input_ids() = e->target_input_ids();
    ref.set_content_digest(std::string(64, '0'));
    QUORVEL_RETURN_IF_ERROR(internal::contextInputWithLimit(&ref, false, v.bound).status());
  }
  QUORVEL_ASSIGN_OR_RETURN(Value targets, uuidList(e->target_input_ids(), v));
  Value anchor;
  if (e->has_response_anchor_candidate()) {
    QUORVEL_ASSIGN_OR_RETURN(anchor, internal::anchorCandidate(&e->response_anchor_candidate()));
  }
  std::string_view admission = Text(e->admission_state());
  std::string_view projection = Text(e->projection_state());
  std::string_view routed = Text(e->routed_state());
  std::string_view representation = Text(e->representation_state());
  QUORVEL_REQUIRE(!admission.empty() && !projection.empty() && !routed.empty() &&
                  !representation.empty());
  QUORVEL_RETURN_IF_ERROR(stateRules(*e));
  if (e->has_runner_projected_at()) QUORVEL_REQUIRE(canonicalTime(e->runner_projected_at()));
  if (e->has_context_candidate_id()) QUORVEL_REQUIRE(validUUID(e->context_candidate_id(), v.nonzero()));
  if (e->has_context_candidate_digest()) QUORVEL_REQUIRE(validDigest(e->context_candidate_digest()));
  if (e->has_created_resource_id()) QUORVEL_REQUIRE(validUUID(e->created_resource_id(), v.nonzero()));
  if (e->has_state_reason()) QUORVEL_RETURN_IF_ERROR(anyText(e->state_reason()));
  Array ordinals;
  for (uint32_t o : e->content_part_ordinals()) ordinals.push_back(Value::U32(o));
  Object o;
  o.Add("schema_version", Value::U32(e->schema_version()))
      .Add("input_id", Value::View(e->input_id()))
      .Add("run_id", Value::View(e->run_id()))
      .Add("ordinal", Value::U64(e->ordinal()))
      .Add("conversation_event_id", Value::View(e->conversation_event_id()))
      .Add("content_part_ordinals", Value::Arr(std::move(ordinals)))
      .Add("disposition", Value::View(Text(e->disposition())));
  if (e->has_separate_target()) o.Add("separate_target", Value::View(Text(e->separate_target())));
  o.Add("target_input_ids", std::move(targets));
  if (e->has_response_anchor_candidate()) o.Add("response_anchor_candidate", std::move(anchor));
  o.Add("admission_state", Value::View(admission))
      .Add("projection_state", Value::View(projection))
      .Add("routed_state", Value::View(routed))
      .Add("representation_state", Value::View(representation))
      .Add("admitted_at", Value::View(e->admitted_at()));
  if (e->has_runner_projected_at()) o.Add("runner_projected_at", Value::View(e->runner_projected_at()));
  if (e->has_context_candidate_id()) o.Add("context_candidate_id", Value::View(e->context_candidate_id()));
  if (e->has_context_candidate_digest()) {
    o.Add("context_candidate_digest", Value::View(e->context_candidate_digest()));
  }
  if (e->has_created_resource_id()) o.Add("created_resource_id", Value::View(e->created_resource_id()));
  if (e->has_state_reason()) o.Add("state_reason", Value::View(e->state_reason()));
  return Value::Obj(std::move(o));
}

base::Result<Value> revisionObject(const v1::RunContextRevision* r, const Variant& v) {
  QUORVEL_REQUIRE(r != nullptr);
  if (!v.full) QUORVEL_REQUIRE(r->ByteSizeLong() <= kBaseMessageBytes);
  QUORVEL_REQUIRE(r->schema_version() == 1 && r->revision_number() != 0 &&
                  r->proposal_sequence() != 0 &&
                  r->resulting_context_event_cutoff() >= r->ambient_from_exclusive() &&
                  canonicalTime(r->prepared_at()));
  QUORVEL_REQUIRE(validUUID(r->run_id(), v.nonzero()) && validUUID(r->candidate_id(), v.nonzero()) &&
                  validUUID(r->revision_id(), v.nonzero()) &&
                  validUUID(r->prior_projected_revision_id(), v.nonzero()));
  QUORVEL_REQUIRE(validDigest(r->prior_projected_revision_digest()) &&
                  validDigest(r->prior_accepted_input_digest()) &&
                  validDigest(r->resulting_accepted_input_digest()));
  std::string_view lifecycle = Text(r->lifecycle());
  QUORVEL_REQUIRE(!lifecycle.empty());
  QUORVEL_REQUIRE((r->lifecycle() == v1::CONTEXT_REVISION_LIFECYCLE_PROJECTED) == r->has_projected_at());
  QUORVEL_ASSIGN_OR_RETURN(
      Value input, internal::contextInputWithLimit(Opt(r->has_projected_input(), r->projected_input()),
                                                   false, v.bound));
  QUORVEL_REQUIRE(r->projected_input().disposition() == v1::INPUT_DISPOSITION_APPEND ||
                  r->projected_input().disposition() == v1::INPUT_DISPOSITION_CORRECT);
  QUORVEL_REQUIRE(r->supersession_edges_size() <= v.bound);
  Array edges;
  for (const auto& edge : r->supersession_edges()) {
    QUORVEL_REQUIRE(validUUID(edge.superseded_input_id(), v.nonzero()) &&
                    validUUID(edge.replacement_input_id(), v.nonzero()));
    Object o;
    o.Add("superseded_input_id", Value::View(edge.superseded_input_id()))
        .Add("replacement_input_id", Value::View(edge.replacement_input_id()));
    edges.push_back(Value::Obj(std::move(o)));
  }
  QUORVEL_ASSIGN_OR_RETURN(Value included, uuidList(r->included_event_ids(), v));
  QUORVEL_ASSIGN_OR_RETURN(Value continuity, uuidList(r->continuity_item_ids(), v));
  QUORVEL_REQUIRE(r->retrieval_refs_size() <= v.bound);
  Array refs;
  for (const auto& p : r->retrieval_refs()) {
    QUORVEL_REQUIRE(nonblank(p.source_id(), v.text_limit) && nonblank(p.scope_revision(), v.text_limit));
    std::string_view kind = Text(p.source_kind());
    QUORVEL_REQUIRE(!kind.empty());
    QUORVEL_ASSIGN_OR_RETURN(Value events, uuidList(p.source_event_ids(), v));
    if (p.has_source_digest()) QUORVEL_REQUIRE(validDigest(p.source_digest()));
    if (p.has_score()) QUORVEL_REQUIRE(std::isfinite(p.score()));
    if (p.has_method()) QUORVEL_RETURN_IF_ERROR(anyText(p.method()));
    Object o;
    o.Add("source_kind", Value::View(kind))
        .Add("source_id", Value::View(p.source_id()))
        .Add("source_event_ids", std::move(events));
    if (p.has_source_digest()) o.Add("source_digest", Value::View(p.source_digest()));
    if (p.has_score()) o.Add("score", Value::Float(p.score()));
    if (p.has_method()) o.Add("method", Value::View(p.method()));
    o.Add("scope_revision", Value::View(p.scope_revision()));
    refs.push_back(Value::Obj(std::move(o)));
  }
  QUORVEL_REQUIRE(r->omissions_size() <= v.bound);
  Array omissions;
  for (const auto& om : r->omissions()) {
    QUORVEL_RETURN_IF_ERROR(anyText(om.component()));
    QUORVEL_RETURN_IF_ERROR(anyText(om.reason()));
    Object o;
    o.Add("component", Value::View(om.component()))
        .Add("omitted_count", Value::U64(om.omitted_count()))
        .Add("reason", Value::View(om.reason()));
    omissions.push_back(Value::Obj(std::move(o)));
  }
  if (r->has_degradation()) QUORVEL_RETURN_IF_ERROR(anyText(r->degradation()));
  int64_t counter = 0;
  QUORVEL_ASSIGN_OR_RETURN(
      Value delta, structuredWithLimits(Opt(r->has_structured_delta(), r->structured_delta()), 0,
                                        &counter, true, v.depth, v.nodes));
  QUORVEL_ASSIGN_OR_RETURN(
      Value rendered,
      internal::renderedMaterial(Opt(r->has_rendered_delta(), r->rendered_delta()), v.text_limit));
  if (r->has_projected_at()) QUORVEL_REQUIRE(canonicalTime(r->projected_at()));
  Object o;
  o.Add("schema_version", Value::U32(r->schema_version()))
      .Add("run_id", Value::View(r->run_id()))
      .Add("candidate_id", Value::View(r->candidate_id()))
      .Add("revision_id", Value::View(r->revision_id()))
      .Add("revision_number", Value::U64(r->revision_number()))
      .Add("proposal_sequence", Value::U64(r->proposal_sequence()))
      .Add("lifecycle", Value::View(lifecycle))
      .Add("prior_projected_revision_id", Value::View(r->prior_projected_revision_id()))
      .Add("prior_projected_revision_digest", Value::View(r->prior_projected_revision_digest()))
      .Add("projected_input", std::move(input))
      .Add("supersession_edges", Value::Arr(std::move(edges)))
      .Add("prior_accepted_input_digest", Value::View(r->prior_accepted_input_digest()))
      .Add("resulting_accepted_input_digest", Value::View(r->resulting_accepted_input_digest()))
      .Add("ambient_from_exclusive", Value::U64(r->ambient_from_exclusive()))
      .Add("resulting_context_event_cutoff", Value::U64(r->resulting_context_event_cutoff()))
      .Add("included_event_ids", std::move(included))
      .Add("retrieval_refs", Value::Arr(std::move(refs)))
      .Add("continuity_item_ids", std::move(continuity))
      .Add("omissions", Value::Arr(std::move(omissions)));
  if (r->has_degradation()) o.Add("degradation", Value::View(r->degradation()));
  o.Add("structured_delta", std::move(delta))
      .Add("rendered_delta", std::move(rendered))
      .Add("prepared_at", Value::View(r->prepared_at()));
  if (r->has_projected_at()) o.Add("projected_at", Value::View(r->projected_at()));
  return Value::Obj(std::move(o));
}

size_t InlineBytes(const v1::RenderedMaterial& m) {
  return m.storage_case() == v1::RenderedMaterial::kInline ? m.inline_().text().size() : 0;
}

// Canonical JSON under the metadata bound: the inline rendered text is content.
base::Result<std::string> metadataBounded(const Value& object, const v1::RenderedMaterial& m) {
  auto out = WriteValue(object);
  QUORVEL_REQUIRE(out.ok() && out->size() - InlineBytes(m) <= kMetadataBytes);
  return out;
}

base::Result<std::string> revisionJSON(const v1::RunContextRevision* r, const Variant& v) {
  QUORVEL_ASSIGN_OR_RETURN(Value object, revisionObject(r, v));
  return metadataBounded(object, r->rendered_delta());
}

base::Result<std::string> preparedDigest(const v1::RunContextRevision* r, const Variant& v) {
  QUORVEL_REQUIRE(r != nullptr && r->lifecycle() == v1::CONTEXT_REVISION_LIFECYCLE_PREPARED &&
                  !r->has_projected_at());
  QUORVEL_ASSIGN_OR_RETURN(std::string json, revisionJSON(r, v));
  return digest(kTagContextCandidate, json);
}

base::Result<std::string> projectedDigest(const v1::RunContextRevision* r, const Variant& v) {
  QUORVEL_REQUIRE(r != nullptr && r->lifecycle() == v1::CONTEXT_REVISION_LIFECYCLE_PROJECTED &&
                  r->has_projected_at());
  QUORVEL_ASSIGN_OR_RETURN(std::string json, revisionJSON(r, v));
  return rawDigest(json);
}

template <typename A, typename B>
bool SameSequence(const A& a, const B& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i) {
    if (!(a.Get(i) == b.Get(i))) return false;
  }
  return true;
}

base::Result<Value> projectInputObject(const v1::ProjectInputRequest* req, const Variant& v) {
  QUORVEL_REQUIRE(req != nullptr);
  if (!v.full) QUORVEL_REQUIRE(req->ByteSizeLong() <= kBaseMessageBytes);
  QUORVEL_REQUIRE(req->schema_version() == 1 && validUUID(req->base_snapshot_id(), v.nonzero()) &&
                  validDigest(req->base_snapshot_digest()));
  QUORVEL_REQUIRE(req->has_context_candidate() && req->context_candidate().schema_version() == 1);
  QUORVEL_ASSIGN_OR_RETURN(Value auth, internal::authority(Opt(req->has_authority(), req->authority())));
  QUORVEL_ASSIGN_OR_RETURN(Value input, inputEvent(Opt(req->has_input(), req->input()), v));
  const auto& candidate = req->context_candidate();
  const v1::RunContextRevision* r = Opt(candidate.has_revision(), candidate.revision());
  QUORVEL_ASSIGN_OR_RETURN(Value revision, revisionObject(r, v));
  QUORVEL_ASSIGN_OR_RETURN(std::string prepared, preparedDigest(r, v));
  QUORVEL_REQUIRE(prepared == candidate.prepared_candidate_digest());
  const auto& e = req->input();
  const auto& p = r->projected_input();
  QUORVEL_REQUIRE(req->authority().run_id() == r->run_id() && e.run_id() == r->run_id());
  QUORVEL_REQUIRE(e.input_id() == p.input_id() && e.ordinal() == p.ordinal() &&
                  e.conversation_event_id() == p.conversation_event_id() &&
                  e.disposition() == p.disposition());
  QUORVEL_REQUIRE(e.has_separate_target() == p.has_separate_target() &&
                  (!e.has_separate_target() || e.separate_target() == p.separate_target()));
  QUORVEL_REQUIRE(SameSequence(e.content_part_ordinals(), p.content_part_ordinals()) &&
                  SameSequence(e.target_input_ids(), p.target_input_ids()));
  QUORVEL_REQUIRE(e.has_context_candidate_id() && e.context_candidate_id() == r->candidate_id());
  QUORVEL_REQUIRE(e.has_context_candidate_digest() && e.context_candidate_digest() == prepared);
  QUORVEL_REQUIRE(e.projection_state() == v1::RUN_INPUT_PROJECTION_STATE_PREPARED ||
                  e.projection_state() == v1::RUN_INPUT_PROJECTION_STATE_PROJECTING);
  Object cand;
  cand.Add("schema_version", Value::U32(1))
      .Add("prepared_candidate_digest", Value::Text(std::move(prepared)))
      .Add("revision", std::move(revision));
  Object o;
  o.Add("schema_version", Value::U32(req->schema_version()))
      .Add("authority", std::move(auth))
      .Add("base_snapshot_id", Value::View(req->base_snapshot_id()))
      .Add("base_snapshot_digest", Value::View(req->base_snapshot_digest()))
      .Add("input", std::move(input))
      .Add("context_candidate", Value::Obj(std::move(cand)));
  return Value::Obj(std::move(o));
}

base::Result<std::string> projectInputJSON(const v1::ProjectInputRequest* req, const Variant& v) {
  QUORVEL_ASSIGN_OR_RETURN(Value object, projectInputObject(req, v));
  const auto& rendered = req->context_candidate().revision().rendered_delta();
  QUORVEL_ASSIGN_OR_RETURN(std::string json, metadataBounded(object, rendered));
  if (!v.full) return json;
  static constexpr std::string_view kEnvelope = R"({"method":"project_input","params":)";
  static constexpr std::string_view kFramePrefix =
      R"({"frame":"request","protocol_version":6,"request_id":"00000000-0000-4000-8000-000000000001","request":)";
  size_t content = rendered.storage_case() == v1::RenderedMaterial::kBlob
                       ? static_cast<size_t>(rendered.blob().byte_size())
                       : InlineBytes(rendered);
  size_t envelope = kEnvelope.size() + json.size() + 1;
  QUORVEL_REQUIRE(envelope >= content && envelope - content <= kMetadataBytes);
  std::string frame;
  frame.reserve(kFramePrefix.size() + envelope + 1);
  frame.append(kFramePrefix).append(kEnvelope).append(json).append("}}");
  QUORVEL_REQUIRE(frame.size() <= kFrameBytes);
  QUORVEL_RETURN_IF_ERROR(internal::validateNativeProviderJSON(frame));
  return json;
}

base::Result<Value> projectionOutcome(const v1::InputProjectionOutcome* o) {
  QUORVEL_REQUIRE(o != nullptr);
  Object out;
  switch (o->outcome_case()) {
    case v1::InputProjectionOutcome::kProjected:
      QUORVEL_REQUIRE(canonicalTime(o->projected().projected_at()) &&
                      validDigest(o->projected().projected_revision_digest()));
      out.Add("outcome", Value::View("projected"))
          .Add("projected_at", Value::View(o->projected().projected_at()))
          .Add("projected_revision_digest", Value::View(o->projected().projected_revision_digest()));
      break;
    case v1::InputProjectionOutcome::kRejected:
      QUORVEL_REQUIRE(nonblank(o->rejected().reason(), 512));
      out.Add("outcome", Value::View("rejected")).Add("reason", Value::View(o->rejected().reason()));
      break;
    case v1::InputProjectionOutcome::kUnknown:
      QUORVEL_REQUIRE(nonblank(o->unknown().reason(), 512));
      out.Add("outcome", Value::View("unknown")).Add("reason", Value::View(o->unknown().reason()));
      break;
    default:
      return ErrInvalid;
  }
  return Value::Obj(std::move(out));
}

base::Result<std::string> ackJSON(const v1::InputProjectionAck* a, const Variant& v) {
  QUORVEL_REQUIRE(a != nullptr && a->schema_version() == 1 && a->projected_revision_number() != 0);
  QUORVEL_ASSIGN_OR_RETURN(Value auth, internal::authority(Opt(a->has_authority(), a->authority())));
  QUORVEL_REQUIRE(validUUID(a->base_snapshot_id(), v.nonzero()) && validUUID(a->input_id(), v.nonzero()) &&
                  validUUID(a->candidate_id(), v.nonzero()) &&
                  validUUID(a->prior_projected_revision_id(), v.nonzero()) &&
                  validUUID(a->projected_revision_id(), v.nonzero()));
  QUORVEL_REQUIRE(validDigest(a->base_snapshot_digest()) && validDigest(a->prepared_candidate_digest()) &&
                  validDigest(a->prior_projected_revision_digest()) &&
                  validDigest(a->prior_accepted_input_digest()) &&
                  validDigest(a->resulting_accepted_input_digest()) &&
                  validDigest(a->rendered_delta_digest()));
  QUORVEL_ASSIGN_OR_RETURN(Value outcome, projectionOutcome(Opt(a->has_outcome(), a->outcome())));
  Object o;
  o.Add("schema_version", Value::U32(a->schema_version()))
      .Add("authority", std::move(auth))
      .Add("base_snapshot_id", Value::View(a->base_snapshot_id()))
      .Add("base_snapshot_digest", Value::View(a->base_snapshot_digest()))
      .Add("input_id", Value::View(a->input_id()))
      .Add("input_ordinal", Value::U64(a->input_ordinal()))
      .Add("candidate_id", Value::View(a->candidate_id()))
      .Add("prepared_candidate_digest", Value::View(a->prepared_candidate_digest()))
      .Add("prior_projected_revision_id", Value::View(a->prior_projected_revision_id()))
      .Add("prior_projected_revision_digest", Value::View(a->prior_projected_revision_digest()))
      .Add("projected_revision_id", Value::View(a->projected_revision_id()))
      .Add("projected_revision_number", Value::U64(a->projected_revision_number()))
      .Add("prior_accepted_input_digest", Value::View(a->prior_accepted_input_digest()))
      .Add("resulting_accepted_input_digest", Value::View(a->resulting_accepted_input_digest()))
      .Add("resulting_context_event_cutoff", Value::U64(a->resulting_context_event_cutoff()))
      .Add("rendered_delta_digest", Value::View(a->rendered_delta_digest()))
      .Add("outcome", std::move(outcome));
  auto out = WriteValue(Value::Obj(std::move(o)));
  QUORVEL_REQUIRE(out.ok());
  return out;
}

base::Result<ValidatedInputProjection> validateAck(const v1::ProjectInputRequest* req,
                                                   const v1::InputProjectionAck* a,
                                                   const Variant& v) {
  QUORVEL_REQUIRE(projectInputJSON(req, v).ok());
  QUORVEL_REQUIRE(ackJSON(a, v).ok());
  const auto& candidate = req->context_candidate();
  const auto& r = candidate.revision();
  QUORVEL_REQUIRE(Equal(a->authority(), req->authority()));
  QUORVEL_REQUIRE(a->base_snapshot_id() == req->base_snapshot_id() &&
                  a->base_snapshot_digest() == req->base_snapshot_digest());
  QUORVEL_REQUIRE(a->input_id() == req->input().input_id() &&
                  a->input_ordinal() == req->input().ordinal());
  QUORVEL_REQUIRE(a->candidate_id() == r.candidate_id() &&
                  a->prepared_candidate_digest() == candidate.prepared_candidate_digest());
  QUORVEL_REQUIRE(a->prior_projected_revision_id() == r.prior_projected_revision_id() &&
                  a->prior_projected_revision_digest() == r.prior_projected_revision_digest());
  QUORVEL_REQUIRE(a->projected_revision_id() == r.revision_id() &&
                  a->projected_revision_number() == r.revision_number());
  QUORVEL_REQUIRE(a->prior_accepted_input_digest() == r.prior_accepted_input_digest() &&
                  a->resulting_accepted_input_digest() == r.resulting_accepted_input_digest());
  QUORVEL_REQUIRE(a->resulting_context_event_cutoff() == r.resulting_context_event_cutoff());
  QUORVEL_REQUIRE(a->rendered_delta_digest() == r.rendered_delta().digest());
  ValidatedInputProjection out;
  switch (a->outcome().outcome_case()) {
    case v1::InputProjectionOutcome::kProjected: {
      v1::RunContextRevision projected = r;
      projected.set_lifecycle(v1::CONTEXT_REVISION_LIFECYCLE_PROJECTED);
      projected.set_projected_at(a->outcome().projected().projected_at());
      QUORVEL_ASSIGN_OR_RETURN(std::string d, projectedDigest(&projected, v));
      QUORVEL_REQUIRE(d == a->outcome().projected().projected_revision_digest());
      out.Outcome = "projected";
      out.Revision = std::move(projected);
      out.ProjectedRevisionDigest = std::move(d);
      out.ProjectionState = v1::RUN_INPUT_PROJECTION_STATE_PROJECTED;
      out.RoutedState = v1::RUN_INPUT_ROUTED_STATE_NONE;
      out.RepresentationState = v1::RUN_INPUT_REPRESENTATION_STATE_NOT_REPRESENTED;
      out.EntersAcceptedInputSet = true;
      break;
    }
    case v1::InputProjectionOutcome::kRejected:
      out.Outcome = "rejected";
      out.ProjectionState = v1::RUN_INPUT_PROJECTION_STATE_REJECTED;
      out.RoutedState = v1::RUN_INPUT_ROUTED_STATE_FALLBACK_QUEUED;
      out.RepresentationState = v1::RUN_INPUT_REPRESENTATION_STATE_NOT_REPRESENTED;
      break;
    default:
      out.Outcome = "unknown";
      out.ProjectionState = v1::RUN_INPUT_PROJECTION_STATE_UNKNOWN;
      out.RoutedState = v1::RUN_INPUT_ROUTED_STATE_NONE;
      out.RepresentationState = v1::RUN_INPUT_REPRESENTATION_STATE_RECOVERY_REQUIRED;
      break;
  }
  return out;
}

}  // namespace

base::Result<std::string> RevisionJSON(const v1::RunContextRevision* r) { return revisionJSON(r, kBase); }
base::Result<std::string> PreparedRevisionDigest(const v1::RunContextRevision* r) {
  return preparedDigest(r, kBase);
}
base::Result<std::string> ProjectedRevisionDigest(const v1::RunContextRevision* r) {
  return projectedDigest(r, kBase);
}
base::Result<std::string> ProjectInputJSON(const v1::ProjectInputRequest* req) {
  return projectInputJSON(req, kBase);
}
base::Status ValidateProjectInputBinding(const v1::ProjectInputRequest* req) {
  return projectInputJSON(req, kBase).status();
}
base::Result<std::string> InputProjectionAckJSON(const v1::InputProjectionAck* a) {
  return ackJSON(a, kBase);
}
base::Result<ValidatedInputProjection> ValidateInputProjectionAck(const v1::ProjectInputRequest* req,
                                                                  const v1::InputProjectionAck* a) {
  return validateAck(req, a, kBase);
}

base::Result<std::string> FullCodexRevisionJSON(const v1::RunContextRevision* r) {
  return revisionJSON(r, kFull);
}
base::Result<std::string> FullCodexPreparedRevisionDigest(const v1::RunContextRevision* r) {
  return preparedDigest(r, kFull);
}
base::Result<std::string> FullCodexProjectedRevisionDigest(const v1::RunContextRevision* r) {
  return projectedDigest(r, kFull);
}
base::Result<std::string> FullCodexProjectInputJSON(const v1::ProjectInputRequest* req) {
  return projectInputJSON(req, kFull);
}
base::Status ValidateFullCodexProjectInputBinding(const v1::ProjectInputRequest* req) {
  return projectInputJSON(req, kFull).status();
}
base::Result<std::string> FullCodexInputProjectionAckJSON(const v1::InputProjectionAck* a) {
  return ackJSON(a, kFull);
}
base::Result<ValidatedInputProjection> ValidateFullCodexInputProjectionAck(
    const v1::ProjectInputRequest* req, const v1::InputProjectionAck* a) {
  return validateAck(req, a, kFull);
}

// --- The context tip's projection operations -------------------------------------------

base::Status ContextTip::CheckProjectInput(const v1::ProjectInputRequest* request) const {
  QUORVEL_REQUIRE(valid());
  QUORVEL_RETURN_IF_ERROR(fullCodex_ ? ValidateFullCodexProjectInputBinding(request)
                                     : ValidateProjectInputBinding(request));
  uint64_t expected;
  if (revisionNumber_ == std::numeric_limits<uint64_t>::max()) {
    QUORVEL_REQUIRE(fullCodex_);
    expected = revisionNumber_;
  } else {
    expected = revisionNumber_ + 1;
  }
  const auto& r = request->context_candidate().revision();
  QUORVEL_REQUIRE(Equal(request->authority(), start_->authority()));
  QUORVEL_REQUIRE(start_->candidate().base_snapshot_id() == request->base_snapshot_id() &&
                  start_->candidate().base_snapshot_digest() == request->base_snapshot_digest());
  QUORVEL_REQUIRE(revisionID_ == r.prior_projected_revision_id() &&
                  revisionDigest_ == r.prior_projected_revision_digest());
  QUORVEL_REQUIRE(r.revision_number() == expected &&
                  acceptedInputDigest_ == r.prior_accepted_input_digest());
  if (!fullCodex_) {
    QUORVEL_REQUIRE(eventCutoff_ == r.ambient_from_exclusive() &&
                    r.resulting_context_event_cutoff() >= eventCutoff_);
  }
  return base::Status::Ok();
}

base::Result<ContextTip> ContextTip::ApplyProjected(const v1::ProjectInputRequest* request,
                                                    const v1::InputProjectionAck* ack) const {
  QUORVEL_RETURN_IF_ERROR(CheckProjectInput(request));
  QUORVEL_ASSIGN_OR_RETURN(ValidatedInputProjection checked,
                           fullCodex_ ? ValidateFullCodexInputProjectionAck(request, ack)
                                      : ValidateInputProjectionAck(request, ack));
  QUORVEL_REQUIRE(checked.EntersAcceptedInputSet && checked.Revision.has_value());
  const auto& r = *checked.Revision;
  return ContextTip(fullCodex_, start_, r.revision_id(), r.revision_number(),
                    checked.ProjectedRevisionDigest, r.resulting_accepted_input_digest(),
                    r.resulting_context_event_cutoff());
}

}  // namespace quorvel::domain
