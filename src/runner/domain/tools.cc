// Tool call and tool result material, full-profile structured JSON and observations.
#include <algorithm>
#include <vector>

#include "base/sha256.h"
#include "runner/domain/internal/json.h"
#include "runner/domain/internal/objects.h"
#include "runner/domain/structured.h"
#include "runner/domain/tools.h"

namespace quorvel::domain {
namespace internal {
namespace {

constexpr size_t kToolJSONBytes = 1048576;
constexpr size_t kFullObservationText = 16777216;
constexpr size_t kMaxObservationImages = 12;
constexpr size_t kMaxImageBytes = 262144;
constexpr size_t kMaxImageBase64 = 699100;

void AppendBigEndian64(std::string* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// The 32 bytes spelled by a digest text (either case).
std::string DecodeDigest(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

}  // namespace

base::Result<std::string> boundedToolJSON(const Value& object) {
  QUORVEL_ASSIGN_OR_RETURN(std::string out, WriteValue(object));
  QUORVEL_REQUIRE(out.size() <= kToolJSONBytes);
  return out;
}

base::Status fullSourceFrame(std::string_view payload, std::string_view kind) {
  static constexpr std::string_view kResultPrefix =
      R"({"frame":"tool_result","protocol_version":6,"request_id":"00000000-0000-4000-8000-000000000001","result":)";
  static constexpr std::string_view kEventPrefix =
      R"({"frame":"event","protocol_version":6,"request_id":"00000000-0000-4000-8000-000000000001","event":)";
  std::string_view prefix = kind == "tool_result" ? kResultPrefix : kEventPrefix;
  QUORVEL_REQUIRE(prefix.size() + payload.size() + 1 <= kFrameBytes);
  std::string frame;
  frame.reserve(prefix.size() + payload.size() + 1);
  frame.append(prefix).append(payload).push_back('}');
  return validateNativeProviderJSON(frame);
}

base::Result<Value> toolCallMaterialWithLimits(const v1::ToolCall* call, bool digest_form,
                                               int depth_limit, int64_t node_limit) {
  QUORVEL_REQUIRE(call != nullptr && call->schema_version() == 1 && call->sequence() != 0 &&
                  validUUID(call->call_id(), true));
  QUORVEL_REQUIRE(nonblank(call->agent_id(), 256) && nonblank(call->tool_name(), 256));
  QUORVEL_REQUIRE(call->environment_size() <= 128);
  QUORVEL_ASSIGN_OR_RETURN(Value auth, authority(Opt(call->has_authority(), call->authority())));
  if (call->has_cwd()) QUORVEL_REQUIRE(nonblank(call->cwd(), 4096));
  int64_t counter = 0;
  QUORVEL_ASSIGN_OR_RETURN(Value arguments,
                           structuredWithLimits(Opt(call->has_arguments(), call->arguments()), 0,
                                                &counter, true, depth_limit, node_limit));
  std::vector<const v1::EnvironmentEntry*> env;
  for (const auto& e : call->environment()) {
    QUORVEL_REQUIRE(nonblank(e.key(), 256) && ValidUTF8(e.value()) && CodePoints(e.value()) <= 4096);
    env.push_back(&e);
  }
  std::sort(env.begin(), env.end(), [](const v1::EnvironmentEntry* a, const v1::EnvironmentEntry* b) {
    return a->key() < b->key();
  });
  Object environment;
  for (size_t i = 0; i < env.size(); ++i) {
    QUORVEL_REQUIRE(i == 0 || env[i]->key() != env[i - 1]->key());
    environment.Add(env[i]->key(), Value::View(env[i]->value()));
  }
  Object o;
  o.Add("schema_version", Value::U32(call->schema_version()))
      .Add("authority", std::move(auth))
      .Add("sequence", Value::U64(call->sequence()))
      .Add("call_id", Value::View(call->call_id()))
      .Add("agent_id", Value::View(call->agent_id()))
      .Add("tool_name", Value::View(call->tool_name()))
      .Add("arguments", std::move(arguments));
  if (digest_form) {
    o.Add("cwd", call->has_cwd() ? Value::View(call->cwd()) : Value::Null());
  } else if (call->has_cwd()) {
    o.Add("cwd", Value::View(call->cwd()));
  }
  o.Add("environment", Value::Obj(std::move(environment)));
  if (!digest_form) o.Add("tool_call_digest", Value::View(call->tool_call_digest()));
  return Value::Obj(std::move(o));
}

base::Result<std::string> toolResultPreimageWithLimits(const v1::ToolResult* result,
                                                       int depth_limit, int64_t node_limit) {
  QUORVEL_REQUIRE(result != nullptr && result->schema_version() == 1 &&
                  validUUID(result->call_id(), true) && validDigest(result->tool_call_digest()));
  QUORVEL_ASSIGN_OR_RETURN(Value auth, authority(Opt(result->has_authority(), result->authority())));
  int64_t counter = 0;
  QUORVEL_ASSIGN_OR_RETURN(Value output,
                           structuredWithLimits(Opt(result->has_output(), result->output()), 0,
                                                &counter, true, depth_limit, node_limit));
  Object o;
  o.Add("schema_version", Value::U32(result->schema_version()))
      .Add("authority", std::move(auth))
      .Add("call_id", Value::View(result->call_id()))
      .Add("tool_call_digest", Value::View(result->tool_call_digest()))
      .Add("success", Value::Bool(result->success()))
      .Add("output", std::move(output));
  return boundedToolJSON(Value::Obj(std::move(o)));
}

base::Result<std::string> preparedObservationPreimageWithLimit(
    const v1::PreparedToolObservation* obs, size_t text_limit) {
  QUORVEL_REQUIRE(obs != nullptr && validDigest(obs->source_result_digest()));
  QUORVEL_REQUIRE(ValidUTF8(obs->text()) && obs->text().size() <= text_limit);
  QUORVEL_REQUIRE(static_cast<size_t>(obs->images_size()) <= kMaxObservationImages);
  size_t base64 = 0;
  size_t total = 0;
  for (const auto& image : obs->images()) {
    size_t n = image.png().size();
    QUORVEL_REQUIRE(n >= 1 && n <= kMaxImageBytes);
    base64 += 4 * ((n + 2) / 3);
    QUORVEL_REQUIRE(base64 <= kMaxImageBase64);
    total += 8 + n;
  }
  std::string out;
  out.reserve(kTagToolObservation.size() + 1 + 32 + 8 + obs->text().size() + 8 + total);
  out.append(kTagToolObservation).push_back('\0');
  out.append(DecodeDigest(obs->source_result_digest()));
  AppendBigEndian64(&out, obs->text().size());
  out.append(obs->text());
  AppendBigEndian64(&out, static_cast<uint64_t>(obs->images_size()));
  for (const auto& image : obs->images()) {
    AppendBigEndian64(&out, image.png().size());
    out.append(image.png());
  }
  return out;
}

}  // namespace internal

using internal::Opt;

base::Result<std::string> FullCodexStructuredJSON(const v1::StructuredValue* value) {
  int64_t counter = 0;
  QUORVEL_ASSIGN_OR_RETURN(Value v, structuredWithLimits(
                                        value, 0, &counter, true, kFullStructuredMaxDepth,
                                        kFullStructuredMaxNodes));
  auto out = WriteValue(v);
  QUORVEL_REQUIRE(out.ok() && out->size() <= kFullStructuredMaxBytes);
  QUORVEL_RETURN_IF_ERROR(internal::validateNativeProviderJSON(*out));
  return out;
}

base::Result<v1::StructuredValue> ParseFullCodexStructuredJSON(std::string_view bytes) {
  QUORVEL_ASSIGN_OR_RETURN(
      v1::StructuredValue value,
      internal::ParseStructured(bytes, kFullStructuredMaxBytes, kFullStructuredMaxDepth,
                                kFullStructuredMaxNodes));
  QUORVEL_RETURN_IF_ERROR(FullCodexStructuredJSON(&value).status());
  return value;
}

base::Result<std::string> FullCodexToolCallPreimage(const v1::ToolCall* call) {
  QUORVEL_ASSIGN_OR_RETURN(Value material,
                           internal::toolCallMaterialWithLimits(call, true, kFullStructuredMaxDepth,
                                                                kFullStructuredMaxNodes));
  auto out = WriteValue(material);
  QUORVEL_REQUIRE(out.ok() && out->size() <= kFrameBytes);
  return out;
}

base::Result<std::string> FullCodexToolCallDigest(const v1::ToolCall* call) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, FullCodexToolCallPreimage(call));
  return digest(kTagToolCall, preimage);
}

base::Result<std::string> FullCodexToolCallJSON(const v1::ToolCall* call) {
  QUORVEL_ASSIGN_OR_RETURN(std::string want, FullCodexToolCallDigest(call));
  QUORVEL_REQUIRE(want == call->tool_call_digest());
  QUORVEL_ASSIGN_OR_RETURN(Value material,
                           internal::toolCallMaterialWithLimits(call, false, kFullStructuredMaxDepth,
                                                                kFullStructuredMaxNodes));
  QUORVEL_ASSIGN_OR_RETURN(std::string json, WriteValue(material));
  std::string wrapped = R"({"event":"tool_call","data":)" + json + "}";
  QUORVEL_REQUIRE(wrapped.size() <= kMetadataBytes);
  QUORVEL_RETURN_IF_ERROR(internal::fullSourceFrame(wrapped, "event"));
  return json;
}

base::Status ValidateFullCodexToolCallForStart(const v1::StartRequest* start,
                                               const v1::ToolCall* call) {
  QUORVEL_REQUIRE(start != nullptr && start->has_thread_key() && call != nullptr);
  QUORVEL_REQUIRE(internal::Equal(call->authority(), start->authority()));
  QUORVEL_REQUIRE(call->agent_id() == start->thread_key().agent_id());
  return FullCodexToolCallJSON(call).status();
}

base::Result<std::string> FullCodexToolResultPreimage(const v1::ToolResult* result) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage,
                           internal::toolResultPreimageWithLimits(
                               result, kFullStructuredMaxDepth, kFullStructuredMaxNodes));
  QUORVEL_RETURN_IF_ERROR(internal::fullSourceFrame(preimage, "tool_result"));
  return preimage;
}

base::Status ValidateFullCodexToolResultForCall(const v1::ToolCall* call,
                                                const v1::ToolResult* result) {
  QUORVEL_RETURN_IF_ERROR(FullCodexToolCallJSON(call).status());
  QUORVEL_RETURN_IF_ERROR(FullCodexToolResultPreimage(result).status());
  QUORVEL_REQUIRE(internal::Equal(call->authority(), result->authority()));
  QUORVEL_REQUIRE(result->call_id() == call->call_id() &&
                  result->tool_call_digest() == call->tool_call_digest());
  return base::Status::Ok();
}

base::Result<std::string> FullCodexSourceToolResultDigest(const v1::ToolResult* result) {
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, FullCodexToolResultPreimage(result));
  return unframedDigest(kTagToolObservationSource, preimage);
}

base::Result<std::string> FullCodexObservationPreimage(const v1::PreparedToolObservation* obs) {
  return internal::preparedObservationPreimageWithLimit(obs, internal::kFullObservationText);
}

base::Status ValidateFullCodexObservation(const v1::ToolResult* result,
                                          const v1::PreparedToolObservation* obs) {
  auto source = FullCodexSourceToolResultDigest(result);
  QUORVEL_REQUIRE(source.ok() && obs != nullptr && obs->source_result_digest() == *source);
  auto preimage = FullCodexObservationPreimage(obs);
  QUORVEL_REQUIRE(preimage.ok() && rawDigest(*preimage) == obs->observation_digest());
  QUORVEL_ASSIGN_OR_RETURN(std::string output,
                           FullCodexStructuredJSON(Opt(result->has_output(), result->output())));
  if (!result->success()) {
    QUORVEL_REQUIRE(obs->images_size() == 0 && obs->text() == output);
  }
  return base::Status::Ok();
}

base::Result<v1::PreparedToolObservation> MakeFullCodexObservation(
    const v1::ToolResult* result, std::string_view text, const std::vector<std::string>& images) {
  QUORVEL_ASSIGN_OR_RETURN(std::string source, FullCodexSourceToolResultDigest(result));
  v1::PreparedToolObservation obs;
  obs.set_source_result_digest(source);
  obs.set_text(std::string(text));
  for (const auto& png : images) obs.add_images()->set_png(png);
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, FullCodexObservationPreimage(&obs));
  obs.set_observation_digest(rawDigest(preimage));
  QUORVEL_RETURN_IF_ERROR(ValidateFullCodexObservation(result, &obs));
  return obs;
}

}  // namespace quorvel::domain
