// The control chain: a sealed start with a reasoning chain plan, its projection and tip,
// and the legacy request of each attempt.
#include "runner/domain/internal/objects.h"
#include "runner/domain/legacy.h"
#include "runner/domain/start.h"
#include "runner/domain/tools.h"

namespace quorvel::domain {

base::Status ValidateControlChainStart(const v1::StartRequest* start) {
  return internal::validateStart(start, true).status();
}

base::Result<std::string> ControlChainStartJSON(const v1::StartRequest* start) {
  return internal::validateStart(start, true);
}

base::Status ValidateControlChainProjection(const v1::StartRequest* start,
                                            const v1::StartProjectionAck* ack) {
  return internal::validateFullCodexProjection(start, ack, true);
}

base::Result<v1::StartProjectionAck> MakeControlChainStartProjection(
    const v1::StartRequest* start, std::string_view projection_id, std::string_view projected_at) {
  return internal::makeFullCodexStartProjection(start, projection_id, projected_at, true);
}

base::Result<ContextTip> NewControlChainTip(const v1::StartRequest* start,
                                            const v1::StartProjectionAck* ack) {
  return internal::newTip(start, ack, true);
}

base::Result<v1::LegacyRunRequest> ControlChainAttempt(const v1::StartRequest* parent,
                                                       uint64_t index, uint64_t timeout_ms) {
  QUORVEL_RETURN_IF_ERROR(ValidateControlChainStart(parent));
  QUORVEL_ASSIGN_OR_RETURN(ControlChainAttemptWithJSON attempt,
                           ControlChainAttemptOfValidStart(parent, index, timeout_ms));
  return std::move(attempt.request);
}

base::Result<ControlChainAttemptWithJSON> ControlChainAttemptOfValidStart(
    const v1::StartRequest* parent, uint64_t index, uint64_t timeout_ms) {
  const v1::Execution& x = parent->execution();
  const auto& entries = x.reasoning_chain().entries();
  QUORVEL_REQUIRE(index < static_cast<uint64_t>(entries.size()) && timeout_ms != 0 &&
                  timeout_ms <= x.timeout_ms());
  const v1::ModelChainEntry& entry = entries.Get(static_cast<int>(index));
  QUORVEL_ASSIGN_OR_RETURN(std::string_view prompt, ExtractPrompt(parent));
  v1::LegacyRunRequest r;
  r.set_run_id(parent->authority().run_id());
  r.set_capability(parent->authority().capability());
  r.set_context_epoch(x.context_epoch());
  *r.mutable_thread_key() = parent->thread_key();
  r.set_instructions(x.instructions());
  if (!(entry.provider() == v1::REASONING_PROVIDER_CODEX && entry.model() == "default")) {
    r.set_model(entry.model());
  }
  r.set_effort(entry.has_reasoning_effort() ? entry.reasoning_effort()
                                            : v1::REASONING_EFFORT_UNSPECIFIED);
  r.set_prompt(std::string(prompt));
  r.set_fresh_prompt(x.has_fresh_prompt() ? x.fresh_prompt() : std::string(prompt));
  *r.mutable_attachments() = x.attachments();
  for (const auto& tool : x.dynamic_tools()) {
    QUORVEL_ASSIGN_OR_RETURN(std::string json, FullCodexStructuredJSON(&tool));
    r.add_source_dynamic_tools(std::move(json));
  }
  if (x.has_output_schema()) {
    QUORVEL_ASSIGN_OR_RETURN(std::string json, FullCodexStructuredJSON(&x.output_schema()));
    r.set_source_output_schema(std::move(json));
  }
  r.set_capture_raw_response_items(x.capture_raw_response_items());
  r.set_disable_native_tools(x.disable_native_tools());
  r.set_ephemeral(false);
  *r.mutable_trace_context() = parent->trace_context();
  r.set_timeout_ms(timeout_ms);
  r.set_source_request_values(true);
  r.set_source_tool_values(true);
  QUORVEL_ASSIGN_OR_RETURN(std::string json, LegacyRunRequestJSON(&r));
  return ControlChainAttemptWithJSON{std::move(r), std::move(json)};
}

}  // namespace quorvel::domain
