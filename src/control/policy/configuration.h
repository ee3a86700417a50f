// The authority snapshot of one configuration: owners and their chat identities, accounts,
// agents, sender roles, routes and automations, decoded from the canonical JSON of the whole
// configuration document together with that text's SHA-256.
//
// A `Configuration` never changes after decoding. Copies share the decoded tables, so a
// copy is cheap and any number of threads may read one snapshot at the same time. Every
// authority decision decodes the snapshot it needs anew; nothing here is cached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::corestore {
struct AcceptedOperation;
}  // namespace quorvel::corestore

namespace quorvel::policy {

using AcceptedOperation = corestore::AcceptedOperation;
struct Principal;
struct ScheduleGrant;
struct Schedule;
struct TaskRecord;

// The account id of the host's local chat (the console and the local chat surface).
inline constexpr std::string_view kLocalAccount = "local";

// The four sender roles; no other role text is admitted in a snapshot.
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleTrusted = "trusted";
inline constexpr std::string_view kRoleMember = "member";
inline constexpr std::string_view kRoleBlocked = "blocked";
// `validRole`.
bool validRole(std::string_view role);

class Configuration {
 public:
  // The decoded tables; defined inside the package only.
  struct Data;
  struct Route;

  // An empty snapshot (revision 0, nothing configured); every lookup finds nothing.
  Configuration();

  int64_t Revision() const;
  const std::string& Digest() const;
  const std::string& PrimaryOwnerID() const;
  const std::string& PrimaryAgentID() const;

  bool OwnerConfigured(std::string_view owner) const;
  // The account is configured, enabled or not.
  bool AccountConfigured(std::string_view account) const;
  bool AgentConfigured(std::string_view agent) const;
  // The first owner in owner order whose identities on `account` hold `sender` exactly.
  std::optional<std::string> OwnerForIdentity(std::string_view account,
                                              std::string_view sender) const;
  // Every owner identity on `account`, without repeats, in ascending bytewise order.
  std::vector<std::string> OwnerIdentities(std::string_view account) const;
  struct OwnerIdentity {
    std::string owner;
    std::string identity;
  };
  // The primary owner with its smallest identity on `account` when it has one there; else
  // the first owner in owner order with an identity there, with its smallest one.
  std::optional<OwnerIdentity> ApprovalOwner(std::string_view account) const;
  // One of the four role texts; "member" for a sender nothing names. An owner identity
  // outranks any configured role of the same sender.
  std::string SenderRole(std::string_view account, std::string_view sender) const;
  // On account "local" with role "owner": the sender when it is a configured owner id;
  // otherwise `OwnerForIdentity`.
  std::optional<std::string> OwnerForMessage(std::string_view account, std::string_view sender,
                                             std::string_view role) const;
  // The actor allowed to decide an approval poll in `chat` of `account`, given the stored
  // authority record of the approval; nullopt when nobody may.
  std::optional<std::string> PollDecisionActor(std::string_view account, std::string_view chat,
                                               std::string_view responder,
                                               std::string_view authority_json) const;
  // The channel of a configured, enabled account whose channel is "whatsapp" or "telegram".
  std::optional<std::string> AccountChannel(std::string_view account) const;
  bool WhatsAppAccountEnabled(std::string_view account) const;
  bool TransportAccountEnabled(std::string_view account, std::string_view channel) const;

  // ---- current authority of stored principals (principal.cc) ----

  // An interactive or local principal is still routed to `agent` in `chat` of `account`
  // with the same role and owner.
  bool CurrentInteractivePrincipal(std::string_view account, std::string_view chat,
                                   std::string_view agent, const Principal& principal) const;
  // A background principal (routed, or derived from an automation) is still current.
  bool CurrentBackgroundPrincipal(std::string_view account, std::string_view chat,
                                  std::string_view agent, const Principal& principal) const;
  // The principal's owner id when it is an owner who may act as the custodian of `agent`.
  std::optional<std::string> CustodianOwner(std::string_view agent,
                                            const Principal& principal) const;
  // The creator of a schedule grant would still be allowed to create it.
  bool CurrentScheduleCreator(const ScheduleGrant& grant) const;
  // A stored schedule's grant, recipient and authority fingerprint still hold.
  bool CurrentSchedule(const Schedule& schedule) const;
  // The principal may have work delivered to `chat` of `account`.
  bool ScheduleRecipientAllowed(const Principal& principal, std::string_view account,
                                std::string_view chat) const;

  // ---- background and automation principals (automation.cc) ----

  // The principal a background task acts for: its request principal, or the background
  // principal derived from its automation principal while the automation stands.
  // `ErrAuthority`, or `ErrSnapshot` for an undecodable request principal.
  base::Result<Principal> backgroundTaskPrincipal(const TaskRecord& task) const;
  // The principal of an accepted "automation" operation; `ErrAuthority` on every refusal.
  base::Result<Principal> AutomationOperationPrincipal(const AcceptedOperation* operation) const;

 private:
  friend base::Result<Configuration> decodeConfiguration(int64_t revision, std::string_view json,
                                                         std::string_view digest);
  bool currentRoutedPrincipal(std::string_view account, std::string_view chat,
                              std::string_view agent, const Principal& principal,
                              bool background) const;
  bool currentAutomationPrincipal(std::string_view account, std::string_view chat,
                                  std::string_view agent, const Principal& principal) const;
  bool accountEnabled(std::string_view account) const;
  bool sameAccountVoter(std::string_view account, std::string_view expected,
                        std::string_view responder) const;

  std::shared_ptr<const Data> data_;
};

// `DecodeConfiguration`: the snapshot of a saved revision (revision greater than 0).
// `ErrSnapshot` for every fault.
base::Result<Configuration> DecodeConfiguration(int64_t revision, std::string_view json,
                                                std::string_view digest);
// `DecodeEffectiveConfiguration`: the snapshot of the running configuration (revision 0).
base::Result<Configuration> DecodeEffectiveConfiguration(std::string_view json,
                                                         std::string_view digest);
// `decodeConfiguration`: both of the above; a negative revision is refused.
base::Result<Configuration> decodeConfiguration(int64_t revision, std::string_view json,
                                                std::string_view digest);

}  // namespace quorvel::policy
