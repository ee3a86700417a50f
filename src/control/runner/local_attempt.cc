#include "control/runner/local_attempt.h"

#include <utility>

#include "base/context.h"
#include "control/conversation/presentation.h"
#include "control/provider/failure.h"
#include "control/runner/errors.h"
#include "control/runner/http_provider.h"
#include "runner/domain/provider_json.h"

namespace quorvel::runner {

namespace {

DirectExecution failed(const base::Context& ctx, const base::Error& err, base::Time now) {
  DirectExecution out;
  if (ctx.Err().Is(base::ErrCanceled)) {
    out.Failure = httpProviderRunFailure(
        provider::FailureError("cancelled", provider::kScopeUnknown), now);
  } else {
    out.Failure = httpProviderRunFailure(err, now);
  }
  return out;
}

}  // namespace

DirectExecute localOpenAIExecution(LocalOpenAIExecution execution) {
  auto shared = std::make_shared<const LocalOpenAIExecution>(std::move(execution));
  return [shared](const base::Context& ctx) -> base::Result<DirectExecution> {
    const LocalOpenAIExecution& e = *shared;
    auto now = [&] { return e.Now ? e.Now() : base::Time::FromWall(std::chrono::system_clock::now()); };
    if (e.Client == nullptr) {
      DirectExecution out;
      out.Failure = httpProviderRunFailure(
          provider::FailureError(provider::kKindUnavailable, provider::kScopeAdapter), now());
      return out;
    }
    std::optional<std::string> schema;
    if (e.Request.has_source_output_schema()) schema = e.Request.source_output_schema();
    DirectComplete complete = [&](const base::Context& call, const std::vector<std::string>& m,
                                  const std::vector<std::string>& wire) {
      return e.Client->Complete(call, e.Request.model(), m, wire, schema);
    };
    DirectInvoke invoke = [&](const base::Context& call,
                              const provider::ToolCall& tool) -> base::Result<DirectToolAnswer> {
      if (!e.Invoke) return base::Error(ErrBinding);
      std::string_view arguments = tool.Arguments;
      if (!domain::ParseNativeProviderJSON(arguments).ok()) arguments = "{}";
      return e.Invoke(call, tool.Name, arguments);
    };
    DirectGate gate = [&]() -> base::Status { return e.Gate ? e.Gate() : base::Status(); };

    auto loop = directLocalToolLoop(ctx, e.Messages, e.Wire, gate, complete, invoke);
    if (!loop.ok()) return failed(ctx, loop.error(), now());
    // An answer that cannot be published must not be recorded as the attempt's success.
    if (!conversation::ParseOutput(loop->Final.Text, schema.value_or(""), externalRequest(e.Request))
             .ok()) {
      return failed(ctx, provider::invalidRouterResponse(), now());
    }
    DirectExecution out;
    v1::TextResult& result = out.Result.emplace();
    result.set_run_id(e.Request.run_id());
    result.set_answer(loop->Final.Text);
    for (const std::string& name : loop->ToolsUsed) result.add_tools_used(name);
    result.mutable_telemetry();
    v1::ProviderSession* session = result.mutable_provider_session();
    session->set_provider(v1::REASONING_PROVIDER_LOCAL_OPENAI);
    session->set_requested_target("local_openai/" + e.EntryModel);
    if (loop->Final.ServedModel) session->set_served_model(*loop->Final.ServedModel);
    if (loop->Final.ID) session->set_turn_id(*loop->Final.ID);
    return out;
  };
}

}  // namespace quorvel::runner
