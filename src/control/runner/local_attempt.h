// The provider side of a local OpenAI-compatible attempt: the function that the direct
// attempt frame runs between journalling the attempt's start and recording its outcome.
// It runs the tool loop against the local client and turns everything that can go wrong
// with the provider into a run failure, so only a failure of the caller's own checks is
// left as an error. Thread-safe; each call keeps its state to itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/provider/local_openai.h"
#include "control/runner/direct_tools.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::runner {

// What a provider execution function gives back: exactly one of a result and a failure
// (an error is the function's own `Result` error). `RetryAfter` is the provider's
// retry-after seconds, never set by the local endpoint.
struct DirectExecution {
  std::optional<v1::TextResult> Result;
  std::optional<v1::FullRunFailure> Failure;
  std::optional<uint64_t> RetryAfter;
};

using DirectExecute = std::function<base::Result<DirectExecution>(const base::Context& ctx)>;

// One tool call of the attempt by wire name and arguments JSON: `directToolInvoke` with the
// attempt's lease, input, request, descriptors and gate.
using DirectNamedInvoke = std::function<base::Result<DirectToolAnswer>(
    const base::Context& ctx, std::string_view name, std::string_view arguments)>;

struct LocalOpenAIExecution {
  std::shared_ptr<const provider::LocalOpenAI> Client;  // none: the provider is unavailable
  v1::LegacyRunRequest Request;                         // the attempt's request
  std::string EntryModel;                               // the chain entry's model
  std::vector<std::string> Messages;                    // `localOpenAIRequest`'s two messages
  std::vector<std::string> Wire;                        // the request's wire tools
  DirectGate Gate;
  DirectNamedInvoke Invoke;
  std::function<base::Time()> Now;
};

// The execution function of a local endpoint attempt. Without a client the failure is
// "unavailable"/"adapter". Otherwise the tool loop runs with `Complete` of the client
// (the request's model, the messages, the current tools and the request's output schema);
// arguments that are not JSON reach the tool as "{}". The final text must parse as the
// turn's structured output under the request's schema and external flag; an answer that
// does not is the invalid-response failure, so nothing unpublishable is ever recorded. Any
// failure of the loop (the gate's included) is a run failure by its provider kind and
// scope, and "cancelled"/"unknown" once the caller's context was cancelled (not merely out
// of time); no retry-after seconds are passed on. The result: the final text as answer, the
// invoked tools, an empty telemetry and the served model and completion id as reported.
DirectExecute localOpenAIExecution(LocalOpenAIExecution execution);

}  // namespace quorvel::runner
