#include "runner/domain/capability_token.h"

#include "base/uuid.h"
#include "runner/domain/internal/objects.h"

namespace quorvel::domain {

base::Result<capability::Identity> capabilityIdentity(const v1::StartRequest* start,
                                                      std::string_view worker_id) {
  QUORVEL_REQUIRE(start != nullptr && start->has_authority() && start->has_execution() &&
                  start->has_thread_key());
  QUORVEL_REQUIRE(nonblank(worker_id, 4096));
  const auto& t = start->thread_key();
  capability::Identity id;
  id.RunID = start->authority().run_id();
  id.Epoch = start->execution().context_epoch();
  id.Account = t.account_id();
  id.Chat = t.chat_id();
  id.Agent = t.agent_id();
  if (t.has_delegation_target()) id.DelegationTarget = t.delegation_target();
  id.Worker = std::string(worker_id);
  return id;
}

base::Result<std::string> capabilityWithNonce(const v1::StartRequest* start,
                                              std::string_view worker_id, std::string_view nonce) {
  QUORVEL_ASSIGN_OR_RETURN(capability::Identity id, capabilityIdentity(start, worker_id));
  QUORVEL_ASSIGN_OR_RETURN(std::string d, capability::Digest(nonce, id));
  std::string token = std::string(capability::kTag) + "." + std::string(nonce) + "." + d;
  QUORVEL_REQUIRE(capability::Matches(token, id));
  return token;
}

base::Result<std::string> NewCapability(const v1::StartRequest* start, std::string_view worker_id) {
  QUORVEL_ASSIGN_OR_RETURN(capability::Identity id, capabilityIdentity(start, worker_id));
  QUORVEL_REQUIRE(validUUID(id.RunID, true) && id.Epoch != 0);
  QUORVEL_ASSIGN_OR_RETURN(std::string nonce, base::RandomUUID());
  return capabilityWithNonce(start, worker_id, nonce);
}

base::Status ValidateCapability(const v1::StartRequest* start, std::string_view worker_id) {
  auto id = capabilityIdentity(start, worker_id);
  QUORVEL_REQUIRE(id.ok() && capability::Matches(start->authority().capability(), *id));
  return base::Status::Ok();
}

}  // namespace quorvel::domain
