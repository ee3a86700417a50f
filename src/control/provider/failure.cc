#include "control/provider/failure.h"

#include <utility>

namespace quorvel::provider {

namespace {

std::string FailureText(std::string_view kind, std::string_view scope) {
  std::string text = "reasoning provider failure: ";
  text.append(kind).append("/").append(scope);
  return text;
}

}  // namespace

base::Error FailureError(std::string_view kind, std::string_view scope) {
  return base::Error::Typed(Failure{std::string(kind), std::string(scope)},
                            FailureText(kind, scope));
}

const Failure* FailureOf(const base::Error& error) { return error.As<Failure>(); }

base::Error OpenRouterFailureError(OpenRouterFailure failure) {
  std::string text = failure.InvalidResponse
                         ? std::string("reasoning provider returned an invalid response format")
                         : FailureText(failure.Kind, failure.Scope);
  base::Error shared = FailureError(failure.Kind, failure.Scope);
  return base::Error::OpaqueTyped(std::move(failure), std::move(text), {std::move(shared)});
}

base::Error invalidRouterResponse() {
  return OpenRouterFailureError(OpenRouterFailure{
      std::string(kKindIncompatible), std::string(kScopeModel), std::nullopt, true});
}

const OpenRouterFailure* OpenRouterFailureOf(const base::Error& error) {
  return error.As<OpenRouterFailure>();
}

}  // namespace quorvel::provider
