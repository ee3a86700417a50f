#include "storage/corestore/deliveries.h"

#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

const base::Sentinel ErrAmbiguous("delivery outcome requires reconciliation");
const base::Sentinel ErrDigest("delivery item digest changed");
const base::Sentinel ErrReservation("delivery item is not reserved");

namespace {

constexpr Limits kItemRow{1, 3, 1048576};

Value Ordinal(uint32_t ordinal) { return Value(static_cast<int64_t>(ordinal)); }

}  // namespace

base::Result<std::optional<Delivery>> deliveryOn(Session& session, std::string_view job_id,
                                                 uint32_t ordinal) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query("SELECT state,provider_transport_id,last_error FROM job_delivery_items "
                    "WHERE job_id=? AND ordinal=?",
                    {std::string(job_id), Ordinal(ordinal)}, kItemRow));
  if (rows.empty()) return std::optional<Delivery>();
  const Row& r = rows.front();
  const std::string* state = std::get_if<std::string>(&r[0]);
  if (state == nullptr) return ErrData;
  Delivery item{*state, std::nullopt, std::nullopt};
  for (auto [index, field] :
       {std::pair<size_t, std::optional<std::string>*>{1, &item.ProviderID}, {2, &item.Error}}) {
    if (sqlcipher::IsNull(r[index])) continue;
    const std::string* t = std::get_if<std::string>(&r[index]);
    if (t == nullptr) return ErrData;
    *field = *t;
  }
  return std::optional<Delivery>(std::move(item));
}

base::Result<std::optional<Delivery>> Store::Delivery(const base::Context& ctx,
                                                      std::string_view job_id, uint32_t ordinal) {
  std::optional<corestore::Delivery> item;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(item, deliveryOn(s, job_id, ordinal));
    return base::Status();
  }));
  return item;
}

base::Result<bool> Store::BeginDelivery(const base::Context& ctx, std::string_view job_id,
                                        uint32_t ordinal, std::string_view digest, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  const std::string now_text = stamp(now);
  bool claimed = false;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    claimed = false;
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t inserted,
        s.Exec("INSERT OR IGNORE INTO job_delivery_items(job_id,ordinal,digest,state,updated_at) "
               "VALUES(?,?,?,'sending',?)",
               {std::string(job_id), Ordinal(ordinal), std::string(digest), now_text}));
    if (inserted == 1) {
      claimed = true;
      return base::Status();
    }
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query("SELECT digest,state FROM job_delivery_items WHERE job_id=? AND ordinal=?",
                {std::string(job_id), Ordinal(ordinal)}, Limits{1, 2, 1048576}));
    if (rows.size() != 1) return ErrData;
    const std::string* stored = std::get_if<std::string>(&rows[0][0]);
    if (stored == nullptr || *stored != digest) return ErrDigest;
    const std::string* state = std::get_if<std::string>(&rows[0][1]);
    if (state == nullptr) return ErrData;
    if (*state == "delivered") return base::Status();
    if (*state == "sending" || *state == "ambiguous") return ErrAmbiguous;
    if (*state != "retry_wait") return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t retried,
        s.Exec("UPDATE job_delivery_items SET state='sending',attempts=attempts+1,updated_at=?,"
               "last_error=NULL WHERE job_id=? AND ordinal=? AND state='retry_wait'",
               {now_text, std::string(job_id), Ordinal(ordinal)}));
    claimed = retried == 1;
    return base::Status();
  }));
  return claimed;
}

base::Status Store::CompleteDelivery(const base::Context& ctx, std::string_view job_id,
                                     uint32_t ordinal, std::string_view provider_id,
                                     base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t changed,
        s.Exec("UPDATE job_delivery_items SET state='delivered',provider_transport_id=?,"
               "updated_at=?,last_error=NULL WHERE job_id=? AND ordinal=? AND state='sending'",
               {std::string(provider_id), stamp(now), std::string(job_id), Ordinal(ordinal)}));
    return changed == 1 ? base::Status() : base::Status(ErrReservation);
  });
}

base::Status Store::MarkDelivery(const base::Context& ctx, std::string_view job_id,
                                 uint32_t ordinal, std::string_view state, std::string_view reason,
                                 base::Time now) {
  if (state != "ambiguous" && state != "retry_wait" && state != "failed") {
    return base::Error::Opaque("invalid Core stored value: delivery disposition", {ErrData});
  }
  if (!validStoreTime(now)) return ErrData;
  return update(ctx, [&](Session& s) -> base::Status {
    return s
        .Exec(
            "UPDATE job_delivery_items SET state=?,updated_at=?,last_error=? WHERE job_id=? "
            "AND ordinal=? AND state='sending'",
            {std::string(state), stamp(now), std::string(reason), std::string(job_id),
             Ordinal(ordinal)})
        .status();
  });
}

base::Status Store::Audit(const base::Context& ctx, const std::optional<std::string>& run_id,
                          std::string_view actor, std::string_view action, std::string_view object,
                          std::string_view details, base::Time now) {
  if (details.empty() || !sourceJSONValid(details) || !validStoreTime(now)) return ErrData;
  return update(ctx, [&](Session& s) -> base::Status {
    return s
        .Exec(
            "INSERT INTO audit_log(timestamp,run_id,actor,action,object,details_json) "
            "VALUES(?,?,?,?,?,?)",
            {stamp(now), nullable(run_id), std::string(actor), std::string(action),
             std::string(object), std::string(details)})
        .status();
  });
}

}  // namespace quorvel::corestore
