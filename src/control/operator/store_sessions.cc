#include "control/operator/store_sessions.h"

#include "storage/corestore/admin_sessions.h"

namespace quorvel::operator_ {

namespace {

class StoreSessionReader : public SessionReader {
 public:
  explicit StoreSessionReader(std::shared_ptr<corestore::Store> store) : store_(std::move(store)) {}
  base::Result<std::optional<OperatorSession>> AdminSessionByHash(
      const base::Context& ctx, std::string_view token_hash,
      std::chrono::system_clock::time_point now) override {
    if (!store_) return base::Error(ErrUnavailable);
    QUORVEL_ASSIGN_OR_RETURN(auto found, corestore::AdminSessionByHash(*store_, ctx, token_hash,
                                                                       base::Time::FromWall(now)));
    if (!found) return std::optional<OperatorSession>();
    return std::optional<OperatorSession>(
        OperatorSession{found->ID, found->CSRFToken, found->OwnerID});
  }

 private:
  std::shared_ptr<corestore::Store> store_;
};

}  // namespace

std::shared_ptr<SessionReader> StoreSessions(std::shared_ptr<corestore::Store> store) {
  return std::make_shared<StoreSessionReader>(std::move(store));
}

}  // namespace quorvel::operator_
