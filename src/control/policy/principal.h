// On whose behalf an operation acts, as stored with the operation ("principal_json") and
// decoded anew at every later check. Principals are plain values: copying one gives an
// independent copy (its delegation list and optional texts included).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::policy {

// The nine origins; "unknown" is what a missing "origin" member reads as.
inline constexpr std::string_view kOriginInteractive = "interactive";
inline constexpr std::string_view kOriginLocalInteractive = "local_interactive";
inline constexpr std::string_view kOriginBackground = "background";
inline constexpr std::string_view kOriginSchedule = "schedule";
inline constexpr std::string_view kOriginSentinel = "sentinel";
inline constexpr std::string_view kOriginAutomation = "automation";
inline constexpr std::string_view kOriginDelegation = "delegation";
inline constexpr std::string_view kOriginSystem = "system";
inline constexpr std::string_view kOriginUnknown = "unknown";
bool validOrigin(std::string_view origin);

struct Principal {
  // Set only for a principal derived from an automation principal; not part of the JSON.
  std::string automationID;
  std::optional<std::string> automationRoute;

  std::optional<std::string> TransportID;    // "transport_id"
  std::string AccountID;                     // "account_id"
  std::string Channel;                       // "channel": "telegram", "whatsapp" or "local"
  std::string ChatID;                        // "chat_id"
  std::string ChatKind;                      // "chat_kind": "direct" or "group" (others carried)
  std::string SenderID;                      // "sender_id"
  std::optional<std::string> OwnerID;        // "owner_id"
  std::string Role;                          // "role" at admission
  bool LocalSession = false;                 // "local_session"
  std::string Origin;                        // "origin"
  std::vector<std::string> DelegationChain;  // "delegation_chain"
  std::optional<std::string> OperationID;    // "operation_id", lower-case UUID

  // `InteractiveOrigin`: "interactive" or "local_interactive".
  bool InteractiveOrigin() const;
  // `OwnerDirectOrLocal`: a local session, or role "owner" in a "direct" chat.
  bool OwnerDirectOrLocal() const;
};

// `DecodePrincipal`: `ErrSnapshot` for every fault; members not named are ignored.
base::Result<Principal> DecodePrincipal(std::string_view json);
// `DecodeOperationPrincipal`: the "principal_json" of an accepted operation or task; on
// account "local" a missing or null "channel" reads as "local".
base::Result<Principal> DecodeOperationPrincipal(std::string_view account, std::string_view json);

// The principal object of work started by an automation: exactly ten members.
struct automationPrincipal {
  std::string Account;                  // "account_id"
  std::string Chat;                     // "chat_id"
  std::string ChatKind;                 // "chat_kind": "automation"
  std::string Sender;                   // "sender_id": "automation:" + ID
  std::string Role;                     // "role": "member"
  bool Local = false;                   // "local_session": false
  std::vector<std::string> Delegation;  // "delegation_chain": []
  std::string ID;                       // "automation_id"
  int64_t Revision = 0;                 // "config_revision"
  std::optional<std::string> Route;     // "delivery_route"
};

// `decodeAutomationPrincipal`: `ErrAuthority` for every fault.
base::Result<automationPrincipal> decodeAutomationPrincipal(std::string_view json);
// `automationFingerprint`: the authority fingerprint of an automation's work, 64 lower-case
// hexadecimal digits; `ErrAuthority` when the principal text cannot be made canonical.
base::Result<std::string> automationFingerprint(const automationPrincipal& principal,
                                                std::string_view agent,
                                                std::string_view principal_json);

}  // namespace quorvel::policy
