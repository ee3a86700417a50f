#include "storage/corestore/controls/continuation_guards.h"

#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

base::Status ensureContinuationActiveOn(Session& session, std::string_view account,
                                        std::string_view chat,
                                        const std::optional<std::string>& agent,
                                        std::string_view principal_json) {
  static const std::string kSQL = jobSQL("ensure_continuation_active_on", "SELECT EXISTS");
  auto principal = decodeApprovalObject(principal_json);
  if (!principal.ok()) return base::Status();
  for (const char* key :
       {"request_root_operation_id", "task_root_operation_id", "hil_root_operation_id"}) {
    auto it = principal->find(key);
    if (it == principal->end() || it->second.kind != StoredValue::Kind::kString) continue;
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        scalarRows(session, kSQL,
                   {it->second.text, std::string(account), std::string(chat), nullable(agent)}));
    if (rows.size() != 1) return ErrData;
    const int64_t* cancelled = std::get_if<int64_t>(&rows[0][0]);
    if (cancelled == nullptr) return ErrData;
    if (*cancelled != 0) return ErrData;
  }
  return base::Status();
}

}  // namespace quorvel::corestore
