#include "runner/domain/failure.h"

#include "runner/domain/internal/objects.h"

namespace quorvel::domain {
namespace {

constexpr std::string_view kSafeReasons[13] = {
    "",
    "The reasoning connection lost progress events.",
    "The reasoning provider is temporarily unavailable.",
    "The reasoning provider rejected this request.",
    "The reasoning provider returned an invalid response format.",
    "The reasoning provider requires authentication.",
    "The request could not be prepared from its inputs.",
    "The request state could not be saved.",
    "The request no longer owns the current execution state.",
    "The reasoning runtime is unavailable.",
    "The reasoning time limit was reached.",
    "The request was cancelled.",
    "The request stopped without a confirmed cause.",
};

}  // namespace

std::string_view FailureSafeReason(v1::FailureCode code) {
  int c = static_cast<int>(code);
  return c >= 0 && c < 13 ? kSafeReasons[c] : std::string_view();
}

base::Result<std::string> FullRunFailureJSON(const v1::FullRunFailure* f) {
  QUORVEL_REQUIRE(f != nullptr && f->schema_version() == 1 && canonicalTime(f->recorded_at()));
  QUORVEL_REQUIRE(f->code() >= 1 && f->code() <= 12);
  QUORVEL_REQUIRE(f->safe_reason() == FailureSafeReason(f->code()));
  QUORVEL_REQUIRE(f->phase() >= 1 && f->phase() <= 6);
  QUORVEL_REQUIRE(f->retry_disposition() >= 1 && f->retry_disposition() <= 5);
  QUORVEL_REQUIRE(f->effect_status() >= 1 && f->effect_status() <= 3);
  QUORVEL_REQUIRE(f->retry_disposition() != v1::RUN_RETRY_DISPOSITION_AUTOMATIC ||
                  f->effect_status() == v1::RUN_EFFECT_STATUS_NONE);
  Object o;
  if (f->has_provider_failure()) {
    const auto& p = f->provider_failure();
    QUORVEL_REQUIRE(p.kind() >= 1 && p.kind() <= 10 && p.scope() >= 1 && p.scope() <= 4);
    Object pf;
    pf.Add("kind", Value::View(Text(p.kind()))).Add("scope", Value::View(Text(p.scope())));
    o.Add("provider_failure", Value::Obj(std::move(pf)));
  }
  o.Add("schema_version", Value::U32(1))
      .Add("code", Value::View(Text(f->code())))
      .Add("phase", Value::View(Text(f->phase())))
      .Add("safe_reason", Value::View(f->safe_reason()))
      .Add("retry_disposition", Value::View(Text(f->retry_disposition())))
      .Add("effect_status", Value::View(Text(f->effect_status())))
      .Add("recorded_at", Value::View(f->recorded_at()));
  return WriteValue(Value::Obj(std::move(o)));
}

}  // namespace quorvel::domain
