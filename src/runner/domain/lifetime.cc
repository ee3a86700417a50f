// Admission bindings and consumption digests of the full and legacy lanes.
#include "runner/domain/lifetime.h"

#include "runner/domain/failure.h"
#include "runner/domain/internal/objects.h"
#include "runner/domain/outcome.h"
#include "runner/domain/projection.h"
#include "runner/domain/start.h"

namespace quorvel::domain {

using internal::Opt;

namespace internal {

base::Result<Value> lifetimeTicketJSON(const v1::AdmissionTicket* ticket) {
  QUORVEL_REQUIRE(ticket != nullptr && ticket->has_intent());
  const auto& intent = ticket->intent();
  QUORVEL_REQUIRE(intent.generation().size() == 32 && intent.ordinal() != 0 &&
                  ticket->binding_digest().size() == 32 && ticket->token().size() == 32);
  Object o;
  o.Add("generation", Value::Text(Hex(intent.generation())))
      .Add("ordinal", Value::U64(intent.ordinal()))
      .Add("binding_digest", Value::Text(Hex(ticket->binding_digest())))
      .Add("token", Value::Text(Hex(ticket->token())));
  return Value::Obj(std::move(o));
}

base::Result<Value> legacyLifetimeIdentity(const v1::LegacyExecutionIdentity* identity) {
  QUORVEL_REQUIRE(identity != nullptr && nonblank(identity->worker_id(), 4096) &&
                  validUUID(identity->execution_id(), true) && validUUID(identity->run_id(), true) &&
                  nonblank(identity->capability(), 4096) && validDigest(identity->request_digest()));
  QUORVEL_ASSIGN_OR_RETURN(
      Value thread,
      threadWithLimit(Opt(identity->has_thread_key(), identity->thread_key()), kBaseTextLimit));
  Object o;
  o.Add("worker_id", Value::View(identity->worker_id()))
      .Add("execution_id", Value::View(identity->execution_id()))
      .Add("run_id", Value::View(identity->run_id()))
      .Add("capability", Value::View(identity->capability()))
      .Add("context_epoch", Value::U64(identity->context_epoch()))
      .Add("thread_key", std::move(thread))
      .Add("request_digest", Value::View(identity->request_digest()));
  return Value::Obj(std::move(o));
}

}  // namespace internal

namespace {

base::Result<Value> proofObject(const v1::ConsumptionProof* proof) {
  QUORVEL_REQUIRE(proof != nullptr);
  Object o;
  switch (proof->disposition_case()) {
    case v1::ConsumptionProof::kTerminal: {
      const auto& t = proof->terminal();
      QUORVEL_REQUIRE(t.event_sequence() != 0 && validDigest(t.terminal_digest()));
      o.Add("kind", Value::View("terminal"))
          .Add("event_sequence", Value::U64(t.event_sequence()))
          .Add("terminal_digest", Value::View(t.terminal_digest()));
      break;
    }
    case v1::ConsumptionProof::kPredispatchCancellation: {
      const auto& p = proof->predispatch_cancellation();
      QUORVEL_REQUIRE(validDigest(p.disposition_digest()));
      o.Add("kind", Value::View("predispatch_cancellation"))
          .Add("disposition_digest", Value::View(p.disposition_digest()));
      break;
    }
    default:
      return ErrInvalid;
  }
  return Value::Obj(std::move(o));
}

base::Result<std::string> Tagged(std::string_view tag, Object o) {
  QUORVEL_ASSIGN_OR_RETURN(std::string json, WriteValue(Value::Obj(std::move(o))));
  return digest(tag, json);
}

}  // namespace

base::Result<std::string> FullAdmissionBinding(std::string_view worker_id,
                                               const v1::StartRequest* start) {
  QUORVEL_REQUIRE(nonblank(worker_id, 4096));
  QUORVEL_RETURN_IF_ERROR(ValidateFullCodexStart(start));
  QUORVEL_ASSIGN_OR_RETURN(Value auth, internal::authority(&start->authority()));
  Object o;
  o.Add("lane", Value::View("full"))
      .Add("worker_id", Value::View(worker_id))
      .Add("authority", std::move(auth))
      .Add("request_digest", Value::View(start->request_digest()));
  return Tagged(kTagAdmissionBinding, std::move(o));
}

base::Result<std::string> LegacyAdmissionBinding(const v1::LegacyExecutionIdentity* identity) {
  QUORVEL_ASSIGN_OR_RETURN(Value id, internal::legacyLifetimeIdentity(identity));
  Object o;
  o.Add("lane", Value::View("legacy")).Add("identity", std::move(id));
  return Tagged(kTagAdmissionBinding, std::move(o));
}

base::Result<std::string> FullTerminalConsumptionPreimage(const v1::RunEvent* event) {
  QUORVEL_REQUIRE(event != nullptr);
  std::string_view kind;
  Value terminal;
  switch (event->event_case()) {
    case v1::RunEvent::kCompleted: {
      QUORVEL_ASSIGN_OR_RETURN(std::string json, FullCodexCompletedJSON(&event->completed(), nullptr));
      terminal = Value::Bytes(std::move(json));
      kind = "completed";
      break;
    }
    case v1::RunEvent::kFailed: {
      const auto& f = event->failed();
      QUORVEL_REQUIRE(f.schema_version() == 1 && nonblank(f.error(), 512) && !f.has_failure());
      QUORVEL_ASSIGN_OR_RETURN(Value auth, internal::authority(Opt(f.has_authority(), f.authority())));
      QUORVEL_REQUIRE(f.has_full_failure());
      QUORVEL_ASSIGN_OR_RETURN(std::string failure, FullRunFailureJSON(&f.full_failure()));
      Object o;
      o.Add("schema_version", Value::U32(1))
          .Add("authority", std::move(auth))
          .Add("error", Value::View(f.error()))
          .Add("interrupted", Value::Bool(f.interrupted()))
          .Add("failure", Value::Bytes(std::move(failure)));
      terminal = Value::Obj(std::move(o));
      kind = "failed";
      break;
    }
    default:
      return ErrInvalid;
  }
  Object o;
  o.Add("lane", Value::View("full"))
      .Add("terminal_kind", Value::View(kind))
      .Add("terminal", std::move(terminal));
  return WriteValue(Value::Obj(std::move(o)));
}

base::Result<std::string> FullTerminalConsumptionDigest(const v1::RunEvent* event) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, FullTerminalConsumptionPreimage(event));
  return digest(kTagConsumedTerminal, preimage);
}

base::Result<std::string> LegacyTerminalConsumptionPreimage(const v1::LegacyExecutionEvent* event) {
  QUORVEL_REQUIRE(event != nullptr);
  std::string_view kind;
  Value terminal;
  switch (event->event_case()) {
    case v1::LegacyExecutionEvent::kCompleted: {
      QUORVEL_ASSIGN_OR_RETURN(std::string preimage,
                               internal::fullResultPreimageWithLimit(&event->completed(), kFullBound));
      terminal = Value::Bytes(std::move(preimage));
      kind = "completed";
      break;
    }
    case v1::LegacyExecutionEvent::kFailed: {
      const auto& f = event->failed();
      QUORVEL_REQUIRE(validUUID(f.run_id(), true) && nonblank(f.error(), 1048576));
      Object o;
      o.Add("run_id", Value::View(f.run_id()))
          .Add("error", Value::View(f.error()))
          .Add("interrupted", Value::Bool(f.interrupted()));
      if (f.has_failure()) {
        QUORVEL_ASSIGN_OR_RETURN(std::string failure, FullRunFailureJSON(&f.failure()));
        o.Add("failure", Value::Bytes(std::move(failure)));
      }
      terminal = Value::Obj(std::move(o));
      kind = "failed";
      break;
    }
    default:
      return ErrInvalid;
  }
  Object o;
  o.Add("lane", Value::View("legacy"))
      .Add("terminal_kind", Value::View(kind))
      .Add("terminal", std::move(terminal));
  return WriteValue(Value::Obj(std::move(o)));
}

base::Result<std::string> LegacyTerminalConsumptionDigest(const v1::LegacyExecutionEvent* event) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, LegacyTerminalConsumptionPreimage(event));
  return digest(kTagConsumedTerminal, preimage);
}

base::Result<std::string> PredispatchDispositionDigest(const v1::AdmissionTicket* ticket,
                                                       const v1::LegacyExecutionIdentity* identity,
                                                       std::optional<std::string_view> reason) {
  QUORVEL_ASSIGN_OR_RETURN(Value t, internal::lifetimeTicketJSON(ticket));
  QUORVEL_ASSIGN_OR_RETURN(Value id, internal::legacyLifetimeIdentity(identity));
  if (reason) QUORVEL_REQUIRE(nonblank(*reason, 512));
  Object o;
  o.Add("ticket", std::move(t))
      .Add("identity", std::move(id))
      .Add("reason", reason ? Value::View(*reason) : Value::Null())
      .Add("confirmed_predispatch_cleanup", Value::Bool(true));
  return Tagged(kTagPredispatchDisposition, std::move(o));
}

base::Result<std::string> ConsumptionReceiptDigest(const v1::AdmissionTicket* ticket,
                                                   const v1::ConsumptionProof* proof) {
  QUORVEL_ASSIGN_OR_RETURN(Value t, internal::lifetimeTicketJSON(ticket));
  QUORVEL_ASSIGN_OR_RETURN(Value p, proofObject(proof));
  Object o;
  o.Add("ticket", std::move(t)).Add("proof", std::move(p));
  return Tagged(kTagConsumptionReceipt, std::move(o));
}

base::Result<std::string> ProjectionRequestDigest(const v1::ProjectInputRequest* request) {
  QUORVEL_ASSIGN_OR_RETURN(std::string json, FullCodexProjectInputJSON(request));
  return digest(kTagProjectionRequest, json);
}

base::Result<std::string> ProjectionAckDigest(const v1::InputProjectionAck* ack) {
  QUORVEL_ASSIGN_OR_RETURN(std::string json, FullCodexInputProjectionAckJSON(ack));
  return digest(kTagProjectionAck, json);
}

base::Result<std::string> ProjectionConsumptionPreimage(
    const v1::ConsumeInputProjectionRequest* request) {
  QUORVEL_REQUIRE(request != nullptr && request->ordinal() != 0 &&
                  validUUID(request->candidate_id(), false) &&
                  validDigest(request->source_request_digest()) &&
                  validDigest(request->source_ack_digest()));
  const v1::AdmissionTicket* ticket =
      request->has_call() && request->call().has_admission_ticket()
          ? &request->call().admission_ticket()
          : nullptr;
  QUORVEL_ASSIGN_OR_RETURN(Value t, internal::lifetimeTicketJSON(ticket));
  QUORVEL_ASSIGN_OR_RETURN(Value auth,
                           internal::authority(Opt(request->has_authority(), request->authority())));
  std::string_view disposition = Text(request->disposition());
  QUORVEL_REQUIRE(!disposition.empty());
  Object o;
  o.Add("admission_ticket", std::move(t))
      .Add("authority", std::move(auth))
      .Add("ordinal", Value::U64(request->ordinal()))
      .Add("candidate_id", Value::View(request->candidate_id()))
      .Add("source_request_digest", Value::View(request->source_request_digest()))
      .Add("source_ack_digest", Value::View(request->source_ack_digest()))
      .Add("disposition", Value::View(disposition));
  return WriteValue(Value::Obj(std::move(o)));
}

base::Result<std::string> ProjectionConsumptionDigest(
    const v1::ConsumeInputProjectionRequest* request) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, ProjectionConsumptionPreimage(request));
  return digest(kTagProjectionConsumption, preimage);
}

}  // namespace quorvel::domain
