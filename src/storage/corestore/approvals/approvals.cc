#include "storage/corestore/approvals/approvals.h"

#include "storage/corestore/errors.h"
#include "storage/corestore/store.h"

namespace quorvel::corestore {

base::Result<std::optional<Approval>> Store::FindApproval(const base::Context& ctx,
                                                          std::string_view key, base::Time) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (key.empty()) return ErrData;
  return std::optional<Approval>();
}

}  // namespace quorvel::corestore
