// A stored schedule as the policy and the scheduled tool view read it, and the authority
// fingerprint the store binds it with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace quorvel::policy {

struct ScheduleGrant {
  std::string ActorRole;  // the creator's role when the grant was made
  int64_t SchemaVersion = 0;
  std::optional<std::string> CreatorID;
  std::optional<std::string> CreatorAccountID;
  std::optional<std::string> CreatorChatID;
  std::optional<std::string> CreatorOwnerID;
  bool CreatorLocalSession = false;
  std::optional<std::string> DestinationAccountID;
  std::optional<std::string> DestinationChatID;
  std::optional<int64_t> ConfigRevision;
  std::optional<std::string> AuthorityFingerprint;
};

struct ScheduleAction {
  std::string AccountID;
  std::string ChatID;
  bool Deliver = false;  // the run's result is delivered to the chat
};

struct Schedule {
  std::string AgentID;
  ScheduleAction Action;
  ScheduleGrant Grant;
};

// `ScheduleAuthorityFingerprint`: the lower-case hexadecimal SHA-256 of the canonical JSON of
// {"schema_version":1,"creator":{...},"agent_id","destination":{...},"config_revision"};
// a grant without a creator id gives `corestore::ErrData`.
base::Result<std::string> ScheduleAuthorityFingerprint(std::string_view agent,
                                                       const ScheduleGrant& grant,
                                                       const ScheduleAction& action);

}  // namespace quorvel::policy
