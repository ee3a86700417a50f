// The management mutation lifetime: mutation JSON and binding, terminal and consumption.
#include "runner/domain/internal/objects.h"
#include "runner/domain/lifetime.h"
#include "runner/domain/structured.h"

namespace quorvel::domain {

using internal::Opt;

namespace {

base::Result<Value> managementSubject(std::string_view worker_id, std::string_view operation_id) {
  QUORVEL_REQUIRE(nonblank(worker_id, 4096) && validUUID(operation_id, true));
  Object o;
  o.Add("worker_id", Value::View(worker_id)).Add("operation_id", Value::View(operation_id));
  return Value::Obj(std::move(o));
}

bool ThreadText(const std::string& s) { return !s.empty() && s.size() <= 256 && ValidUTF8(s); }

base::Result<Value> outcomeObject(const v1::ManagementMutationOutcome* outcome) {
  QUORVEL_REQUIRE(outcome != nullptr);
  Object o;
  switch (outcome->outcome_case()) {
    case v1::ManagementMutationOutcome::kProviderResult: {
      QUORVEL_ASSIGN_OR_RETURN(std::string json, StructuredJSON(&outcome->provider_result()));
      o.Add("kind", Value::View("provider_result")).Add("provider_result", Value::Bytes(std::move(json)));
      break;
    }
    case v1::ManagementMutationOutcome::kError: {
      const auto& e = outcome->error();
      QUORVEL_REQUIRE(e.code() >= 1 && e.code() <= 16 && nonblank(e.message(), 4096));
      o.Add("kind", Value::View("error"))
          .Add("code", Value::I64(e.code()))
          .Add("message", Value::View(e.message()));
      break;
    }
    default:
      return ErrInvalid;
  }
  return Value::Obj(std::move(o));
}

base::Result<Value> proofObject(const v1::ManagementMutationConsumptionProof* proof) {
  QUORVEL_REQUIRE(proof != nullptr);
  Object o;
  switch (proof->disposition_case()) {
    case v1::ManagementMutationConsumptionProof::kTerminal: {
      const auto& t = proof->terminal();
      QUORVEL_REQUIRE(validDigest(t.terminal_digest()));
      QUORVEL_REQUIRE(t.disposition() == v1::MANAGEMENT_MUTATION_DISPOSITION_HOST_CONSUMED ||
                      t.disposition() == v1::MANAGEMENT_MUTATION_DISPOSITION_RECONCILIATION_OWNED);
      o.Add("kind", Value::View("terminal"))
          .Add("terminal_digest", Value::View(t.terminal_digest()))
          .Add("disposition", Value::View(Text(t.disposition())));
      break;
    }
    case v1::ManagementMutationConsumptionProof::kPredispatchCancellation: {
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

}  // namespace

base::Result<std::string> ManagementMutationJSON(std::string_view worker_id,
                                                 const v1::ManagementMutation* mutation) {
  QUORVEL_REQUIRE(nonblank(worker_id, 4096));
  QUORVEL_REQUIRE(mutation != nullptr);
  std::string_view method;
  const std::string* operation_id = nullptr;
  const std::string* thread_id = nullptr;
  Object arguments;
  switch (mutation->request_case()) {
    case v1::ManagementMutation::kFork: {
      const auto& r = mutation->fork();
      QUORVEL_REQUIRE(!r.has_context());
      if (r.has_last_turn_id()) QUORVEL_REQUIRE(ThreadText(r.last_turn_id()));
      method = "fork";
      operation_id = &r.operation_id();
      thread_id = &r.thread_id();
      arguments.Add("thread_id", Value::View(r.thread_id()))
          .Add("last_turn_id", r.has_last_turn_id() ? Value::View(r.last_turn_id()) : Value::Null());
      break;
    }
    case v1::ManagementMutation::kName: {
      const auto& r = mutation->name();
      QUORVEL_REQUIRE(!r.has_context());
      QUORVEL_REQUIRE(nonblank(r.name(), 128));
      method = "name";
      operation_id = &r.operation_id();
      thread_id = &r.thread_id();
      arguments.Add("thread_id", Value::View(r.thread_id())).Add("name", Value::View(r.name()));
      break;
    }
    case v1::ManagementMutation::kArchive: {
      const auto& r = mutation->archive();
      QUORVEL_REQUIRE(!r.has_context());
      method = "archive";
      operation_id = &r.operation_id();
      thread_id = &r.thread_id();
      arguments.Add("thread_id", Value::View(r.thread_id()));
      break;
    }
    default:
      return ErrInvalid;
  }
  QUORVEL_REQUIRE(validUUID(*operation_id, true) && ThreadText(*thread_id));
  Object o;
  o.Add("method", Value::View(method))
      .Add("worker_id", Value::View(worker_id))
      .Add("operation_id", Value::View(*operation_id))
      .Add("arguments", Value::Obj(std::move(arguments)));
  return WriteValue(Value::Obj(std::move(o)));
}

base::Result<std::string> ManagementMutationBinding(std::string_view worker_id,
                                                    const v1::ManagementMutation* mutation) {
  QUORVEL_ASSIGN_OR_RETURN(std::string json, ManagementMutationJSON(worker_id, mutation));
  return digest(kTagManagementBinding, json);
}

base::Result<std::string> ManagementMutationTerminalPreimage(
    std::string_view worker_id, std::string_view operation_id, std::string_view binding_digest,
    const v1::ManagementMutationOutcome* outcome) {
  QUORVEL_ASSIGN_OR_RETURN(Value subject, managementSubject(worker_id, operation_id));
  QUORVEL_REQUIRE(validDigest(binding_digest));
  QUORVEL_ASSIGN_OR_RETURN(Value out, outcomeObject(outcome));
  Object o;
  o.Add("identity", std::move(subject))
      .Add("request_digest", Value::View(binding_digest))
      .Add("outcome", std::move(out));
  return WriteValue(Value::Obj(std::move(o)));
}

base::Result<std::string> ManagementMutationTerminalDigest(
    std::string_view worker_id, std::string_view operation_id, std::string_view binding_digest,
    const v1::ManagementMutationOutcome* outcome) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, ManagementMutationTerminalPreimage(
                                                     worker_id, operation_id, binding_digest, outcome));
  return digest(kTagManagementTerminal, preimage);
}

base::Result<std::string> ManagementMutationConsumptionPreimage(
    const v1::ConsumeMutationRequest* request) {
  QUORVEL_REQUIRE(request != nullptr && request->has_operation() &&
                  request->operation().has_context() && request->has_proof());
  const auto& operation = request->operation();
  const auto& context = operation.context();
  const v1::AdmissionTicket* ticket = context.has_call() && context.call().has_admission_ticket()
                                          ? &context.call().admission_ticket()
                                          : nullptr;
  QUORVEL_ASSIGN_OR_RETURN(Value t, internal::lifetimeTicketJSON(ticket));
  QUORVEL_ASSIGN_OR_RETURN(Value subject,
                           managementSubject(context.worker_id(), operation.operation_id()));
  QUORVEL_ASSIGN_OR_RETURN(Value proof, proofObject(&request->proof()));
  Object o;
  o.Add("admission_ticket", std::move(t))
      .Add("identity", std::move(subject))
      .Add("proof", std::move(proof));
  return WriteValue(Value::Obj(std::move(o)));
}

base::Result<std::string> ManagementMutationConsumptionDigest(
    const v1::ConsumeMutationRequest* request) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, ManagementMutationConsumptionPreimage(request));
  return digest(kTagManagementConsumption, preimage);
}

}  // namespace quorvel::domain
