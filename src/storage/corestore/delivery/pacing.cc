// The durable governor that paces the sends of one channel account: a minimum spacing and a
// count per window, separately for ordinary and for status deliveries, both held back by
// the account's cooldown and by the quarantine each start of the delivery runtime sets.
#include "base/json_reader.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr int64_t kMaxWindowCount = 4294967295;

// None for NULL, the time of an RFC 3339 text, `ErrData` for anything else.
base::Result<std::optional<base::Time>> governorTime(const Value& cell) {
  if (sqlcipher::IsNull(cell)) return std::optional<base::Time>();
  const std::string* text = std::get_if<std::string>(&cell);
  if (text == nullptr) return ErrData;
  std::optional<base::Time> t = parseStoredTime(*text);
  if (!t) return ErrData;
  return t;
}

// The latest of the present times, or none; the first `ErrData` of any cell.
base::Result<std::optional<base::Time>> latestGovernorTime(const std::vector<Value>& cells) {
  std::optional<base::Time> latest;
  for (const Value& cell : cells) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<base::Time> t, governorTime(cell));
    if (t && (!latest || *t > *latest)) latest = t;
  }
  return latest;
}

struct Pacing {
  std::chrono::nanoseconds spacing;
  std::chrono::nanoseconds window;
  uint32_t maximum;
};

base::Result<std::optional<base::Time>> ReserveOn(Session& s, const std::string& account,
                                                  bool status, const Pacing& p, base::Time now) {
  static const std::vector<std::string> kOrdinary = jobStatements("reserve_delivery_dispatch", 4);
  static const std::vector<std::string> kStatus =
      jobStatements("reserve_delivery_status_dispatch", 4);
  const std::string key = status ? account + "\x1f" + "status" : account;
  const std::string now_text = stamp(now);
  if (status) {
    QUORVEL_RETURN_IF_ERROR(s.Exec(kStatus[0], {account, key, now_text}).status());
  } else {
    QUORVEL_RETURN_IF_ERROR(s.Exec(kOrdinary[0], {account, now_text}).status());
  }
  const std::vector<std::string>& sql = status ? kStatus : kOrdinary;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> governor, s.Query(sql[1], {key}, Limits{1, 3, 4096}));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> limits, s.Query(sql[2], {account}, Limits{1, 2, 4096}));
  if (governor.size() != 1 || limits.size() != 1) return ErrData;
  const int64_t* count_cell = std::get_if<int64_t>(&governor[0][2]);
  if (count_cell == nullptr || *count_cell < 0 || *count_cell > kMaxWindowCount) return ErrData;
  int64_t count = *count_cell;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<base::Time> started, governorTime(governor[0][1]));
  if (!started) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<base::Time> not_before,
                           latestGovernorTime({governor[0][0], limits[0][0], limits[0][1]}));
  base::Time window_start = *started;
  // A window begins again once its length has passed; a clock that went back does not
  // restart it. A window that holds no send yet begins with its first send, not with the
  // first call that was held back, or the cooldown or quarantine it waited out would
  // shorten it and let one send too many through.
  if (count == 0 || window_start.Add(p.window) <= now) {
    count = 0;
    window_start = now;
  }
  if (count >= static_cast<int64_t>(p.maximum)) {
    base::Time window_end = window_start.Add(p.window);
    if (!not_before || window_end > *not_before) not_before = window_end;
  }
  if (not_before && now < *not_before) return not_before;
  base::Time next = now.Add(p.spacing);
  if (!validStoreTime(next)) return ErrData;
  QUORVEL_RETURN_IF_ERROR(
      s.Exec(sql[3], {stamp(next), stamp(window_start),
                      std::min<int64_t>(count + 1, kMaxWindowCount), now_text, now_text, key})
          .status());
  return std::optional<base::Time>();
}

}  // namespace

base::Status Store::BeginDeliveryDispatchEpoch(const base::Context& ctx, base::Time until,
                                               base::Time now) {
  if (!validStoreTime(until) || !validStoreTime(now)) return ErrData;
  const std::string now_text = stamp(now);
  const std::string until_text = stamp(until);
  return deliveryWrite(ctx, [&](Session& s) -> base::Status {
    return execStatements(
               s, "begin_delivery_dispatch_epoch",
               {{now_text, until_text}, {now_text, until_text}, {now_text, until_text}, {now_text}})
        .status();
  });
}

namespace {

base::Result<std::optional<base::Time>> reserveDeliveryDispatch(
    Store& store, const base::Context& ctx, std::string_view account, base::Time now,
    std::chrono::nanoseconds spacing, std::chrono::nanoseconds window, uint32_t maximum,
    bool status) {
  if (!base::json::ValidUTF8(account) || !validStoreTime(now) || maximum == 0) return ErrData;
  std::optional<base::Time> defer;
  const Pacing pacing{spacing, window, maximum};
  QUORVEL_RETURN_IF_ERROR(store.deliveryWrite(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(defer, ReserveOn(s, std::string(account), status, pacing, now));
    return base::Status();
  }));
  return defer;
}

}  // namespace

base::Result<std::optional<base::Time>> Store::ReserveDeliveryDispatch(
    const base::Context& ctx, std::string_view account, base::Time now,
    std::chrono::nanoseconds spacing, std::chrono::nanoseconds window, uint32_t maximum) {
  return reserveDeliveryDispatch(*this, ctx, account, now, spacing, window, maximum, false);
}

base::Result<std::optional<base::Time>> Store::ReserveDeliveryStatusDispatch(
    const base::Context& ctx, std::string_view account, base::Time now,
    std::chrono::nanoseconds spacing, std::chrono::nanoseconds window, uint32_t maximum) {
  return reserveDeliveryDispatch(*this, ctx, account, now, spacing, window, maximum, true);
}

base::Status Store::SetDeliveryCooldown(const base::Context& ctx, std::string_view account,
                                        base::Time until, base::Time now) {
  if (!base::json::ValidUTF8(account) || !validStoreTime(until) || !validStoreTime(now)) {
    return ErrData;
  }
  static const std::string kSQL = jobSQL("set_delivery_cooldown", "INSERT");
  return deliveryWrite(ctx, [&](Session& s) -> base::Status {
    return s.Exec(kSQL, {std::string(account), stamp(now), stamp(until)}).status();
  });
}

}  // namespace quorvel::corestore
