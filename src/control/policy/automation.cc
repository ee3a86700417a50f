// Background task principals and the principals of work started by automations.
#include <charconv>

#include "base/json_writer.h"
#include "control/policy/configuration.h"
#include "control/policy/errors.h"
#include "control/policy/internal/members.h"
#include "control/policy/internal/snapshot.h"
#include "control/policy/principal.h"
#include "control/policy/store.h"
#include "control/policy/task.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::policy {

using internal::member;
using internal::Members;

namespace {

constexpr std::string_view kGroupServer = "@g.us";

// A JSON integer literal that fits 64 signed bits (no fraction, no exponent).
std::optional<int64_t> IntegerLiteral(std::string_view raw) {
  int64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
  return v;
}

bool NegativeInteger(std::string_view text) {
  auto v = IntegerLiteral(text);
  return v && *v < 0;
}

base::Result<automationPrincipal> DecodeAutomationMembers(std::string_view json) {
  QUORVEL_ASSIGN_OR_RETURN(Members m, internal::fields(json,
                                                       {{"account_id", true},
                                                        {"chat_id", true},
                                                        {"chat_kind", true},
                                                        {"sender_id", true},
                                                        {"role", true},
                                                        {"local_session", true},
                                                        {"delegation_chain", true},
                                                        {"automation_id", true},
                                                        {"config_revision", true},
                                                        {"delivery_route", true}},
                                                       true));
  automationPrincipal a;
  QUORVEL_ASSIGN_OR_RETURN(a.Account, internal::text(member(m, "account_id")));
  QUORVEL_ASSIGN_OR_RETURN(a.Chat, internal::text(member(m, "chat_id")));
  QUORVEL_ASSIGN_OR_RETURN(a.ChatKind, internal::text(member(m, "chat_kind")));
  QUORVEL_ASSIGN_OR_RETURN(a.Sender, internal::text(member(m, "sender_id")));
  QUORVEL_ASSIGN_OR_RETURN(a.Role, internal::text(member(m, "role")));
  QUORVEL_ASSIGN_OR_RETURN(a.Local, internal::boolean(member(m, "local_session")));
  QUORVEL_ASSIGN_OR_RETURN(a.Delegation, internal::textList(member(m, "delegation_chain")));
  QUORVEL_ASSIGN_OR_RETURN(a.ID, internal::text(member(m, "automation_id")));
  auto revision = IntegerLiteral(*member(m, "config_revision"));
  if (!revision) return ErrSnapshot;
  a.Revision = *revision;
  QUORVEL_ASSIGN_OR_RETURN(a.Route, internal::optional(member(m, "delivery_route")));
  if (a.ID.empty() || a.Revision < 0 || a.ChatKind != "automation" ||
      a.Sender != "automation:" + a.ID || a.Role != kRoleMember || a.Local ||
      !a.Delegation.empty() || *member(m, "delegation_chain") != "[]" ||
      *member(m, "local_session") != "false") {
    return ErrSnapshot;
  }
  return a;
}

}  // namespace

base::Result<automationPrincipal> decodeAutomationPrincipal(std::string_view json) {
  auto a = DecodeAutomationMembers(json);
  if (!a.ok()) return ErrAuthority;
  return a;
}

base::Result<std::string> automationFingerprint(const automationPrincipal& principal,
                                                std::string_view agent,
                                                std::string_view principal_json) {
  auto canonical = corestore::CanonicalStoredJSON(principal_json);
  if (!canonical) return ErrAuthority;
  base::json::Writer w;
  w.BeginObject()
      .Key("agent_id")
      .String(agent)
      .Key("automation_id")
      .String(principal.ID)
      .Key("automation_revision")
      .Int(principal.Revision)
      .Key("principal")
      .Raw(*canonical)
      .EndObject();
  auto text = corestore::CanonicalStoredJSON(w.str());
  if (!text) return corestore::ErrData;
  return corestore::textSHA(*text);
}

base::Result<Principal> Configuration::backgroundTaskPrincipal(const TaskRecord& task) const {
  if (!internal::admitted(task.PrincipalJSON)) return ErrAuthority;
  auto members = internal::object(&task.PrincipalJSON);
  if (!members.ok()) return ErrAuthority;
  if (members->find("automation_id") == members->end()) {
    return DecodeOperationPrincipal(task.OriginAccountID, task.PrincipalJSON);
  }
  QUORVEL_ASSIGN_OR_RETURN(automationPrincipal a, decodeAutomationPrincipal(task.PrincipalJSON));
  if (a.Account != task.OriginAccountID || a.Chat != task.OriginChatID ||
      a.Sender != task.RequesterID) {
    return ErrAuthority;
  }
  Principal p;
  p.Channel = "local";
  p.ChatKind = "direct";
  p.Role = std::string(kRoleMember);
  p.Origin = std::string(kOriginBackground);
  p.AccountID = a.Account;
  p.ChatID = a.Chat;
  p.SenderID = a.Sender;
  p.OperationID = task.OperationID;
  p.automationID = a.ID;
  p.automationRoute = a.Route;
  if (p.AccountID != kLocalAccount) {
    const Data::Account* configured = data_->FindAccount(p.AccountID);
    if (configured == nullptr || !configured->enabled) return ErrAuthority;
    p.Channel = configured->channel;
    bool whatsapp_group = p.Channel == "whatsapp" && p.ChatID.size() >= kGroupServer.size() &&
                          p.ChatID.compare(p.ChatID.size() - kGroupServer.size(),
                                           kGroupServer.size(), kGroupServer) == 0;
    bool telegram_group = p.Channel == "telegram" && NegativeInteger(p.ChatID);
    if (whatsapp_group || telegram_group) p.ChatKind = "group";
  }
  if (!CurrentBackgroundPrincipal(task.OriginAccountID, task.OriginChatID, task.AgentID, p)) {
    return ErrAuthority;
  }
  return p;
}

base::Result<Principal> Configuration::AutomationOperationPrincipal(
    const AcceptedOperation* operation) const {
  if (operation == nullptr || operation->Kind != "automation" || !operation->AgentID ||
      !operation->ConfigRevision) {
    return ErrAuthority;
  }
  QUORVEL_ASSIGN_OR_RETURN(automationPrincipal a,
                           decodeAutomationPrincipal(operation->PrincipalJSON));
  if (a.Revision != *operation->ConfigRevision) return ErrAuthority;
  auto fingerprint = automationFingerprint(a, *operation->AgentID, operation->PrincipalJSON);
  if (!fingerprint.ok() || *fingerprint != operation->AuthorityFingerprint) return ErrAuthority;
  TaskRecord task;
  task.OperationID = operation->ID;
  task.OriginAccountID = operation->AccountID;
  task.OriginChatID = operation->ChatID;
  task.AgentID = *operation->AgentID;
  task.RequesterID = a.Sender;
  task.PrincipalJSON = operation->PrincipalJSON;
  auto principal = backgroundTaskPrincipal(task);
  if (!principal.ok()) return ErrAuthority;
  return principal;
}

base::Result<Principal> BackgroundTaskPrincipal(std::string_view configuration_json,
                                                std::string_view digest, const TaskRecord& task) {
  QUORVEL_ASSIGN_OR_RETURN(Configuration configuration,
                           DecodeEffectiveConfiguration(configuration_json, digest));
  return configuration.backgroundTaskPrincipal(task);
}

}  // namespace quorvel::policy
