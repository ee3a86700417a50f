// Start request pieces and preimages, the execution object, the reasoning chain and the
// terminal result preimage.
#include "runner/domain/start.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "base/sha256.h"
#include "runner/domain/internal/json.h"
#include "runner/domain/internal/objects.h"
#include "runner/domain/structured.h"

namespace quorvel::domain {
namespace internal {

std::string Hex(std::string_view bytes) { return base::HexLower(bytes.data(), bytes.size()); }

base::Result<Value> authority(const v1::Authority* a) {
  QUORVEL_REQUIRE(a != nullptr);
  QUORVEL_REQUIRE(validUUID(a->run_id(), true));
  QUORVEL_REQUIRE(nonblank(a->capability(), 512));
  QUORVEL_REQUIRE(validDigest(a->run_start_candidate_digest()));
  Object o;
  o.Add("run_id", Value::View(a->run_id()))
      .Add("capability", Value::View(a->capability()))
      .Add("run_start_candidate_digest", Value::View(a->run_start_candidate_digest()));
  return Value::Obj(std::move(o));
}

base::Result<Value> threadWithLimit(const v1::ThreadKey* t, size_t limit) {
  QUORVEL_REQUIRE(t != nullptr);
  QUORVEL_REQUIRE(nonblank(t->account_id(), limit));
  QUORVEL_REQUIRE(nonblank(t->chat_id(), limit));
  QUORVEL_REQUIRE(nonblank(t->agent_id(), limit));
  if (t->has_delegation_target()) {
    QUORVEL_REQUIRE(ValidUTF8(t->delegation_target()) && t->delegation_target().size() <= limit);
  }
  Object o;
  o.Add("account_id", Value::View(t->account_id()))
      .Add("chat_id", Value::View(t->chat_id()))
      .Add("agent_id", Value::View(t->agent_id()))
      .Add("delegation_target",
           t->has_delegation_target() ? Value::View(t->delegation_target()) : Value::Null());
  return Value::Obj(std::move(o));
}

base::Result<Value> contextInputWithLimit(const v1::ContextInputRef* ref, bool require_zero_ordinal,
                                          int64_t bound) {
  const bool base_variant = bound <= kBaseBound;
  const bool nonzero = base_variant;
  const size_t text_limit = base_variant ? kBaseTextLimit : kFullTextLimit;
  QUORVEL_REQUIRE(ref != nullptr && validUUID(ref->input_id(), nonzero) &&
                  validUUID(ref->conversation_event_id(), nonzero));
  QUORVEL_REQUIRE(!require_zero_ordinal || ref->ordinal() == 0);
  QUORVEL_REQUIRE(validDigest(ref->content_digest()));
  QUORVEL_REQUIRE(ref->content_part_ordinals_size() >= 1 &&
                  ref->content_part_ordinals_size() <= bound);
  const auto disposition = ref->disposition();
  std::string_view disposition_text = EnumWord(disposition);
  QUORVEL_REQUIRE(!disposition_text.empty());
  const bool correct = disposition == v1::INPUT_DISPOSITION_CORRECT;
  const bool separate = disposition == v1::INPUT_DISPOSITION_SEPARATE;
  QUORVEL_REQUIRE((ref->target_input_ids_size() > 0) == correct);
  QUORVEL_REQUIRE(ref->has_separate_target() == separate);
  QUORVEL_REQUIRE(ref->target_input_ids_size() <= bound && ref->relations_size() <= bound);
  std::string_view separate_text;
  if (ref->has_separate_target()) {
    separate_text = EnumWord(ref->separate_target());
    QUORVEL_REQUIRE(!separate_text.empty());
  }
  {
    std::vector<uint32_t> sorted(ref->content_part_ordinals().begin(),
                                 ref->content_part_ordinals().end());
    std::sort(sorted.begin(), sorted.end());
    QUORVEL_REQUIRE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
  }
  for (const auto& id : ref->target_input_ids()) QUORVEL_REQUIRE(validUUID(id, nonzero));
  Array relations;
  relations.reserve(static_cast<size_t>(ref->relations_size()));
  for (const auto& r : ref->relations()) {
    QUORVEL_REQUIRE(validUUID(r.target_event_id(), nonzero));
    std::string_view kind = EnumWord(r.kind());
    QUORVEL_REQUIRE(!kind.empty());
    Object rel;
    rel.Add("kind", Value::View(kind)).Add("target_event_id", Value::View(r.target_event_id()));
    if (r.has_provider_target()) {
      const auto& p = r.provider_target();
      QUORVEL_REQUIRE(nonblank(p.account_id(), text_limit) && nonblank(p.chat_id(), text_limit) &&
                      nonblank(p.provider_message_id(), text_limit));
      Object target;
      target.Add("account_id", Value::View(p.account_id()))
          .Add("chat_id", Value::View(p.chat_id()))
          .Add("provider_message_id", Value::View(p.provider_message_id()));
      rel.Add("provider_target", Value::Obj(std::move(target)));
    }
    relations.push_back(Value::Obj(std::move(rel)));
  }
  Array ordinals;
  ordinals.reserve(static_cast<size_t>(ref->content_part_ordinals_size()));
  for (uint32_t o : ref->content_part_ordinals()) ordinals.push_back(Value::U32(o));
  Array targets;
  targets.reserve(static_cast<size_t>(ref->target_input_ids_size()));
  for (const auto& id : ref->target_input_ids()) targets.push_back(Value::View(id));
  Object o;
  o.Add("input_id", Value::View(ref->input_id()))
      .Add("ordinal", Value::U64(ref->ordinal()))
      .Add("conversation_event_id", Value::View(ref->conversation_event_id()))
      .Add("disposition", Value::View(disposition_text));
  if (ref->has_separate_target()) o.Add("separate_target", Value::View(separate_text));
  o.Add("content_part_ordinals", Value::Arr(std::move(ordinals)))
      .Add("target_input_ids", Value::Arr(std::move(targets)))
      .Add("relations", Value::Arr(std::move(relations)))
      .Add("content_digest", Value::View(ref->content_digest()));
  return Value::Obj(std::move(o));
}

base::Result<Value> renderedMaterial(const v1::RenderedMaterial* m, size_t text_limit) {
  QUORVEL_REQUIRE(m != nullptr);
  QUORVEL_REQUIRE(nonblank(m->renderer_version(), text_limit));
  QUORVEL_REQUIRE(validDigest(m->digest()));
  Object storage;
  switch (m->storage_case()) {
    case v1::RenderedMaterial::kInline: {
      const std::string& text = m->inline_().text();
      QUORVEL_REQUIRE(ValidUTF8(text) && text.size() <= kContentBytes);
      storage.Add("storage", Value::View("inline")).Add("text", Value::View(text));
      break;
    }
    case v1::RenderedMaterial::kBlob: {
      const auto& blob = m->blob();
      QUORVEL_REQUIRE(validDigest(blob.digest()));
      QUORVEL_REQUIRE(blob.byte_size() >= 1 && blob.byte_size() <= kContentBytes);
      storage.Add("storage", Value::View("blob"))
          .Add("digest", Value::View(blob.digest()))
          .Add("byte_size", Value::U64(blob.byte_size()));
      break;
    }
    default:
      return ErrInvalid;
  }
  Object o;
  o.Add("renderer_version", Value::View(m->renderer_version()))
      .Add("digest", Value::View(m->digest()))
      .Add("bytes", Value::Obj(std::move(storage)));
  return Value::Obj(std::move(o));
}

base::Result<Value> candidateWithLimits(const v1::StartCandidate* c, bool doubles_allowed,
                                        int depth_limit, int64_t bound, size_t material_limit) {
  const bool nonzero = bound <= kBaseBound;
  QUORVEL_REQUIRE(c != nullptr && c->schema_version() == 1);
  QUORVEL_REQUIRE(validUUID(c->candidate_id(), nonzero) && validUUID(c->run_id(), nonzero) &&
                  validUUID(c->admission_id(), nonzero) && validUUID(c->input_id(), nonzero) &&
                  validUUID(c->base_snapshot_id(), nonzero));
  QUORVEL_REQUIRE(validDigest(c->base_snapshot_digest()) &&
                  validDigest(c->proposed_accepted_input_digest()));
  QUORVEL_REQUIRE(canonicalTime(c->prepared_at()));
  QUORVEL_ASSIGN_OR_RETURN(
      Value input,
      contextInputWithLimit(Opt(c->has_proposed_input(), c->proposed_input()), true, bound));
  QUORVEL_REQUIRE(c->proposed_input().input_id() == c->input_id());
  int64_t counter = 0;
  QUORVEL_ASSIGN_OR_RETURN(
      Value material,
      structuredWithLimits(Opt(c->has_structured_material(), c->structured_material()), 0,
                           &counter, doubles_allowed, depth_limit, bound));
  auto material_json = WriteValue(material);
  QUORVEL_REQUIRE(material_json.ok() && material_json->size() <= material_limit);
  QUORVEL_ASSIGN_OR_RETURN(
      Value rendered,
      renderedMaterial(Opt(c->has_rendered_material(), c->rendered_material()), kFullTextLimit));
  Object o;
  o.Add("schema_version", Value::U32(c->schema_version()))
      .Add("candidate_id", Value::View(c->candidate_id()))
      .Add("run_id", Value::View(c->run_id()))
      .Add("admission_id", Value::View(c->admission_id()))
      .Add("input_id", Value::View(c->input_id()))
      .Add("proposed_input", std::move(input))
      .Add("base_snapshot_id", Value::View(c->base_snapshot_id()))
      .Add("base_snapshot_digest", Value::View(c->base_snapshot_digest()))
      .Add("proposed_accepted_input_digest", Value::View(c->proposed_accepted_input_digest()))
      .Add("event_cutoff", Value::U64(c->event_cutoff()))
      .Add("structured_material", Value::Bytes(std::move(material_json).value()))
      .Add("rendered_material", std::move(rendered))
      .Add("prepared_at", Value::View(c->prepared_at()));
  return Value::Obj(std::move(o));
}

base::Result<StartPreimages> startPreimagesWithLimits(const v1::StartRequest* start,
                                                      int depth_limit, int64_t bound,
                                                      size_t material_limit) {
  QUORVEL_REQUIRE(start != nullptr && start->schema_version() == 1);
  const size_t thread_limit = bound > kBaseBound ? kFullTextLimit : kBaseTextLimit;
  QUORVEL_ASSIGN_OR_RETURN(Value auth, authority(Opt(start->has_authority(), start->authority())));
  QUORVEL_ASSIGN_OR_RETURN(
      Value thread, threadWithLimit(Opt(start->has_thread_key(), start->thread_key()), thread_limit));
  QUORVEL_ASSIGN_OR_RETURN(
      Value candidate, candidateWithLimits(Opt(start->has_candidate(), start->candidate()), true,
                                           depth_limit, bound, material_limit));
  QUORVEL_REQUIRE(start->authority().run_id() == start->candidate().run_id());
  QUORVEL_REQUIRE(validDigest(start->execution_digest()));
  QUORVEL_ASSIGN_OR_RETURN(Value execution, fullExecutionWithLimits(start, depth_limit, bound));
  QUORVEL_REQUIRE(start->trace_context_size() <= bound);
  {
    std::unordered_set<std::string_view> keys;
    size_t total = 0;
    for (const auto& e : start->trace_context()) {
      QUORVEL_REQUIRE(ValidUTF8(e.key()) && keys.insert(e.key()).second && ValidUTF8(e.value()));
      total += e.key().size() + e.value().size();
    }
    QUORVEL_REQUIRE(total <= kMetadataBytes);
  }
  StartPreimages out;
  QUORVEL_RETURN_IF_ERROR(appendValue(&out.execution, execution));
  std::string candidate_json;
  QUORVEL_RETURN_IF_ERROR(appendValue(&candidate_json, candidate));
  out.candidate.reserve(candidate_json.size() + out.execution.size() + 3);
  out.candidate.push_back('[');
  out.candidate.append(candidate_json);
  out.candidate.push_back(',');
  out.candidate.append(out.execution);
  out.candidate.push_back(']');
  Object request;
  request.Add("schema_version", Value::U32(start->schema_version()))
      .Add("authority", std::move(auth))
      .Add("thread_key", std::move(thread))
      .Add("execution_digest", Value::View(start->execution_digest()));
  QUORVEL_RETURN_IF_ERROR(appendValue(&out.request, Value::Obj(std::move(request))));
  QUORVEL_REQUIRE(out.candidate.size() <= kMaxCandidatePreimage);
  return out;
}

// --- Execution and reasoning chain ------------------------------------------------------

base::Result<uint64_t> usd(std::string_view text) {
  size_t point = text.find('.');
  QUORVEL_REQUIRE(point != std::string_view::npos && point > 0);
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = text.substr(point + 1);
  QUORVEL_REQUIRE(fraction.size() == 6);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  QUORVEL_REQUIRE(digits(whole) && digits(fraction));
  QUORVEL_REQUIRE(whole.size() == 1 || whole.front() != '0');
  QUORVEL_REQUIRE(whole.size() <= 13);
  uint64_t w = 0;
  for (char c : whole) w = w * 10 + static_cast<uint64_t>(c - '0');
  QUORVEL_REQUIRE(w <= 9223372036854ULL);
  uint64_t f = 0;
  for (char c : fraction) f = f * 10 + static_cast<uint64_t>(c - '0');
  uint64_t micros = w * 1000000ULL + f;
  QUORVEL_REQUIRE(micros <= 9223372036854775807ULL);
  return micros;
}

namespace {

bool IsControl(uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool NoSpaceOrControl(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t c = NextCodePoint(text, &pos);
    if (IsUnicodeSpace(c) || IsControl(c)) return false;
  }
  return true;
}

bool ValidEffort(v1::ReasoningEffort e) {
  return e >= v1::REASONING_EFFORT_MINIMAL && e <= v1::REASONING_EFFORT_ULTRA;
}

bool ValidProvider(v1::ReasoningProvider p) {
  return p >= v1::REASONING_PROVIDER_CODEX && p <= v1::REASONING_PROVIDER_GROK;
}

}  // namespace

base::Result<Value> chain(const v1::ReasoningChainPlan* plan) {
  QUORVEL_REQUIRE(plan != nullptr && plan->entries_size() >= 1 && plan->entries_size() <= 5);
  if (plan->has_installation_daily_limit_usd()) {
    QUORVEL_RETURN_IF_ERROR(usd(plan->installation_daily_limit_usd()).status());
  }
  bool uses_openrouter = false;
  std::vector<std::string> keys;
  Array entries;
  for (const auto& e : plan->entries()) {
    QUORVEL_REQUIRE(ValidProvider(e.provider()));
    const std::string& model = e.model();
    std::string key = std::string(EnumWord(e.provider())) + "/" + model;
    QUORVEL_REQUIRE(ValidUTF8(key) && key.size() <= 256);
    QUORVEL_REQUIRE(!model.empty() && model.find('*') == std::string::npos &&
                    model.front() != '/' && model.back() != '/');
    QUORVEL_REQUIRE(std::find(keys.begin(), keys.end(), key) == keys.end());
    QUORVEL_REQUIRE(NoSpaceOrControl(key));
    switch (e.provider()) {
      case v1::REASONING_PROVIDER_GROK:
        QUORVEL_REQUIRE(std::all_of(model.begin(), model.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_';
        }));
        break;
      case v1::REASONING_PROVIDER_CODEX:
        QUORVEL_REQUIRE(model.find('/') == std::string::npos);
        break;
      case v1::REASONING_PROVIDER_OPENROUTER: {
        size_t slash = model.find('/');
        QUORVEL_REQUIRE(slash != std::string::npos && slash > 0 && slash + 1 < model.size());
        if (model.substr(0, slash) == "openrouter") QUORVEL_REQUIRE(model == "openrouter/free");
        uses_openrouter = true;
        break;
      }
      case v1::REASONING_PROVIDER_LOCAL_OPENAI:
        QUORVEL_REQUIRE(model.front() != ':' && model.back() != ':');
        QUORVEL_REQUIRE(std::all_of(model.begin(), model.end(),
                                    [](char c) { return c >= 33 && c <= 126; }));
        break;
      default:
        return ErrInvalid;
    }
    if (e.has_reasoning_effort()) QUORVEL_REQUIRE(ValidEffort(e.reasoning_effort()));
    keys.push_back(std::move(key));
    Object entry;
    entry.Add("provider", Value::View(EnumWord(e.provider()))).Add("model", Value::View(model));
    if (e.has_reasoning_effort()) {
      entry.Add("reasoning_effort", Value::View(EnumWord(e.reasoning_effort())));
    }
    entries.push_back(Value::Obj(std::move(entry)));
  }
  QUORVEL_REQUIRE(plan->has_openrouter() == uses_openrouter);
  Object o;
  if (plan->has_installation_daily_limit_usd()) {
    o.Add("installation_daily_limit_usd", Value::View(plan->installation_daily_limit_usd()));
  }
  o.Add("entries", Value::Arr(std::move(entries)));
  if (plan->has_openrouter()) {
    const auto& p = plan->openrouter();
    QUORVEL_REQUIRE(p.allowed_providers_size() >= 1 && p.allowed_providers_size() <= 16);
    Array allowed;
    const std::string* previous = nullptr;
    for (const auto& name : p.allowed_providers()) {
      QUORVEL_REQUIRE(!name.empty() && ValidUTF8(name) && name.size() <= 128);
      QUORVEL_REQUIRE(previous == nullptr || *previous < name);
      QUORVEL_REQUIRE(name != "*" || p.allowed_providers_size() == 1);
      QUORVEL_REQUIRE(NoSpaceOrControl(name));
      previous = &name;
      allowed.push_back(Value::View(name));
    }
    QUORVEL_REQUIRE(p.data_collection() == v1::PROVIDER_DATA_COLLECTION_DENY ||
                    p.data_collection() == v1::PROVIDER_DATA_COLLECTION_ALLOW);
    QUORVEL_ASSIGN_OR_RETURN(uint64_t run_limit, usd(p.max_run_cost_usd()));
    QUORVEL_ASSIGN_OR_RETURN(uint64_t daily_limit, usd(p.max_daily_cost_usd()));
    QUORVEL_REQUIRE(daily_limit >= run_limit);
    Object policy;
    policy.Add("allowed_providers", Value::Arr(std::move(allowed)))
        .Add("data_collection", Value::View(EnumWord(p.data_collection())))
        .Add("zero_data_retention", Value::Bool(p.zero_data_retention()))
        .Add("max_run_cost_usd", Value::View(p.max_run_cost_usd()))
        .Add("max_daily_cost_usd", Value::View(p.max_daily_cost_usd()));
    o.Add("openrouter", Value::Obj(std::move(policy)));
  }
  return Value::Obj(std::move(o));
}

base::Result<Value> fullExecutionWithLimits(const v1::StartRequest* start, int depth_limit,
                                            int64_t node_limit) {
  QUORVEL_REQUIRE(start != nullptr && start->has_execution());
  const v1::Execution& x = start->execution();
  QUORVEL_REQUIRE(x.schema_version() == 1 && x.context_epoch() != 0);
  QUORVEL_REQUIRE(x.timeout_ms() >= 1 && x.timeout_ms() <= 86400000);
  QUORVEL_REQUIRE(ValidUTF8(x.instructions()));
  auto prompt = ExtractPrompt(start);
  QUORVEL_REQUIRE(prompt.ok());
  if (x.has_fresh_prompt()) QUORVEL_REQUIRE(ValidUTF8(x.fresh_prompt()));
  QUORVEL_REQUIRE(prompt->size() + (x.has_fresh_prompt() ? x.fresh_prompt().size() : 0) +
                      x.instructions().size() <=
                  kContentBytes);
  QUORVEL_REQUIRE(ValidEffort(x.effort()));
  if (x.has_codex_thread_id()) QUORVEL_REQUIRE(nonblank(x.codex_thread_id(), 1024));
  if (x.has_model()) QUORVEL_REQUIRE(nonblank(x.model(), 256));
  Value reasoning;
  if (x.has_reasoning_chain()) {
    QUORVEL_REQUIRE(!x.has_codex_thread_id());
    QUORVEL_ASSIGN_OR_RETURN(reasoning, chain(&x.reasoning_chain()));
  }
  QUORVEL_REQUIRE(x.prompt_case() != v1::Execution::PROMPT_NOT_SET);
  QUORVEL_REQUIRE(x.attachments_size() <= 32 && x.dynamic_tools_size() <= 256);
  Array attachments;
  for (const auto& a : x.attachments()) {
    QUORVEL_REQUIRE(a.has_local_image());
    const auto& image = a.local_image();
    QUORVEL_REQUIRE(nonblank(image.path(), 4096) && nonblank(image.media_type(), 255) &&
                    image.media_type().rfind("image/", 0) == 0);
    Object o;
    o.Add("kind", Value::View("local_image"))
        .Add("path", Value::View(image.path()))
        .Add("media_type", Value::View(image.media_type()));
    attachments.push_back(Value::Obj(std::move(o)));
  }
  int64_t counter = 0;
  Array tools;
  for (const auto& tool : x.dynamic_tools()) {
    QUORVEL_REQUIRE(tool.value_case() == v1::StructuredValue::kObject);
    QUORVEL_ASSIGN_OR_RETURN(Value v, structuredWithLimits(&tool, 0, &counter, true, depth_limit,
                                                           node_limit));
    tools.push_back(std::move(v));
  }
  Value schema;
  if (x.has_output_schema()) {
    auto kind = x.output_schema().value_case();
    QUORVEL_REQUIRE(kind == v1::StructuredValue::kObject || kind == v1::StructuredValue::kBoolean);
    QUORVEL_ASSIGN_OR_RETURN(schema, structuredWithLimits(&x.output_schema(), 0, &counter, true,
                                                          depth_limit, node_limit));
  }
  Object prompt_object;
  if (x.prompt_case() == v1::Execution::kCandidateInline) {
    prompt_object.Add("source", Value::View("candidate_inline"))
        .Add("digest", Value::View(x.candidate_inline().digest()));
  } else {
    prompt_object.Add("source", Value::View("resolved_candidate_blob"))
        .Add("digest", Value::View(x.resolved_candidate_blob().digest()))
        .Add("text", Value::View(x.resolved_candidate_blob().text()));
  }
  Object o;
  o.Add("schema_version", Value::U32(x.schema_version()))
      .Add("context_epoch", Value::U64(x.context_epoch()));
  if (x.has_codex_thread_id()) o.Add("codex_thread_id", Value::View(x.codex_thread_id()));
  o.Add("instructions", Value::View(x.instructions()));
  if (x.has_model()) o.Add("model", Value::View(x.model()));
  if (x.has_reasoning_chain()) o.Add("reasoning_chain", std::move(reasoning));
  o.Add("effort", Value::View(EnumWord(x.effort())))
      .Add("prompt", Value::Obj(std::move(prompt_object)));
  if (x.has_fresh_prompt()) o.Add("fresh_prompt", Value::View(x.fresh_prompt()));
  o.Add("attachments", Value::Arr(std::move(attachments)))
      .Add("dynamic_tools", Value::Arr(std::move(tools)));
  if (x.has_output_schema()) o.Add("output_schema", std::move(schema));
  o.Add("capture_raw_response_items", Value::Bool(x.capture_raw_response_items()));
  if (x.disable_native_tools()) o.Add("disable_native_tools", Value::Bool(true));
  o.Add("timeout_ms", Value::U64(x.timeout_ms()));
  return Value::Obj(std::move(o));
}

// --- Terminal result --------------------------------------------------------------------

Value usage(const v1::TokenUsage& u) {
  Object o;
  o.Add("total_tokens", Value::U64(u.total_tokens()))
      .Add("input_tokens", Value::U64(u.input_tokens()))
      .Add("cached_input_tokens", Value::U64(u.cached_input_tokens()))
      .Add("cache_write_input_tokens", Value::U64(u.cache_write_input_tokens()))
      .Add("output_tokens", Value::U64(u.output_tokens()))
      .Add("reasoning_output_tokens", Value::U64(u.reasoning_output_tokens()));
  return Value::Obj(std::move(o));
}

base::Result<Value> fullTelemetry(const v1::Telemetry* t) {
  QUORVEL_REQUIRE(t != nullptr);
  Object o;
  o.Add("last", t->has_last() ? usage(t->last()) : Value::Null())
      .Add("total", t->has_total() ? usage(t->total()) : Value::Null())
      .Add("model_context_window",
           t->has_model_context_window() ? Value::U64(t->model_context_window()) : Value::Null())
      .Add("compactions", Value::U32(t->compactions()));
  return Value::Obj(std::move(o));
}

namespace {
Value OptText(bool has, const std::string& s) { return has ? Value::View(s) : Value::Null(); }
}  // namespace

base::Result<Value> fullNativeFailures(
    const google::protobuf::RepeatedPtrField<v1::NativeToolFailure>& failures, int64_t bound) {
  QUORVEL_REQUIRE(failures.size() <= bound);
  Array out;
  out.reserve(static_cast<size_t>(failures.size()));
  for (const auto& f : failures) {
    QUORVEL_REQUIRE(f.categories_size() <= bound);
    if (f.has_http_status()) QUORVEL_REQUIRE(f.http_status() <= 65535);
    Array categories;
    categories.reserve(static_cast<size_t>(f.categories_size()));
    for (const auto& c : f.categories()) categories.push_back(Value::View(c));
    Object o;
    o.Add("tool", Value::View(f.tool()))
        .Add("message", Value::View(f.message()))
        .Add("code", OptText(f.has_code(), f.code()))
        .Add("provider_type", OptText(f.has_provider_type(), f.provider_type()))
        .Add("request_id", OptText(f.has_request_id(), f.request_id()))
        .Add("stage", OptText(f.has_stage(), f.stage()))
        .Add("categories", Value::Arr(std::move(categories)))
        .Add("http_status", f.has_http_status() ? Value::U32(f.http_status()) : Value::Null());
    out.push_back(Value::Obj(std::move(o)));
  }
  return Value::Arr(std::move(out));
}

base::Result<std::string> fullResultPreimageWithLimit(const v1::TextResult* result, int64_t bound) {
  QUORVEL_REQUIRE(result != nullptr && validUUID(result->run_id(), true));
  QUORVEL_REQUIRE(ValidUTF8(result->codex_thread_id()) && ValidUTF8(result->codex_turn_id()) &&
                  ValidUTF8(result->answer()));
  QUORVEL_REQUIRE(result->answer().size() <= kContentBytes && result->has_telemetry());
  QUORVEL_REQUIRE(result->tools_used_size() <= bound && result->artifacts_size() <= bound &&
                  result->native_tool_failures_size() <= bound);
  Object o;
  if (result->has_provider_session()) {
    const auto& s = result->provider_session();
    QUORVEL_REQUIRE(ValidProvider(s.provider()));
    Object session;
    session.Add("provider", Value::View(EnumWord(s.provider())))
        .Add("requested_target", Value::View(s.requested_target()))
        .Add("served_model", OptText(s.has_served_model(), s.served_model()))
        .Add("served_provider", OptText(s.has_served_provider(), s.served_provider()))
        .Add("session_id", OptText(s.has_session_id(), s.session_id()))
        .Add("turn_id", OptText(s.has_turn_id(), s.turn_id()));
    o.Add("provider_session", Value::Obj(std::move(session)));
  }
  Array artifacts;
  artifacts.reserve(static_cast<size_t>(result->artifacts_size()));
  for (const auto& a : result->artifacts()) {
    Object art;
    art.Add("path", Value::View(a.path()))
        .Add("media_type", Value::View(a.media_type()))
        .Add("artifact_digest", OptText(a.has_artifact_digest(), a.artifact_digest()));
    artifacts.push_back(Value::Obj(std::move(art)));
  }
  QUORVEL_ASSIGN_OR_RETURN(Value failures, fullNativeFailures(result->native_tool_failures(), bound));
  QUORVEL_ASSIGN_OR_RETURN(Value telemetry, fullTelemetry(&result->telemetry()));
  Array tools;
  tools.reserve(static_cast<size_t>(result->tools_used_size()));
  for (const auto& t : result->tools_used()) tools.push_back(Value::View(t));
  o.Add("run_id", Value::View(result->run_id()))
      .Add("codex_thread_id", Value::View(result->codex_thread_id()))
      .Add("codex_turn_id", Value::View(result->codex_turn_id()))
      .Add("answer", Value::View(result->answer()))
      .Add("tools_used", Value::Arr(std::move(tools)))
      .Add("artifacts", Value::Arr(std::move(artifacts)))
      .Add("native_tool_failures", std::move(failures))
      .Add("telemetry", std::move(telemetry));
  std::string out;
  QUORVEL_RETURN_IF_ERROR(appendValue(&out, Value::Obj(std::move(o))));
  QUORVEL_REQUIRE(out.size() - result->answer().size() <= kMetadataBytes);
  return out;
}

}  // namespace internal

using internal::Opt;

base::Result<std::string_view> ExtractPrompt(const v1::StartRequest* start) {
  QUORVEL_REQUIRE(start != nullptr && start->has_candidate() && start->has_execution() &&
                  start->candidate().has_rendered_material());
  const auto& material = start->candidate().rendered_material();
  const auto& x = start->execution();
  std::string_view text;
  std::string_view named;
  switch (material.storage_case()) {
    case v1::RenderedMaterial::kBlob: {
      QUORVEL_REQUIRE(x.prompt_case() == v1::Execution::kResolvedCandidateBlob);
      const auto& resolved = x.resolved_candidate_blob();
      QUORVEL_REQUIRE(resolved.digest() == material.blob().digest());
      QUORVEL_REQUIRE(resolved.text().size() == material.blob().byte_size() &&
                      !resolved.text().empty());
      text = resolved.text();
      named = resolved.digest();
      break;
    }
    case v1::RenderedMaterial::kInline:
      QUORVEL_REQUIRE(x.prompt_case() == v1::Execution::kCandidateInline);
      text = material.inline_().text();
      named = x.candidate_inline().digest();
      break;
    default:
      return ErrInvalid;
  }
  QUORVEL_REQUIRE(ValidUTF8(text) && text.size() <= kContentBytes);
  QUORVEL_REQUIRE(rawDigest(text) == named && named == material.digest());
  return text;
}

base::Result<std::string> ReasoningChainJSON(const v1::ReasoningChainPlan* plan) {
  QUORVEL_ASSIGN_OR_RETURN(Value v, internal::chain(plan));
  return WriteValue(v);
}

base::Result<std::string> FullResultDigest(const v1::TextResult* result) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage,
                           internal::fullResultPreimageWithLimit(result, kBaseBound));
  return digest(kTagTerminalResult, preimage);
}

}  // namespace quorvel::domain
