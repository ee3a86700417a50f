#include "control/runner/http_provider.h"

#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "control/conversation/presentation.h"
#include "control/provider/failure.h"
#include "control/runner/errors.h"
#include "runner/domain/canonical.h"
#include "runner/domain/failure.h"

namespace quorvel::runner {

using base::Error;
using base::Result;

bool externalRequest(const v1::LegacyRunRequest& request) {
  const std::string& account = request.thread_key().account_id();
  return !account.empty() && account != "local";
}

Result<std::vector<std::string>> localOpenAIRequest(const v1::LegacyRunRequest& request,
                                                    const DirectVisualImages& images) {
  if (!request.has_model() || request.model().empty() || request.has_codex_thread_id() ||
      request.capture_raw_response_items()) {
    return Error(ErrBinding);
  }
  std::string_view schema = request.has_source_output_schema()
                                ? std::string_view(request.source_output_schema())
                                : std::string_view();
  if (!conversation::SchemaReactions(schema, externalRequest(request)).ok()) {
    return Error(ErrBinding);
  }
  if (!base::json::ValidUTF8(request.instructions()) || !base::json::ValidUTF8(request.prompt())) {
    return Error(ErrBinding);
  }
  base::json::Writer system;
  system.BeginObject().Key("role").String("system");
  system.Key("content").String(request.instructions()).EndObject();

  base::json::Writer user;
  user.BeginObject().Key("role").String("user").Key("content");
  if (request.attachments().empty()) {
    user.String(request.prompt());
  } else {
    if (!images) return Error(ErrBinding);
    QUORVEL_ASSIGN_OR_RETURN(std::vector<directVisualImage> read, images(request.attachments()));
    user.BeginArray();
    user.BeginObject().Key("type").String("text").Key("text").String(request.prompt()).EndObject();
    for (const directVisualImage& image : read) {
      user.BeginObject().Key("type").String("image_url").Key("image_url").BeginObject();
      user.Key("url").String("data:" + image.MIMEType + ";base64," + image.Data);
      user.EndObject().EndObject();
    }
    user.EndArray();
  }
  user.EndObject();
  return std::vector<std::string>{system.Take(), user.Take()};
}

namespace {

struct KindRow {
  std::string_view kind;
  v1::FailureCode code;
  v1::ProviderFailureKind provider_kind;
};

constexpr KindRow kKinds[] = {
    {"unavailable", v1::FAILURE_CODE_PROVIDER_UNAVAILABLE, v1::PROVIDER_FAILURE_KIND_UNAVAILABLE},
    {"rate_limited", v1::FAILURE_CODE_PROVIDER_UNAVAILABLE,
     v1::PROVIDER_FAILURE_KIND_RATE_LIMITED},
    {"authentication", v1::FAILURE_CODE_AUTHENTICATION_REQUIRED,
     v1::PROVIDER_FAILURE_KIND_AUTHENTICATION},
    {"incompatible", v1::FAILURE_CODE_PROVIDER_REJECTED, v1::PROVIDER_FAILURE_KIND_INCOMPATIBLE},
    {"refused", v1::FAILURE_CODE_PROVIDER_REJECTED, v1::PROVIDER_FAILURE_KIND_REFUSED},
    {"quota_exhausted", v1::FAILURE_CODE_PROVIDER_REJECTED,
     v1::PROVIDER_FAILURE_KIND_QUOTA_EXHAUSTED},
    {"budget_exhausted", v1::FAILURE_CODE_PROVIDER_REJECTED,
     v1::PROVIDER_FAILURE_KIND_BUDGET_EXHAUSTED},
    {"invalid_request", v1::FAILURE_CODE_INPUT_INVALID, v1::PROVIDER_FAILURE_KIND_INVALID_REQUEST},
    {"cancelled", v1::FAILURE_CODE_CANCELLED, v1::PROVIDER_FAILURE_KIND_CANCELLED},
    {"unknown", v1::FAILURE_CODE_UNKNOWN, v1::PROVIDER_FAILURE_KIND_UNKNOWN},
};

v1::ProviderFailureScope ScopeOf(std::string_view scope) {
  if (scope == provider::kScopeModel) return v1::PROVIDER_FAILURE_SCOPE_MODEL;
  if (scope == provider::kScopeAccount) return v1::PROVIDER_FAILURE_SCOPE_ACCOUNT;
  if (scope == provider::kScopeAdapter) return v1::PROVIDER_FAILURE_SCOPE_ADAPTER;
  return v1::PROVIDER_FAILURE_SCOPE_UNKNOWN;
}

}  // namespace

v1::FullRunFailure httpProviderRunFailure(const Error& err, base::Time now) {
  std::string_view kind = provider::kKindUnknown;
  std::string_view scope = provider::kScopeUnknown;
  if (const provider::Failure* f = provider::FailureOf(err)) {
    kind = f->Kind;
    scope = f->Scope;
  }
  const provider::OpenRouterFailure* router = provider::OpenRouterFailureOf(err);
  bool invalid = router != nullptr && router->InvalidResponse;
  if (invalid) {
    kind = provider::kKindUnknown;
    scope = provider::kScopeUnknown;
  }
  const KindRow* row = &kKinds[std::size(kKinds) - 1];  // "unknown"
  for (const KindRow& r : kKinds) {
    if (r.kind == kind) row = &r;
  }
  v1::FailureCode code = invalid ? v1::FAILURE_CODE_PROVIDER_RESPONSE_INVALID : row->code;
  v1::FullRunFailure failure;
  failure.mutable_provider_failure()->set_kind(row->provider_kind);
  failure.mutable_provider_failure()->set_scope(ScopeOf(scope));
  failure.set_schema_version(1);
  failure.set_code(code);
  failure.set_phase(v1::FAILURE_PHASE_REASONING);
  failure.set_safe_reason(std::string(domain::FailureSafeReason(code)));
  failure.set_retry_disposition(v1::RUN_RETRY_DISPOSITION_RECONCILE_FIRST);
  failure.set_effect_status(v1::RUN_EFFECT_STATUS_UNKNOWN);
  failure.set_recorded_at(domain::FormatTimestamp(now));
  return failure;
}

}  // namespace quorvel::runner
