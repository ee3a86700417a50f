#include "control/policy/store.h"

#include <charconv>

#include "control/policy/internal/members.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::policy {

const base::Sentinel ErrJobOrigin("invalid job origin");

namespace {

std::optional<uint64_t> UnsignedLiteral(std::string_view raw) {
  uint64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<JobOrigin> decodeJobOrigin(std::string_view origin_json) {
  if (!corestore::sourceJSONValid(origin_json)) return ErrJobOrigin;
  internal::Members seen;
  bool ok =
      internal::ForEachMember(origin_json, [&](const std::string& name, std::string_view value) {
        return seen.emplace(name, std::string(value)).second;
      });
  if (!ok) return ErrJobOrigin;
  JobOrigin origin;
  auto text = [&](std::string_view name, bool uuid,
                  std::optional<std::string>* out) -> base::Status {
    const std::string* raw = internal::member(seen, name);
    auto v = internal::optional(raw);
    if (!v.ok()) return ErrJobOrigin;
    if (*v && uuid) {
      auto normalized = corestore::normalizedUUID(**v);
      if (!normalized) return ErrJobOrigin;
      *v = std::move(*normalized);
    }
    *out = std::move(*v);
    return base::Status();
  };
  auto number = [&](std::string_view name, std::optional<uint64_t>* out) -> base::Status {
    const std::string* raw = internal::member(seen, name);
    if (raw == nullptr || *raw == "null") return base::Status();
    auto v = UnsignedLiteral(*raw);
    if (!v) return ErrJobOrigin;
    *out = *v;
    return base::Status();
  };
  QUORVEL_RETURN_IF_ERROR(text("agent_id", false, &origin.AgentID));
  QUORVEL_RETURN_IF_ERROR(text("run_id", true, &origin.RunID));
  QUORVEL_RETURN_IF_ERROR(text("account_id", false, &origin.AccountID));
  QUORVEL_RETURN_IF_ERROR(text("chat_id", false, &origin.ChatID));
  QUORVEL_RETURN_IF_ERROR(text("operation_id", true, &origin.OperationID));
  if (const std::string* owns = internal::member(seen, "owns_operation")) {
    auto v = internal::boolean(owns);
    if (!v.ok()) return ErrJobOrigin;
    origin.OwnsOperation = *v;
  }
  QUORVEL_RETURN_IF_ERROR(number("lane_sequence", &origin.LaneSequence));
  QUORVEL_RETURN_IF_ERROR(number("generation", &origin.Generation));
  return origin;
}

bool sameInteractiveOperationBinding(const AcceptedOperation& left,
                                     const AcceptedOperation& right) {
  AcceptedOperation a = left;
  AcceptedOperation b = right;
  for (AcceptedOperation* o : {&a, &b}) {
    o->State.clear();
    o->UpdatedAt = base::Time();
    o->ResultJSON.reset();
    o->Error.reset();
    o->CancellationRequested = false;
  }
  return a == b;
}

}  // namespace quorvel::policy
