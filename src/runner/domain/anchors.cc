#include "runner/domain/anchors.h"

#include "runner/domain/internal/objects.h"

namespace quorvel::domain {
namespace internal {
namespace {

constexpr size_t kAnchorJSONBytes = 1048576;

base::Result<std::string> boundedAnchorJSON(const Value& v) {
  auto out = WriteValue(v);
  QUORVEL_REQUIRE(out.ok() && out->size() <= kAnchorJSONBytes);
  return out;
}

// The common part of a candidate and an option.
base::Status anchorFields(Object* o, const std::string& event_id, const std::string& account,
                          const std::string& chat, const v1::ProviderMessageRef* reference,
                          bool has_relation, v1::RelationKind relation, bool candidate) {
  QUORVEL_REQUIRE(validUUID(event_id, false) && nonblank(account, kFullTextLimit) &&
                  nonblank(chat, kFullTextLimit));
  QUORVEL_REQUIRE((reference != nullptr) == has_relation);
  o->Add("event_id", Value::View(event_id))
      .Add("account_id", Value::View(account))
      .Add("chat_id", Value::View(chat));
  if (reference == nullptr) return base::Status::Ok();
  QUORVEL_REQUIRE(reference->account_id() == account && reference->chat_id() == chat);
  const std::string& id = reference->provider_message_id();
  QUORVEL_REQUIRE(ValidUTF8(id) && id.size() <= kFullTextLimit);
  if (candidate) QUORVEL_REQUIRE(nonblank(id, kFullTextLimit));
  std::string_view kind = Text(relation);
  QUORVEL_REQUIRE(!kind.empty());
  Object ref;
  ref.Add("account_id", Value::View(reference->account_id()))
      .Add("chat_id", Value::View(reference->chat_id()))
      .Add("provider_message_id", Value::View(id));
  o->Add("provider_reference", Value::Obj(std::move(ref))).Add("relation_kind", Value::View(kind));
  return base::Status::Ok();
}

base::Result<Value> anchorSet(const v1::SelectResponseAnchorRequest* r) {
  QUORVEL_REQUIRE(r != nullptr && r->schema_version() == 1 &&
                  nonblank(r->account_id(), kFullTextLimit) && nonblank(r->chat_id(), kFullTextLimit) &&
                  validDigest(r->represented_input_digest()));
  QUORVEL_REQUIRE(r->eligible_options_size() >= 1 && r->eligible_options_size() <= 256);
  QUORVEL_ASSIGN_OR_RETURN(Value auth, authority(Opt(r->has_authority(), r->authority())));
  Array options;
  const std::string* previous = nullptr;
  for (const auto& option : r->eligible_options()) {
    QUORVEL_REQUIRE(option.account_id() == r->account_id() && option.chat_id() == r->chat_id());
    QUORVEL_REQUIRE(previous == nullptr || *previous < option.event_id());
    previous = &option.event_id();
    Object o;
    QUORVEL_RETURN_IF_ERROR(anchorFields(
        &o, option.event_id(), option.account_id(), option.chat_id(),
        Opt(option.has_provider_reference(), option.provider_reference()),
        option.has_relation_kind(), option.relation_kind(), false));
    options.push_back(Value::Obj(std::move(o)));
  }
  Object o;
  o.Add("schema_version", Value::U32(r->schema_version()))
      .Add("authority", std::move(auth))
      .Add("account_id", Value::View(r->account_id()))
      .Add("chat_id", Value::View(r->chat_id()))
      .Add("represented_input_digest", Value::View(r->represented_input_digest()))
      .Add("represented_event_cutoff", Value::U64(r->represented_event_cutoff()))
      .Add("options", Value::Arr(std::move(options)));
  return Value::Obj(std::move(o));
}

}  // namespace

base::Result<Value> anchorCandidate(const v1::ResponseAnchorCandidate* c) {
  QUORVEL_REQUIRE(c != nullptr);
  Object o;
  QUORVEL_RETURN_IF_ERROR(anchorFields(&o, c->event_id(), c->account_id(), c->chat_id(),
                                       Opt(c->has_provider_reference(), c->provider_reference()),
                                       c->has_relation_kind(), c->relation_kind(), true));
  std::string_view source = Text(c->selection_source());
  QUORVEL_REQUIRE(!source.empty());
  o.Add("selection_source", Value::View(source));
  return Value::Obj(std::move(o));
}

base::Result<std::string> representationJSON(const v1::RunRepresentation* r) {
  QUORVEL_REQUIRE(r != nullptr && r->schema_version() == 1 && validUUID(r->run_id(), false) &&
                  validUUID(r->base_snapshot_id(), false) &&
                  validUUID(r->highest_context_revision_id(), false) &&
                  canonicalTime(r->represented_at()));
  QUORVEL_REQUIRE(validDigest(r->base_snapshot_digest()) &&
                  validDigest(r->highest_context_revision_digest()) &&
                  validDigest(r->accepted_input_digest()) && validDigest(r->terminal_result_digest()));
  Object o;
  o.Add("schema_version", Value::U32(r->schema_version()))
      .Add("run_id", Value::View(r->run_id()))
      .Add("base_snapshot_id", Value::View(r->base_snapshot_id()))
      .Add("base_snapshot_digest", Value::View(r->base_snapshot_digest()))
      .Add("highest_context_revision_id", Value::View(r->highest_context_revision_id()))
      .Add("highest_context_revision_number", Value::U64(r->highest_context_revision_number()))
      .Add("highest_context_revision_digest", Value::View(r->highest_context_revision_digest()))
      .Add("accepted_input_digest", Value::View(r->accepted_input_digest()))
      .Add("represented_event_cutoff", Value::U64(r->represented_event_cutoff()))
      .Add("terminal_result_digest", Value::View(r->terminal_result_digest()))
      .Add("represented_at", Value::View(r->represented_at()));
  return boundedAnchorJSON(Value::Obj(std::move(o)));
}

}  // namespace internal

using internal::Opt;

base::Result<std::string> AnchorSetPreimage(const v1::SelectResponseAnchorRequest* request) {
  QUORVEL_ASSIGN_OR_RETURN(Value set, internal::anchorSet(request));
  return internal::boundedAnchorJSON(set);
}

base::Result<std::string> AnchorSetDigest(const v1::SelectResponseAnchorRequest* request) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, AnchorSetPreimage(request));
  return digest(kTagAnchorOptions, preimage);
}

base::Status ValidateAnchorRequest(const v1::SelectResponseAnchorRequest* request) {
  QUORVEL_ASSIGN_OR_RETURN(std::string set, AnchorSetDigest(request));
  QUORVEL_REQUIRE(validDigest(request->eligible_set_digest()) &&
                  request->eligible_set_digest() == set);
  return base::Status::Ok();
}

base::Result<std::string> AnchorAckJSON(const v1::ResponseAnchorSelectionAck* ack) {
  QUORVEL_REQUIRE(ack != nullptr && ack->schema_version() == 1 &&
                  validDigest(ack->eligible_set_digest()) &&
                  validDigest(ack->represented_input_digest()));
  QUORVEL_ASSIGN_OR_RETURN(Value auth, internal::authority(Opt(ack->has_authority(), ack->authority())));
  Object o;
  o.Add("schema_version", Value::U32(ack->schema_version()))
      .Add("authority", std::move(auth))
      .Add("eligible_set_digest", Value::View(ack->eligible_set_digest()))
      .Add("represented_input_digest", Value::View(ack->represented_input_digest()));
  if (ack->has_selected()) {
    QUORVEL_ASSIGN_OR_RETURN(Value selected, internal::anchorCandidate(&ack->selected()));
    o.Add("selected", std::move(selected));
  }
  return internal::boundedAnchorJSON(Value::Obj(std::move(o)));
}

base::Status ValidateAnchorAck(const v1::SelectResponseAnchorRequest* request,
                               const v1::ResponseAnchorSelectionAck* ack) {
  QUORVEL_RETURN_IF_ERROR(ValidateAnchorRequest(request));
  QUORVEL_RETURN_IF_ERROR(AnchorAckJSON(ack).status());
  QUORVEL_REQUIRE(internal::Equal(ack->authority(), request->authority()) &&
                  ack->eligible_set_digest() == request->eligible_set_digest() &&
                  ack->represented_input_digest() == request->represented_input_digest());
  if (!ack->has_selected()) return base::Status::Ok();
  const auto& s = ack->selected();
  QUORVEL_REQUIRE(s.selection_source() == v1::RESPONSE_ANCHOR_SELECTION_SOURCE_RUNNER_CONSTRAINED);
  for (const auto& option : request->eligible_options()) {
    if (option.event_id() != s.event_id() || option.account_id() != s.account_id() ||
        option.chat_id() != s.chat_id()) {
      continue;
    }
    if (!internal::EqualOpt(Opt(option.has_provider_reference(), option.provider_reference()),
                            Opt(s.has_provider_reference(), s.provider_reference()))) {
      continue;
    }
    if (option.has_relation_kind() != s.has_relation_kind()) continue;
    if (option.has_relation_kind() && option.relation_kind() != s.relation_kind()) continue;
    return base::Status::Ok();
  }
  return ErrInvalid;
}

}  // namespace quorvel::domain
