// The records both HTTP reasoning providers share: the typed failure of a provider call
// (its kind and scope), the OpenRouter failure that refines it, the completion a call
// returns and the tool calls in it. Plain values; immutable once made, safe to share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::provider {

// Kinds of a provider failure. The last four come only from OpenRouter.
inline constexpr std::string_view kKindIncompatible = "incompatible";
inline constexpr std::string_view kKindInvalidRequest = "invalid_request";
inline constexpr std::string_view kKindUnavailable = "unavailable";
inline constexpr std::string_view kKindAuthentication = "authentication";
inline constexpr std::string_view kKindBudgetExhausted = "budget_exhausted";
inline constexpr std::string_view kKindRateLimited = "rate_limited";
inline constexpr std::string_view kKindQuotaExhausted = "quota_exhausted";
inline constexpr std::string_view kKindRefused = "refused";
inline constexpr std::string_view kKindUnknown = "unknown";

// Scopes of a provider failure: what the caller should stop using.
inline constexpr std::string_view kScopeModel = "model";
inline constexpr std::string_view kScopeAccount = "account";
inline constexpr std::string_view kScopeAdapter = "adapter";
inline constexpr std::string_view kScopeUnknown = "unknown";

// The typed failure of a reasoning provider call. Callers branch on kind and scope only;
// the error carries no other text, so nothing of the request or the answer leaks into it.
struct Failure {
  std::string Kind;
  std::string Scope;
};

// An error carrying `Failure{kind, scope}`, whose text is "reasoning provider failure: "
// followed by kind, "/" and scope.
base::Error FailureError(std::string_view kind, std::string_view scope);

// The `Failure` an error carries (also through an OpenRouter failure), or null.
const Failure* FailureOf(const base::Error& error);

// An OpenRouter failure: the shared kind and scope, the seconds of a numeric "Retry-After"
// header of a refused response, and whether the answer broke the expected format.
struct OpenRouterFailure {
  std::string Kind;
  std::string Scope;
  std::optional<uint64_t> RetryAfterSeconds;
  bool InvalidResponse = false;
};

// An error carrying `failure` and, for callers that look only for the shared record, a
// `Failure` with the same kind and scope. Its text is "reasoning provider returned an
// invalid response format" when `InvalidResponse` is set, else the text of `FailureError`.
base::Error OpenRouterFailureError(OpenRouterFailure failure);

// The invalid-response failure: kind "incompatible", scope "model", `InvalidResponse` set.
base::Error invalidRouterResponse();

// The `OpenRouterFailure` an error carries, or null.
const OpenRouterFailure* OpenRouterFailureOf(const base::Error& error);

// One tool call of a completion. `Arguments` is the function arguments exactly as the
// server sent them, "{}" when it sent none; they are not parsed here.
struct ToolCall {
  std::string ID;  // empty when the server sent none
  std::string Name;
  std::string Arguments;
};

// The answer of one chat completion: the first choice's text and tool calls and a few
// facts about the serving model.
struct Completion {
  std::string Text;  // empty when the model sent none
  std::vector<ToolCall> Tools;
  std::optional<std::string> FinishReason;
  std::optional<std::string> ServedModel;
  std::optional<std::string> ID;
  // Total tokens reported by the server, only when consistent with its parts.
  std::optional<uint64_t> UsageTokens;
};

}  // namespace quorvel::provider
