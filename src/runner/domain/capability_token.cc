#include "runner/domain/capability_token.h"

#include "base/random.h"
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
  unsigned char b[16];
  QUORVEL_RETURN_IF_ERROR(base::RandomBytes(b, sizeof b));
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = internal::Hex(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  std::string nonce = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                      hex.substr(16, 4) + "-" + hex.substr(20);
  return capabilityWithNonce(start, worker_id, nonce);
}

base::Status ValidateCapability(const v1::StartRequest* start, std::string_view worker_id) {
  auto id = capabilityIdentity(start, worker_id);
  QUORVEL_REQUIRE(id.ok() && capability::Matches(start->authority().capability(), *id));
  return base::Status::Ok();
}

}  // namespace quorvel::domain
