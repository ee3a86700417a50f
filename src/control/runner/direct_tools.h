// What the direct providers share for tool calls: the tool declarations of a run request as
// descriptors, their function-calling form, the chat messages of a chat-completions
// conversation, and the tool loop of such a provider with its budget of eight tool cycles.
// Pure functions and a loop over caller-supplied steps; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/provider/failure.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::runner {

namespace v1 = experiment::runner::v1;

// One tool offered to a direct provider.
struct directToolDescriptor {
  std::string Name;         // the wire name the model calls; unique within a request
  std::string Description;  // empty when the declaration has none
  std::string InputSchema;  // a JSON object, compact
};

// The user message that withdraws the tools after eight tool cycles.
extern const std::string_view kDirectToolLimitText;
// The most tool cycles of one attempt; the call after them offers no tools.
inline constexpr int kDirectToolCycles = 8;

// The request's tool declarations (`dynamic_tools` or `source_dynamic_tools`, never both) in
// order. Each must be an object with a non-empty, unique string "name" and an object
// "inputSchema"; a "description" that is not a string is taken as empty. `ErrBinding` for
// a missing request, both kinds of declarations or a bad declaration; the contract's
// invalid-value error for a declaration that is not JSON.
base::Result<std::vector<directToolDescriptor>> directToolDescriptors(
    const v1::LegacyRunRequest* request);

// One {"type":"function","function":{"name","description","parameters"}} per descriptor.
std::vector<std::string> directWireTools(const std::vector<directToolDescriptor>& tools);
// {"role":role,"content":content}.
std::string directMessage(std::string_view role, std::string_view content);
// The assistant message carrying the completion's text and tool calls in the model's order.
std::string directAssistantTools(const provider::Completion& completion);
// The tool result message of call `id`: its content the compact JSON text of
// {"output":output,"success":success}. The contract's invalid-value error for an output that
// is not JSON.
base::Result<std::string> directToolMessage(std::string_view id, bool success,
                                            std::string_view output);

// The answer of one tool call: its success flag and its output JSON.
struct DirectToolAnswer {
  bool Success = false;
  std::string Output;
};

using DirectGate = std::function<base::Status()>;
using DirectComplete = std::function<base::Result<provider::Completion>(
    const base::Context& ctx, const std::vector<std::string>& messages,
    const std::vector<std::string>& wire)>;
using DirectInvoke = std::function<base::Result<DirectToolAnswer>(const base::Context& ctx,
                                                                  const provider::ToolCall& call)>;

// What the loop ends with: the final completion, the names of the invoked tools in call
// order (repeats kept) and the total usage, unknown once a completion lacked it or the sum
// passed the largest signed 64-bit value.
struct DirectLoopResult {
  provider::Completion Final;
  std::vector<std::string> ToolsUsed;
  std::optional<uint64_t> UsageTokens;
};

// `directLocalToolLoop`: model call, then each tool call and its result, cycle by cycle;
// after eight cycles the limit text is appended and the tools are withdrawn, and tool calls
// in that answer fail as an invalid response (`provider::invalidRouterResponse`). `gate`
// runs before and after every model and tool call. Every failure of the gate, the model
// call, the invocation, the output preparation or the tool message ends the loop unchanged.
base::Result<DirectLoopResult> directLocalToolLoop(const base::Context& ctx,
                                                   std::vector<std::string> messages,
                                                   std::vector<std::string> wire,
                                                   const DirectGate& gate,
                                                   const DirectComplete& complete,
                                                   const DirectInvoke& invoke);

}  // namespace quorvel::runner
