// The texts of the reasoning tables and their protocol values: providers (in the fixed order
// ruled-out providers are written), efforts, failure kinds and scopes. 0 and the empty text
// stand for anything outside a table. Pure; thread-safe.
#pragma once

#include <array>
#include <string_view>

namespace quorvel::corestore {

inline constexpr std::array<std::string_view, 4> kReasoningProviders = {"codex", "openrouter",
                                                                        "local_openai", "grok"};
inline constexpr std::array<std::string_view, 7> kReasoningEfforts = {
    "minimal", "low", "medium", "high", "xhigh", "max", "ultra"};
inline constexpr std::array<std::string_view, 10> kReasoningFailureKinds = {
    "unavailable",     "rate_limited", "quota_exhausted", "authentication",   "incompatible",
    "invalid_request", "refused",      "cancelled",       "budget_exhausted", "unknown"};
inline constexpr std::array<std::string_view, 4> kReasoningFailureScopes = {"model", "account",
                                                                            "adapter", "unknown"};

template <size_t N>
constexpr int reasoningValue(const std::array<std::string_view, N>& table, std::string_view text) {
  for (size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<int>(i) + 1;
  }
  return 0;
}
template <size_t N>
constexpr std::string_view reasoningText(const std::array<std::string_view, N>& table, int value) {
  return value >= 1 && value <= static_cast<int>(N) ? table[static_cast<size_t>(value) - 1]
                                                    : std::string_view();
}

constexpr int reasoningProviderValue(std::string_view t) {
  return reasoningValue(kReasoningProviders, t);
}
constexpr int reasoningEffortValue(std::string_view t) {
  return reasoningValue(kReasoningEfforts, t);
}
constexpr int reasoningFailureKindValue(std::string_view t) {
  return reasoningValue(kReasoningFailureKinds, t);
}
constexpr int reasoningFailureScopeValue(std::string_view t) {
  return reasoningValue(kReasoningFailureScopes, t);
}
constexpr std::string_view reasoningFailureKindText(int v) {
  return reasoningText(kReasoningFailureKinds, v);
}
constexpr std::string_view reasoningFailureScopeText(int v) {
  return reasoningText(kReasoningFailureScopes, v);
}
// The first five kinds: after one of them the chain may go on to its next entry.
constexpr bool retryableReasoningFailure(std::string_view kind) {
  const int v = reasoningFailureKindValue(kind);
  return v >= 1 && v <= 5;
}

}  // namespace quorvel::corestore
