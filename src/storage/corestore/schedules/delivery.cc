#include "storage/corestore/schedules/delivery.h"

#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

base::Status Store::SettleScheduleDelivery(const base::Context& ctx, std::string_view job_id,
                                           base::Time now) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (normalizedUUID(job_id) != job_id || !validStoreTime(now)) return ErrData;
  return base::Status();
}

base::Status Store::RecoverScheduleDeliveries(const base::Context& ctx, base::Time now) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!validStoreTime(now)) return ErrData;
  return base::Status();
}

}  // namespace quorvel::corestore
