#include "storage/corestore/sentinel/participation.h"

#include "storage/corestore/errors.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

base::Result<bool> Store::RetireLegacySentinelDelivery(const base::Context& ctx,
                                                       std::string_view job_id, base::Time) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (job_id.empty()) return ErrData;
  return false;
}

base::Result<bool> Store::SentinelParticipationOperationCurrent(const base::Context& ctx,
                                                                std::string_view operation_id,
                                                                base::Time) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> op,
                           AcceptedOperation(ctx, operation_id));
  if (!op) return true;
  auto members = rawObjectMembers(op->PrincipalJSON);
  if (!members) return ErrData;
  for (const auto& [name, raw] : *members) {
    if (name == "origin" && raw == "\"sentinel\"") return false;
  }
  return true;
}

}  // namespace quorvel::corestore
