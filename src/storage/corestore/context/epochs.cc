#include "storage/corestore/context/epochs.h"

#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"

namespace quorvel::corestore {

base::Result<std::optional<ContextEpoch>> currentContextOn(Session& session,
                                                           const ThreadContext& key) {
  static const std::string kSQL =
      conversationSQL("reserve_context_epoch", "SELECT epoch,worker_id");
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kSQL, {key.Account, key.Chat, key.Agent, key.DelegationTarget},
                    Limits{1, 8, 65536}));
  if (rows.empty()) return std::optional<ContextEpoch>();
  const Row& row = rows.front();
  auto text = [&](size_t i) { return std::get_if<std::string>(&row[i]); };
  auto optional_text = [&](size_t i, std::optional<std::string>* out) {
    if (sqlcipher::IsNull(row[i])) return true;
    if (text(i) == nullptr) return false;
    *out = *text(i);
    return true;
  };
  ContextEpoch epoch;
  epoch.Key = key;
  const int64_t* number = std::get_if<int64_t>(&row[0]);
  if (number == nullptr || *number < 0 || text(1) == nullptr || text(4) == nullptr ||
      text(5) == nullptr || text(6) == nullptr || text(7) == nullptr ||
      !optional_text(2, &epoch.CodexThreadID) ||
      !optional_text(3, &epoch.ProjectedThroughTransportID)) {
    return ErrData;
  }
  epoch.Epoch = static_cast<uint64_t>(*number);
  epoch.WorkerID = *text(1);
  epoch.PromptFingerprint = *text(4);
  epoch.State = *text(5);
  epoch.CreatedAt = *text(6);
  epoch.UpdatedAt = *text(7);
  return std::optional<ContextEpoch>(std::move(epoch));
}

}  // namespace quorvel::corestore
