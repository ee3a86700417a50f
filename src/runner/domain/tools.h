// Contract rules of a full run's tool calls, tool results and prepared observations, and
// the full profile's structured JSON. Pure functions over protocol messages (absent
// messages are null pointers); thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

inline constexpr std::string_view kTagToolCall = "kelm-runner-tool-call-v1";
// Tags of the two untagged-frame digests (hashed with their NUL, without a length).
inline constexpr std::string_view kTagToolObservation = "quorvel-codex-tool-observation-v1";
inline constexpr std::string_view kTagToolObservationSource =
    "quorvel-codex-tool-observation-source-v1";

// The canonical JSON of a structured value under the full profile's limits (depth 127,
// 8,388,608 nodes, 8,388,608 bytes), accepted by the native provider reader.
base::Result<std::string> FullCodexStructuredJSON(const v1::StructuredValue* value);
// A structured value parsed from JSON text under the same limits.
base::Result<v1::StructuredValue> ParseFullCodexStructuredJSON(std::string_view bytes);

// The call's digest material: "cwd" always present (null when absent), no digest.
base::Result<std::string> FullCodexToolCallPreimage(const v1::ToolCall* call);
base::Result<std::string> FullCodexToolCallDigest(const v1::ToolCall* call);
// The call JSON ("cwd" only when present, ending with the carried digest), once the
// carried digest is the recomputed one and the call fits a source event frame.
base::Result<std::string> FullCodexToolCallJSON(const v1::ToolCall* call);
// The call belongs to the start (authority and agent) and is well formed.
base::Status ValidateFullCodexToolCallForStart(const v1::StartRequest* start,
                                               const v1::ToolCall* call);

// The canonical tool result object, at most 1,048,576 bytes, fitting a tool result frame.
base::Result<std::string> FullCodexToolResultPreimage(const v1::ToolResult* result);
base::Status ValidateFullCodexToolResultForCall(const v1::ToolCall* call,
                                                const v1::ToolResult* result);
// The plain SHA-256 of the source tag, its NUL and the tool result preimage.
base::Result<std::string> FullCodexSourceToolResultDigest(const v1::ToolResult* result);

// The binary observation preimage (text at most 16,777,216 bytes).
base::Result<std::string> FullCodexObservationPreimage(const v1::PreparedToolObservation* obs);
base::Status ValidateFullCodexObservation(const v1::ToolResult* result,
                                          const v1::PreparedToolObservation* obs);
// The observation of `result` showing `text` and `images` (PNG bytes, copied, in order).
base::Result<v1::PreparedToolObservation> MakeFullCodexObservation(
    const v1::ToolResult* result, std::string_view text, const std::vector<std::string>& images);

}  // namespace quorvel::domain
