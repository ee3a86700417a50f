// The native image lane: request JSON and digest, capability identity and lifetime digests.
#include <algorithm>
#include <unordered_set>
#include <vector>

#include "runner/capability/capability.h"
#include "runner/domain/internal/objects.h"
#include "runner/domain/lifetime.h"

namespace quorvel::domain {

using internal::Opt;

namespace {

constexpr std::string_view kImageWorker = "image-worker";

base::Result<capability::Identity> nativeIdentity(const v1::NativeImageAuthority* a,
                                                  std::string_view worker) {
  QUORVEL_REQUIRE(a != nullptr && worker == kImageWorker && a->worker_id() == worker);
  QUORVEL_REQUIRE(validUUID(a->job_id(), true) && validUUID(a->run_id(), true));
  QUORVEL_REQUIRE(a->context_epoch() == 1);
  QUORVEL_REQUIRE(nonblank(a->capability(), 512));
  QUORVEL_REQUIRE(a->has_thread_key());
  const auto& t = a->thread_key();
  QUORVEL_REQUIRE(t.account_id() == worker && t.agent_id() == worker && t.chat_id() == a->job_id() &&
                  !t.has_delegation_target());
  capability::Identity id;
  id.RunID = a->run_id();
  id.Epoch = a->context_epoch();
  id.Account = t.account_id();
  id.Chat = t.chat_id();
  id.Agent = t.agent_id();
  id.Worker = std::string(worker);
  return id;
}

base::Result<Value> nativeInvocationJSON(const v1::NativeImageAuthority* a,
                                         std::string_view request_digest) {
  QUORVEL_RETURN_IF_ERROR(ValidateNativeCapability(a, kImageWorker));
  QUORVEL_REQUIRE(validDigest(request_digest));
  QUORVEL_ASSIGN_OR_RETURN(Value thread, internal::threadWithLimit(&a->thread_key(), kBaseTextLimit));
  Object o;
  o.Add("worker_id", Value::View(a->worker_id()))
      .Add("job_id", Value::View(a->job_id()))
      .Add("run_id", Value::View(a->run_id()))
      .Add("capability", Value::View(a->capability()))
      .Add("context_epoch", Value::U64(a->context_epoch()))
      .Add("thread_key", std::move(thread))
      .Add("request_digest", Value::View(request_digest));
  return Value::Obj(std::move(o));
}

base::Result<Value> nativeCompletedJSON(const v1::NativeCompleted* c) {
  QUORVEL_REQUIRE(c != nullptr && nonblank(c->thread_id(), 1024) && nonblank(c->turn_id(), 1024) &&
                  c->has_telemetry());
  QUORVEL_ASSIGN_OR_RETURN(Value telemetry, internal::fullTelemetry(&c->telemetry()));
  QUORVEL_ASSIGN_OR_RETURN(Value failures,
                           internal::fullNativeFailures(c->native_tool_failures(), kFullBound));
  Array tools;
  for (const auto& t : c->tools_used()) tools.push_back(Value::View(t));
  Object o;
  o.Add("thread_id", Value::View(c->thread_id()))
      .Add("turn_id", Value::View(c->turn_id()))
      .Add("answer", Value::View(c->answer()))
      .Add("tools_used", Value::Arr(std::move(tools)))
      .Add("telemetry", std::move(telemetry))
      .Add("native_tool_failures", std::move(failures));
  return Value::Obj(std::move(o));
}

base::Result<Value> nativeProofJSON(const v1::NativeConsumptionProof* proof) {
  QUORVEL_REQUIRE(proof != nullptr);
  Object o;
  switch (proof->disposition_case()) {
    case v1::NativeConsumptionProof::kPredispatchCancellation: {
      const auto& p = proof->predispatch_cancellation();
      QUORVEL_REQUIRE(validDigest(p.disposition_digest()));
      o.Add("kind", Value::View("predispatch_cancellation"))
          .Add("disposition_digest", Value::View(p.disposition_digest()));
      break;
    }
    case v1::NativeConsumptionProof::kTerminal: {
      const auto& d = proof->terminal();
      QUORVEL_REQUIRE(d.has_terminal() && d.terminal().event_sequence() != 0 &&
                      validDigest(d.terminal().terminal_digest()));
      if (d.has_result_digest()) QUORVEL_REQUIRE(validDigest(d.result_digest()));
      const auto capture = d.capture_disposition();
      QUORVEL_REQUIRE(capture >= v1::NATIVE_CAPTURE_CHECKPOINT_RETAINED &&
                      capture <= v1::NATIVE_CAPTURE_RECOVERY_OWNED);
      switch (d.effect_disposition()) {
        case v1::NATIVE_EFFECT_COMPLETED_RESULT:
          QUORVEL_REQUIRE(d.has_result_digest() && capture != v1::NATIVE_CAPTURE_RECOVERY_OWNED);
          break;
        case v1::NATIVE_EFFECT_CONFIRMED_FAILED:
          QUORVEL_REQUIRE(d.has_result_digest() && capture == v1::NATIVE_CAPTURE_NO_OUTPUT_CONFIRMED);
          break;
        case v1::NATIVE_EFFECT_AMBIGUOUS:
          QUORVEL_REQUIRE(capture == v1::NATIVE_CAPTURE_RECOVERY_OWNED);
          break;
        default:
          return ErrInvalid;
      }
      o.Add("kind", Value::View("terminal"))
          .Add("event_sequence", Value::U64(d.terminal().event_sequence()))
          .Add("terminal_digest", Value::View(d.terminal().terminal_digest()))
          .Add("effect_disposition", Value::View(Text(d.effect_disposition())))
          .Add("result_digest", d.has_result_digest() ? Value::View(d.result_digest()) : Value::Null())
          .Add("capture_disposition", Value::View(Text(capture)));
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

base::Status ValidateNativeCapability(const v1::NativeImageAuthority* authority,
                                      std::string_view worker_id) {
  QUORVEL_ASSIGN_OR_RETURN(capability::Identity id, nativeIdentity(authority, worker_id));
  QUORVEL_REQUIRE(capability::Matches(authority->capability(), id));
  return base::Status::Ok();
}

base::Result<std::string> NativeImageRequestJSON(const v1::NativeImageRequest* request) {
  QUORVEL_REQUIRE(request != nullptr && request->has_authority());
  const auto& a = request->authority();
  QUORVEL_RETURN_IF_ERROR(nativeIdentity(&a, a.worker_id()).status());
  QUORVEL_REQUIRE(request->timeout_ms() == 900000 && ValidUTF8(request->instructions()) &&
                  nonblank(request->prompt(), kContentBytes) &&
                  request->instructions().size() + request->prompt().size() <= kContentBytes);
  QUORVEL_REQUIRE(request->attachments_size() <= 32 && request->trace_context_size() <= 128);
  if (request->has_model()) QUORVEL_REQUIRE(nonblank(request->model(), 256));
  QUORVEL_ASSIGN_OR_RETURN(Value thread, internal::threadWithLimit(&a.thread_key(), kBaseTextLimit));
  std::string_view effort;
  if (request->effort() != v1::REASONING_EFFORT_UNSPECIFIED) {
    effort = Text(request->effort());
    QUORVEL_REQUIRE(!effort.empty());
  }
  Array attachments;
  for (const auto& att : request->attachments()) {
    QUORVEL_REQUIRE(att.has_local_image());
    const auto& image = att.local_image();
    QUORVEL_REQUIRE(nonblank(image.path(), 4096) && nonblank(image.media_type(), 255) &&
                    image.media_type().rfind("image/", 0) == 0);
    Object o;
    o.Add("type", Value::View("local_image"))
        .Add("path", Value::View(image.path()))
        .Add("media_type", Value::View(image.media_type()));
    attachments.push_back(Value::Obj(std::move(o)));
  }
  std::vector<const v1::TraceEntry*> trace;
  {
    std::unordered_set<std::string_view> keys;
    for (const auto& e : request->trace_context()) {
      QUORVEL_REQUIRE(nonblank(e.key(), 256) && keys.insert(e.key()).second &&
                      ValidUTF8(e.value()) && e.value().size() <= 4096);
      trace.push_back(&e);
    }
  }
  std::sort(trace.begin(), trace.end(),
            [](const v1::TraceEntry* x, const v1::TraceEntry* y) { return x->key() < y->key(); });
  auto build = [&](bool blank_texts) {
    Array atts = attachments;
    Object traces;
    for (const auto* e : trace) traces.Add(e->key(), Value::View(e->value()));
    Object o;
    o.Add("run_id", Value::View(a.run_id()))
        .Add("capability", Value::View(a.capability()))
        .Add("context_epoch", Value::U64(a.context_epoch()))
        .Add("thread_key", thread)
        .Add("codex_thread_id", Value::Null())
        .Add("instructions", Value::View(blank_texts ? std::string_view() : std::string_view(request->instructions())))
        .Add("model", request->has_model() ? Value::View(request->model()) : Value::Null());
    if (!effort.empty()) o.Add("effort", Value::View(effort));
    o.Add("prompt", Value::View(blank_texts ? std::string_view() : std::string_view(request->prompt())))
        .Add("fresh_prompt", Value::Null())
        .Add("attachments", Value::Arr(std::move(atts)))
        .Add("dynamic_tools", Value::Arr({}))
        .Add("output_schema", Value::Null())
        .Add("capture_raw_response_items", Value::Bool(true));
    if (!trace.empty()) o.Add("trace_context", Value::Obj(std::move(traces)));
    o.Add("timeout_ms", Value::U64(request->timeout_ms()));
    return Value::Obj(std::move(o));
  };
  auto json = WriteValue(build(false));
  QUORVEL_REQUIRE(json.ok() && json->size() <= kFrameBytes);
  auto rest = WriteValue(build(true));
  QUORVEL_REQUIRE(rest.ok() && rest->size() <= kMetadataBytes);
  return json;
}

base::Result<std::string> NativeImageRequestDigest(const v1::NativeImageRequest* request) {
  QUORVEL_ASSIGN_OR_RETURN(std::string json, NativeImageRequestJSON(request));
  return unframedDigest(kTagNativeImageRequest, json);
}

base::Result<std::string> NativeAdmissionBinding(const v1::NativeImageAuthority* authority,
                                                 std::string_view request_digest) {
  QUORVEL_ASSIGN_OR_RETURN(Value identity, nativeInvocationJSON(authority, request_digest));
  Object o;
  o.Add("lane", Value::View("native")).Add("identity", std::move(identity));
  return Tagged(kTagAdmissionBinding, std::move(o));
}

base::Result<std::string> NativeTerminalConsumptionPreimage(const v1::NativeImageEvent* event) {
  QUORVEL_REQUIRE(event != nullptr && event->has_prepared());
  const auto& prepared = event->prepared();
  QUORVEL_ASSIGN_OR_RETURN(
      Value identity, nativeInvocationJSON(Opt(prepared.has_authority(), prepared.authority()),
                                           prepared.request_digest()));
  std::string_view kind;
  Value terminal;
  switch (event->event_case()) {
    case v1::NativeImageEvent::kCompleted: {
      QUORVEL_ASSIGN_OR_RETURN(terminal, nativeCompletedJSON(&event->completed()));
      kind = "completed";
      break;
    }
    case v1::NativeImageEvent::kFailed: {
      const auto& f = event->failed();
      QUORVEL_REQUIRE(nonblank(f.error(), 1048576));
      Value observed;
      if (f.has_observed()) {
        QUORVEL_ASSIGN_OR_RETURN(observed, nativeCompletedJSON(&f.observed()));
      }
      Object o;
      o.Add("error", Value::View(f.error()))
          .Add("interrupted", Value::Bool(f.interrupted()))
          .Add("observed", std::move(observed))
          .Add("recover_capture", Value::Bool(f.recover_capture()));
      terminal = Value::Obj(std::move(o));
      kind = "failed";
      break;
    }
    default:
      return ErrInvalid;
  }
  Object o;
  o.Add("identity", std::move(identity))
      .Add("terminal_kind", Value::View(kind))
      .Add("terminal", std::move(terminal));
  return WriteValue(Value::Obj(std::move(o)));
}

base::Result<std::string> NativeTerminalConsumptionDigest(const v1::NativeImageEvent* event) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, NativeTerminalConsumptionPreimage(event));
  return digest(kTagNativeConsumedTerminal, preimage);
}

base::Result<std::string> NativeConsumptionReceiptDigest(const v1::AdmissionTicket* ticket,
                                                         const v1::NativeConsumptionProof* proof) {
  QUORVEL_ASSIGN_OR_RETURN(Value t, internal::lifetimeTicketJSON(ticket));
  QUORVEL_ASSIGN_OR_RETURN(Value p, nativeProofJSON(proof));
  Object o;
  o.Add("ticket", std::move(t)).Add("proof", std::move(p));
  return Tagged(kTagNativeConsumptionReceipt, std::move(o));
}

base::Result<std::string> NativePredispatchDispositionDigest(
    const v1::AdmissionTicket* ticket, const v1::NativeImageAuthority* authority,
    std::string_view request_digest, std::optional<std::string_view> reason) {
  QUORVEL_ASSIGN_OR_RETURN(Value t, internal::lifetimeTicketJSON(ticket));
  QUORVEL_ASSIGN_OR_RETURN(Value identity, nativeInvocationJSON(authority, request_digest));
  Object o;
  o.Add("ticket", std::move(t))
      .Add("identity", std::move(identity))
      .Add("reason", reason ? Value::View(*reason) : Value::Null())
      .Add("confirmed_predispatch_cleanup", Value::Bool(true));
  return Tagged(kTagPredispatchDisposition, std::move(o));
}

}  // namespace quorvel::domain
