#include "runner/domain/legacy.h"

#include <algorithm>
#include <set>

#include "runner/capability/capability.h"
#include "runner/domain/internal/json.h"
#include "runner/domain/internal/objects.h"
#include "runner/domain/structured.h"

namespace quorvel::domain {

using internal::Opt;

namespace {

constexpr size_t kLegacyRequestBytes = 8388608;
constexpr std::string_view kRequestFramePrefix =
    R"({"frame":"request","protocol_version":1,"request_id":"00000000-0000-0000-0000-000000000001","request":{"method":"run_turn","params":)";
constexpr std::string_view kInvocationFramePrefix =
    R"({"frame":"event","protocol_version":1,"request_id":"00000000-0000-0000-0000-000000000001","event":{"event":"tool_call","data":)";
constexpr std::string_view kResultFramePrefix =
    R"({"frame":"tool_result","protocol_version":1,"request_id":"00000000-0000-0000-0000-000000000001","result":)";

std::string legacyDigest(std::string_view tag, std::string_view bytes) {
  return unframedDigest(tag, bytes);
}

base::Result<Value> legacyMap(const google::protobuf::RepeatedPtrField<v1::TraceEntry>& entries) {
  std::vector<const v1::TraceEntry*> sorted;
  for (const auto& e : entries) {
    QUORVEL_REQUIRE(ValidUTF8(e.key()) && ValidUTF8(e.value()));
    sorted.push_back(&e);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const v1::TraceEntry* a, const v1::TraceEntry* b) { return a->key() < b->key(); });
  Object o;
  for (size_t i = 0; i < sorted.size(); ++i) {
    QUORVEL_REQUIRE(i == 0 || sorted[i]->key() != sorted[i - 1]->key());
    o.Add(sorted[i]->key(), Value::View(sorted[i]->value()));
  }
  return Value::Obj(std::move(o));
}

base::Result<Value> legacyMap(const google::protobuf::RepeatedPtrField<v1::EnvironmentEntry>& entries) {
  std::vector<const v1::EnvironmentEntry*> sorted;
  for (const auto& e : entries) {
    QUORVEL_REQUIRE(ValidUTF8(e.key()) && ValidUTF8(e.value()));
    sorted.push_back(&e);
  }
  std::sort(sorted.begin(), sorted.end(), [](const v1::EnvironmentEntry* a, const v1::EnvironmentEntry* b) {
    return a->key() < b->key();
  });
  Object o;
  for (size_t i = 0; i < sorted.size(); ++i) {
    QUORVEL_REQUIRE(i == 0 || sorted[i]->key() != sorted[i - 1]->key());
    o.Add(sorted[i]->key(), Value::View(sorted[i]->value()));
  }
  return Value::Obj(std::move(o));
}

}  // namespace

// --- Run requests ---------------------------------------------------------------------

base::Result<std::string> LegacyRunRequestJSON(const v1::LegacyRunRequest* r) {
  QUORVEL_REQUIRE(r != nullptr && (!r->source_tool_values() || r->source_request_values()));
  QUORVEL_REQUIRE(validUUID(r->run_id(), true));
  QUORVEL_REQUIRE(nonblank(r->capability(), 512));
  QUORVEL_REQUIRE(r->context_epoch() != 0);
  QUORVEL_ASSIGN_OR_RETURN(
      Value thread, internal::threadWithLimit(Opt(r->has_thread_key(), r->thread_key()), kBaseTextLimit));
  QUORVEL_REQUIRE(r->effort() >= v1::REASONING_EFFORT_UNSPECIFIED &&
                  r->effort() <= v1::REASONING_EFFORT_ULTRA);
  for (const auto& a : r->attachments()) QUORVEL_REQUIRE(a.has_local_image());
  if (r->source_request_values()) {
    QUORVEL_REQUIRE(r->dynamic_tools_size() == 0 && !r->has_output_schema());
  } else {
    QUORVEL_REQUIRE(r->source_dynamic_tools_size() == 0 && !r->has_source_output_schema());
  }
  int64_t counter = 0;
  Array tools;
  for (const auto& tool : r->dynamic_tools()) {
    QUORVEL_ASSIGN_OR_RETURN(Value v, structuredWithLimits(&tool, 0, &counter, true,
                                                           kStructuredMaxDepth, kStructuredMaxNodes));
    tools.push_back(std::move(v));
  }
  for (const auto& source : r->source_dynamic_tools()) {
    QUORVEL_RETURN_IF_ERROR(internal::validateSourceRequestJSON(source, true));
    tools.push_back(Value::BytesView(source));
  }
  Value schema;
  if (r->has_output_schema()) {
    QUORVEL_ASSIGN_OR_RETURN(schema, structuredWithLimits(&r->output_schema(), 0, &counter, true,
                                                          kStructuredMaxDepth, kStructuredMaxNodes));
  }
  if (r->has_source_output_schema()) {
    QUORVEL_RETURN_IF_ERROR(internal::validateSourceRequestJSON(r->source_output_schema(), true));
    QUORVEL_REQUIRE(r->source_output_schema() != "null");
    schema = Value::BytesView(r->source_output_schema());
  }
  QUORVEL_ASSIGN_OR_RETURN(Value trace, legacyMap(r->trace_context()));
  Array attachments;
  for (const auto& a : r->attachments()) {
    Object o;
    o.Add("type", Value::View("local_image"))
        .Add("path", Value::View(a.local_image().path()))
        .Add("media_type", Value::View(a.local_image().media_type()));
    attachments.push_back(Value::Obj(std::move(o)));
  }
  Object o;
  o.Add("run_id", Value::View(r->run_id()))
      .Add("capability", Value::View(r->capability()))
      .Add("context_epoch", Value::U64(r->context_epoch()))
      .Add("thread_key", std::move(thread))
      .Add("codex_thread_id", r->has_codex_thread_id() ? Value::View(r->codex_thread_id()) : Value::Null())
      .Add("instructions", Value::View(r->instructions()))
      .Add("model", r->has_model() ? Value::View(r->model()) : Value::Null());
  if (r->effort() != v1::REASONING_EFFORT_UNSPECIFIED) o.Add("effort", Value::View(Text(r->effort())));
  o.Add("prompt", Value::View(r->prompt()))
      .Add("fresh_prompt", r->has_fresh_prompt() ? Value::View(r->fresh_prompt()) : Value::Null())
      .Add("attachments", Value::Arr(std::move(attachments)))
      .Add("dynamic_tools", Value::Arr(std::move(tools)))
      .Add("output_schema", std::move(schema))
      .Add("capture_raw_response_items", Value::Bool(r->capture_raw_response_items()));
  if (r->disable_native_tools()) o.Add("disable_native_tools", Value::Bool(true));
  if (r->ephemeral()) o.Add("ephemeral", Value::Bool(true));
  if (r->trace_context_size() > 0) o.Add("trace_context", std::move(trace));
  o.Add("timeout_ms", Value::U64(r->timeout_ms()));
  auto json = WriteValue(Value::Obj(std::move(o)));
  QUORVEL_REQUIRE(json.ok() && json->size() <= kLegacyRequestBytes);
  if (r->source_request_values()) {
    std::string frame;
    frame.reserve(kRequestFramePrefix.size() + json->size() + 2);
    frame.append(kRequestFramePrefix).append(*json).append("}}");
    QUORVEL_RETURN_IF_ERROR(internal::validateSourceRequestJSON(frame, false));
  }
  return json;
}

base::Result<std::string> LegacyRunRequestDigest(const v1::LegacyRunRequest* request) {
  QUORVEL_ASSIGN_OR_RETURN(std::string json, LegacyRunRequestJSON(request));
  return LegacyRunRequestDigestOfJSON(json);
}

std::string LegacyRunRequestDigestOfJSON(std::string_view json) {
  return legacyDigest(kTagLegacyRequest, json);
}

base::Result<std::vector<v1::LegacyExecutionFeature>> LegacyExecutionRequiredFeatures(
    const v1::LegacyRunRequest* r) {
  QUORVEL_RETURN_IF_ERROR(LegacyRunRequestJSON(r).status());
  std::vector<v1::LegacyExecutionFeature> out = {v1::LEGACY_EXECUTION_FEATURE_TYPED_LEGACY};
  if (r->ephemeral()) out.push_back(v1::LEGACY_EXECUTION_FEATURE_EPHEMERAL);
  if (!r->disable_native_tools()) out.push_back(v1::LEGACY_EXECUTION_FEATURE_NATIVE_TOOLS);
  if (r->has_codex_thread_id() || r->has_fresh_prompt()) {
    out.push_back(v1::LEGACY_EXECUTION_FEATURE_RESUME_FRESH_FALLBACK);
  }
  if (r->dynamic_tools_size() > 0 || r->source_dynamic_tools_size() > 0) {
    out.push_back(v1::LEGACY_EXECUTION_FEATURE_DYNAMIC_TOOLS);
  }
  if (r->attachments_size() > 0) out.push_back(v1::LEGACY_EXECUTION_FEATURE_ATTACHMENTS);
  if (r->has_output_schema() || r->has_source_output_schema()) {
    out.push_back(v1::LEGACY_EXECUTION_FEATURE_OUTPUT_SCHEMA);
  }
  if (r->capture_raw_response_items()) out.push_back(v1::LEGACY_EXECUTION_FEATURE_RAW_RESPONSE_ITEMS);
  out.push_back(v1::LEGACY_EXECUTION_FEATURE_FULL_FAILURE_FACTS);
  if (r->source_request_values()) out.push_back(v1::LEGACY_EXECUTION_FEATURE_SOURCE_REQUEST_VALUES);
  if (r->source_tool_values()) out.push_back(v1::LEGACY_EXECUTION_FEATURE_SOURCE_TOOL_VALUES);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Every value within 1 to 13 and none twice.
bool FeatureList(const google::protobuf::RepeatedField<int>& list, std::set<int>* out) {
  for (int f : list) {
    if (f < 1 || f > 13 || !out->insert(f).second) return false;
  }
  return true;
}

}  // namespace

base::Status ValidateLegacyExecutionPrepare(const v1::LegacyExecutionPrepareRequest* p,
                                            std::string_view worker_id,
                                            const google::protobuf::RepeatedField<int>& offered) {
  QUORVEL_REQUIRE(p != nullptr && nonblank(worker_id, 4096) && p->worker_id() == worker_id);
  QUORVEL_REQUIRE(worker_id != "image-worker");
  QUORVEL_REQUIRE(validUUID(p->execution_id(), true));
  QUORVEL_REQUIRE(p->has_request());
  const auto& r = p->request();
  auto request_digest = LegacyRunRequestDigest(&r);
  QUORVEL_REQUIRE(request_digest.ok() && *request_digest == p->request_digest());
  QUORVEL_REQUIRE(r.timeout_ms() >= 1 && r.timeout_ms() <= 86400000);
  QUORVEL_REQUIRE(!r.has_output_schema() ||
                  r.output_schema().value_case() != v1::StructuredValue::kNullValue);
  if (r.ephemeral()) {
    QUORVEL_REQUIRE(!r.has_codex_thread_id() && r.disable_native_tools() &&
                    r.dynamic_tools_size() == 0 && r.source_dynamic_tools_size() == 0 &&
                    !r.capture_raw_response_items());
  }
  if (r.capture_raw_response_items()) QUORVEL_REQUIRE(!r.has_codex_thread_id());
  capability::Identity id;
  id.RunID = r.run_id();
  id.Epoch = r.context_epoch();
  id.Account = r.thread_key().account_id();
  id.Chat = r.thread_key().chat_id();
  id.Agent = r.thread_key().agent_id();
  if (r.thread_key().has_delegation_target()) id.DelegationTarget = r.thread_key().delegation_target();
  id.Worker = std::string(worker_id);
  QUORVEL_REQUIRE(capability::Matches(r.capability(), id));
  QUORVEL_ASSIGN_OR_RETURN(auto required, LegacyExecutionRequiredFeatures(&r));
  std::set<int> declared, offers;
  QUORVEL_REQUIRE(FeatureList(p->required_features(), &declared));
  QUORVEL_REQUIRE(FeatureList(offered, &offers));
  std::set<int> rest = declared;
  for (auto f : required) {
    QUORVEL_REQUIRE(declared.count(f) == 1);
    rest.erase(f);
  }
  rest.erase(v1::LEGACY_EXECUTION_FEATURE_CONCURRENT_EXECUTIONS);
  rest.erase(v1::LEGACY_EXECUTION_FEATURE_MANAGED_LIFETIME);
  QUORVEL_REQUIRE(rest.empty());
  for (int f : declared) QUORVEL_REQUIRE(offers.count(f) == 1);
  return base::Status::Ok();
}

base::Result<v1::LegacyExecutionIdentity> LegacyExecutionIdentityFor(
    const v1::LegacyExecutionPrepareRequest* p) {
  QUORVEL_REQUIRE(p != nullptr && p->has_request() && validUUID(p->execution_id(), true) &&
                  nonblank(p->worker_id(), 4096));
  QUORVEL_ASSIGN_OR_RETURN(std::string request_digest, LegacyRunRequestDigest(&p->request()));
  QUORVEL_REQUIRE(request_digest == p->request_digest());
  v1::LegacyExecutionIdentity id;
  id.set_worker_id(p->worker_id());
  id.set_execution_id(p->execution_id());
  id.set_run_id(p->request().run_id());
  id.set_capability(p->request().capability());
  id.set_context_epoch(p->request().context_epoch());
  *id.mutable_thread_key() = p->request().thread_key();
  id.set_request_digest(request_digest);
  return id;
}

base::Status ValidateLegacyExecutionOperation(const v1::LegacyExecutionOperation* operation,
                                              const v1::LegacyExecutionPrepared* prepared) {
  QUORVEL_REQUIRE(operation != nullptr && prepared != nullptr && prepared->has_identity());
  const std::string& a = operation->preparation_token();
  const std::string& b = prepared->preparation_token();
  QUORVEL_REQUIRE(a.size() == 32 && b.size() == 32);
  QUORVEL_REQUIRE(operation->has_identity() && internal::Equal(operation->identity(), prepared->identity()));
  unsigned char diff = 0;
  for (size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  QUORVEL_REQUIRE(diff == 0);
  return base::Status::Ok();
}

// --- Tools and observations -------------------------------------------------------------

namespace {

constexpr size_t kStructuredToolBytes = 1048576;

base::Result<Value> legacyToolLeaf(const v1::StructuredValue* structured, const std::string* source) {
  if (source == nullptr) {
    int64_t counter = 0;
    return structuredWithLimits(structured, 0, &counter, true, kStructuredMaxDepth,
                                kStructuredMaxNodes);
  }
  QUORVEL_REQUIRE(structured == nullptr);
  QUORVEL_RETURN_IF_ERROR(internal::validateSourceRequestJSON(*source, true));
  return Value::BytesView(*source);
}

base::Result<std::string> legacyToolJSON(Object members, bool source, std::string_view kind) {
  QUORVEL_ASSIGN_OR_RETURN(std::string json, WriteValue(Value::Obj(std::move(members))));
  if (!source) {
    QUORVEL_REQUIRE(json.size() <= kStructuredToolBytes);
    return json;
  }
  const bool invocation = kind == "invocation";
  std::string_view prefix = invocation ? kInvocationFramePrefix : kResultFramePrefix;
  std::string_view suffix = invocation ? "}}" : "}";
  QUORVEL_REQUIRE(json.size() <= kFrameBytes - prefix.size() - suffix.size());
  std::string frame;
  frame.reserve(prefix.size() + json.size() + suffix.size());
  frame.append(prefix).append(json).append(suffix);
  QUORVEL_RETURN_IF_ERROR(internal::validateSourceRequestJSON(frame, false));
  return json;
}

}  // namespace

base::Result<std::string> LegacyToolInvocationJSON(const v1::LegacyToolInvocation* inv) {
  QUORVEL_REQUIRE(inv != nullptr && validUUID(inv->call_id(), true) && validUUID(inv->run_id(), true) &&
                  nonblank(inv->agent_id(), 256) && nonblank(inv->tool_name(), 256));
  QUORVEL_ASSIGN_OR_RETURN(
      Value arguments,
      legacyToolLeaf(Opt(inv->has_arguments(), inv->arguments()),
                     Opt(inv->has_source_arguments(), inv->source_arguments())));
  QUORVEL_ASSIGN_OR_RETURN(Value environment, legacyMap(inv->environment()));
  Object o;
  o.Add("call_id", Value::View(inv->call_id()))
      .Add("run_id", Value::View(inv->run_id()))
      .Add("agent_id", Value::View(inv->agent_id()))
      .Add("tool_name", Value::View(inv->tool_name()))
      .Add("arguments", std::move(arguments))
      .Add("cwd", inv->has_cwd() ? Value::View(inv->cwd()) : Value::Null())
      .Add("environment", std::move(environment));
  return legacyToolJSON(std::move(o), inv->has_source_arguments(), "invocation");
}

base::Result<std::string> LegacyToolInvocationDigest(const v1::LegacyToolInvocation* inv) {
  QUORVEL_ASSIGN_OR_RETURN(std::string json, LegacyToolInvocationJSON(inv));
  return legacyDigest(kTagLegacyInvocation, json);
}

base::Result<std::string> LegacyToolResultJSON(const v1::LegacyToolInvocationResult* result) {
  QUORVEL_REQUIRE(result != nullptr && validUUID(result->call_id(), true));
  QUORVEL_ASSIGN_OR_RETURN(
      Value output, legacyToolLeaf(Opt(result->has_output(), result->output()),
                                   Opt(result->has_source_output(), result->source_output())));
  Object o;
  o.Add("call_id", Value::View(result->call_id()))
      .Add("success", Value::Bool(result->success()))
      .Add("output", std::move(output));
  return legacyToolJSON(std::move(o), result->has_source_output(), "result");
}

base::Result<std::string> LegacyToolResultDigest(const v1::LegacyToolInvocationResult* result) {
  QUORVEL_ASSIGN_OR_RETURN(std::string json, LegacyToolResultJSON(result));
  return legacyDigest(kTagLegacyResult, json);
}

base::Status ValidateLegacyToolResultForCall(const v1::LegacyExecutionIdentity* identity,
                                             const v1::LegacyExecutionToolCall* call,
                                             const v1::LegacyToolInvocationResult* result) {
  QUORVEL_REQUIRE(identity != nullptr && identity->has_thread_key() && call != nullptr &&
                  call->has_invocation());
  const auto& inv = call->invocation();
  auto d = LegacyToolInvocationDigest(&inv);
  QUORVEL_REQUIRE(d.ok() && *d == call->invocation_digest());
  QUORVEL_RETURN_IF_ERROR(LegacyToolResultJSON(result).status());
  QUORVEL_REQUIRE(result->has_source_output() == inv.has_source_arguments());
  QUORVEL_REQUIRE(identity->run_id() == inv.run_id());
  QUORVEL_REQUIRE(identity->thread_key().agent_id() == inv.agent_id());
  QUORVEL_REQUIRE(result->call_id() == inv.call_id());
  return base::Status::Ok();
}

base::Result<std::string> LegacyToolOutputJSON(const v1::LegacyToolInvocationResult* result) {
  QUORVEL_REQUIRE(result != nullptr);
  if (!result->has_source_output()) {
    QUORVEL_REQUIRE(result->has_output());
    return StructuredJSON(&result->output());
  }
  QUORVEL_REQUIRE(!result->has_output());
  QUORVEL_RETURN_IF_ERROR(internal::validateSourceRequestJSON(result->source_output(), true));
  return result->source_output();
}

base::Result<std::string> LegacyPreparedObservationPreimage(
    const v1::LegacyToolInvocationResult* result, const v1::PreparedToolObservation* obs) {
  QUORVEL_REQUIRE(result != nullptr);
  size_t limit = result->has_source_output() ? 134217728 : 1048576;
  auto out = internal::preparedObservationPreimageWithLimit(obs, limit);
  QUORVEL_REQUIRE(out.ok());
  return out;
}

base::Result<uint64_t> legacyProviderBudget(std::string_view text,
                                            const std::vector<std::string_view>& images) {
  constexpr uint64_t kLimit = 268435456;
  QUORVEL_REQUIRE(ValidUTF8(text) && text.size() <= 134217728 && images.size() <= 12);
  uint64_t size = 8194;
  for (unsigned char c : text) {
    uint64_t add;
    if (c == '"' || c == '\\' || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D) {
      add = 2;
    } else if (c < 0x20) {
      add = 6;
    } else {
      add = 1;
    }
    size += add;
    QUORVEL_REQUIRE(size <= kLimit);
  }
  uint64_t image_total = 0;
  for (std::string_view png : images) {
    QUORVEL_REQUIRE(!png.empty() && png.size() <= 262144);
    image_total += 4 * ((png.size() + 2) / 3);
    QUORVEL_REQUIRE(image_total <= 699100);
  }
  QUORVEL_REQUIRE(size + image_total <= kLimit);
  return size + image_total;
}

base::Status ValidateLegacyPreparedObservation(const v1::LegacyToolInvocationResult* result,
                                               const v1::PreparedToolObservation* obs) {
  auto d = LegacyToolResultDigest(result);
  QUORVEL_REQUIRE(d.ok() && obs != nullptr && obs->source_result_digest() == *d);
  auto preimage = LegacyPreparedObservationPreimage(result, obs);
  QUORVEL_REQUIRE(preimage.ok() && rawDigest(*preimage) == obs->observation_digest());
  if (result->has_source_output()) {
    std::vector<std::string_view> images;
    for (const auto& i : obs->images()) images.push_back(i.png());
    QUORVEL_RETURN_IF_ERROR(legacyProviderBudget(obs->text(), images).status());
  }
  auto output = LegacyToolOutputJSON(result);
  QUORVEL_REQUIRE(output.ok());
  if (!result->success()) QUORVEL_REQUIRE(obs->images_size() == 0 && obs->text() == *output);
  return base::Status::Ok();
}

base::Result<v1::PreparedToolObservation> MakeLegacyPreparedObservation(
    const v1::LegacyToolInvocationResult* result, std::string_view text,
    const std::vector<std::string>& images) {
  QUORVEL_ASSIGN_OR_RETURN(std::string d, LegacyToolResultDigest(result));
  v1::PreparedToolObservation obs;
  obs.set_source_result_digest(d);
  obs.set_text(std::string(text));
  for (const auto& png : images) obs.add_images()->set_png(png);
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, LegacyPreparedObservationPreimage(result, &obs));
  obs.set_observation_digest(rawDigest(preimage));
  QUORVEL_RETURN_IF_ERROR(ValidateLegacyPreparedObservation(result, &obs));
  return obs;
}

}  // namespace quorvel::domain
