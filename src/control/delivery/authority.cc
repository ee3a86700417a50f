// The check that a queued delivery still has current original authority, re-derived from
// the running configuration and the store before a job is prepared and again before every
// provider call; quiet hours; the principal of an operation as it holds now.
#include <array>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "control/configuration/types.h"
#include "control/delivery/internal/lane.h"
#include "control/delivery/internal/members.h"
#include "control/delivery/internal/zones.h"
#include "control/policy/identity.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::delivery {

using base::json::Value;

namespace {

constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

base::Error viewError() { return base::Error::Message("delivery configuration view"); }

base::Status readQuietHours(const Value& v, QuietPolicy* out) {
  if (!v.is_object()) return viewError();
  if (!members::Text(v, "timezone", &out->Timezone)) return viewError();
  if (const Value* windows = members::Get(v, "windows")) {
    if (!windows->is_array()) return viewError();
    for (const Value& w : windows->items) {
      if (!w.is_object()) return viewError();
      QuietWindow window;
      if (!members::Texts(w, "days", &window.Days) || !members::Text(w, "start", &window.Start) ||
          !members::Text(w, "end", &window.End) ||
          !members::Texts(w, "allowed_roles", &window.AllowedRoles)) {
        return viewError();
      }
      out->Windows.push_back(std::move(window));
    }
  }
  return base::Status();
}

base::Status readAgent(const Value& v, AgentView* out) {
  if (!v.is_object()) return viewError();
  const Value* interaction = members::Get(v, "interaction");
  if (interaction == nullptr) return base::Status();
  if (!interaction->is_object()) return viewError();
  if (const Value* quiet = members::Get(*interaction, "quiet_hours")) {
    QuietPolicy policy;
    QUORVEL_RETURN_IF_ERROR(readQuietHours(*quiet, &policy));
    out->QuietHours = std::move(policy);
  }
  if (const Value* roles = members::Get(*interaction, "custom_roles")) {
    if (!roles->is_object()) return viewError();
    for (const auto& [name, accounts] : roles->members) {
      if (accounts.is_null()) continue;
      if (!accounts.is_object()) return viewError();
      auto& by_account = out->CustomRoles[name];
      for (const auto& [account, identities] : accounts.members) {
        std::vector<std::string> list;
        Value holder = Value::Object({{"v", identities}});
        if (!members::Texts(holder, "v", &list)) return viewError();
        by_account[account] = std::move(list);
      }
    }
  }
  return base::Status();
}

// The custom roles of `agent` that list `sender` under `account`.
std::vector<std::string> customRoles(const View& view, const AgentView& agent,
                                     std::string_view account, std::string_view sender) {
  std::vector<std::string> out;
  auto acct = view.Accounts.find(account);
  const bool whatsapp = acct != view.Accounts.end() && acct->second.Channel == "whatsapp";
  std::optional<std::string> caller = policy::NormalizeWhatsAppCaller(sender);
  for (const auto& [name, by_account] : agent.CustomRoles) {
    auto it = by_account.find(std::string(account));
    if (it == by_account.end()) continue;
    for (const std::string& identity : it->second) {
      if (identity == sender || (caller && whatsapp && identity == *caller)) {
        out.push_back(name);
        break;
      }
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list) {
    if (s == item) return true;
  }
  return false;
}

}  // namespace

base::Result<View> decodeView(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed.ok() || !parsed->is_object()) return viewError();
  View view;
  if (const Value* accounts = members::Get(*parsed, "accounts")) {
    if (!accounts->is_object()) return viewError();
    for (const auto& [id, a] : accounts->members) {
      if (!a.is_object()) return viewError();
      AccountView account;
      if (!members::Bool(a, "enabled", &account.Enabled) ||
          !members::Text(a, "channel", &account.Channel)) {
        return viewError();
      }
      view.Accounts.insert_or_assign(id, std::move(account));
    }
  }
  if (const Value* agents = members::Get(*parsed, "agents")) {
    if (!agents->is_object()) return viewError();
    for (const auto& [id, a] : agents->members) {
      AgentView agent;
      QUORVEL_RETURN_IF_ERROR(readAgent(a, &agent));
      view.Agents.insert_or_assign(id, std::move(agent));
    }
  }
  if (const Value* routing = members::Get(*parsed, "routing")) {
    if (!routing->is_object()) return viewError();
    if (const Value* routes = members::Get(*routing, "routes")) {
      if (!routes->is_object()) return viewError();
      for (const auto& [id, r] : routes->members) {
        if (!r.is_object()) return viewError();
        RouteView route;
        if (!members::Text(r, "account", &route.Account) ||
            !members::Text(r, "conversation", &route.Conversation) ||
            !members::Text(r, "agent", &route.Agent)) {
          return viewError();
        }
        view.Routes.insert_or_assign(id, std::move(route));
      }
    }
  }
  return view;
}

std::optional<int> minute(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() != 5 || !digit(text[0]) || !digit(text[1]) || text[2] != ':' ||
      !digit(text[3]) || !digit(text[4])) {
    return std::nullopt;
  }
  int h = (text[0] - '0') * 10 + (text[1] - '0');
  int m = (text[3] - '0') * 10 + (text[4] - '0');
  if (h >= 24 || m >= 60) return std::nullopt;
  return h * 60 + m;
}

bool quietAllows(const View& view, std::string_view agent_id, base::Time instant,
                 const std::optional<std::string>& role, std::string_view identity_account,
                 std::string_view sender) {
  auto agent = view.Agents.find(agent_id);
  if (agent == view.Agents.end() || !agent->second.QuietHours) return true;
  const QuietPolicy& policy = *agent->second.QuietHours;
  // The policy fails closed.
  const internal::Zone* zone = internal::FindZone(policy.Timezone);
  if (zone == nullptr || policy.Windows.empty() || policy.Windows.size() > 32) return false;
  if (role && *role == "blocked") return false;
  const internal::LocalTime local = internal::LocalAt(*zone, instant.seconds);
  const std::string_view today = kDays[static_cast<size_t>(local.weekday)];
  const std::string_view yesterday = kDays[static_cast<size_t>((local.weekday + 6) % 7)];
  std::vector<std::string> custom;
  if (role) custom = customRoles(view, agent->second, identity_account, sender);
  for (const QuietWindow& w : policy.Windows) {
    std::optional<int> start = minute(w.Start);
    std::optional<int> end = minute(w.End);
    if (!start || !end || *start == *end || w.Days.empty() || contains(w.AllowedRoles, "blocked")) {
      return false;
    }
    bool active;
    if (*start < *end) {
      active = contains(w.Days, today) && *start <= local.minute && local.minute < *end;
    } else {
      active = (contains(w.Days, today) && local.minute >= *start) ||
               (contains(w.Days, yesterday) && local.minute < *end);
    }
    if (!active) continue;
    bool allowed = false;
    if (role) {
      allowed = contains(w.AllowedRoles, *role);
      for (const std::string& c : custom) allowed = allowed || contains(w.AllowedRoles, c);
    }
    if (!allowed) return false;
  }
  return true;
}

base::Result<bool> ReplyAllowed(std::string_view configuration_json, std::string_view agent,
                                std::string_view role, std::string_view account,
                                std::string_view sender, base::Time instant) {
  QUORVEL_ASSIGN_OR_RETURN(std::string typed, configuration::DecodeConfigurationType(
                                                  base::Context::Background(), configuration_json));
  auto view = decodeView(typed);
  if (!view.ok()) return base::Error::Opaque(std::string(ErrAuthority.text()), {ErrAuthority});
  std::optional<std::string> r;
  if (!role.empty()) r = std::string(role);
  return quietAllows(*view, agent, instant, r, account, sender);
}

// ---- principals ----

base::Result<policy::Principal> deliveryOperationPrincipal(const corestore::AcceptedOperation& op) {
  if (op.Kind != "schedule") return policy::DecodeOperationPrincipal(op.AccountID, op.PrincipalJSON);
  // Scheduler operations were stored before the principal carried a channel; this fills it
  // in without granting anything (the schedule checks still apply).
  std::optional<std::string> canonical = corestore::CanonicalStoredJSON(op.PrincipalJSON);
  if (!canonical) return ErrAuthority;
  auto parsed = base::json::Parse(*canonical);
  if (!parsed.ok() || !parsed->is_object()) return ErrAuthority;
  if (parsed->Find("channel") == nullptr) parsed->members.emplace_back("channel", Value::String("whatsapp"));
  return policy::DecodePrincipal(base::json::Encode(*parsed));
}

base::Result<policy::Principal> deliveryCurrentPrincipal(const base::Context& ctx,
                                                         corestore::Store& store,
                                                         const corestore::AcceptedOperation& op) {
  if (op.Kind != "automation" && op.Kind != "schedule") return deliveryOperationPrincipal(op);
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::Configuration> active,
                           store.ActiveConfiguration(ctx));
  if (!active) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(policy::Configuration policy,
                           policy::DecodeConfiguration(active->ID, active->JSON, active->SHA256));
  if (op.Kind == "automation") return policy.AutomationOperationPrincipal(&op);
  QUORVEL_ASSIGN_OR_RETURN(policy::Principal principal, deliveryOperationPrincipal(op));
  auto stored = base::json::Parse(op.PrincipalJSON);
  if (!stored.ok() || !stored->is_object()) return ErrAuthority;
  if (stored->Find("channel") == nullptr) {
    std::optional<std::string> channel = policy.AccountChannel(op.AccountID);
    if (!channel) return ErrAuthority;
    principal.Channel = *channel;
  }
  return principal;
}

bool controlReplySourceMatches(const Payload& payload, const Action& action) {
  if (!payload.ControlReplyOrigin) return false;
  const std::string& command = payload.ControlReplyOrigin->TransportID;
  if (payload.Source == command) return true;
  const std::string prefix = command + ":artifact:";
  if (!payload.Source.starts_with(prefix)) return false;
  std::string_view ordinal = std::string_view(payload.Source).substr(prefix.size());
  return ordinal.size() == 1 && ordinal[0] >= '0' && ordinal[0] <= '3' &&
         action.Kind == "send_file" && action.ArtifactDigest && !action.ArtifactDigest->empty();
}

// ---- the check ----

base::Status Lane::commandArtifactAllowed(const Payload& payload, const Action& action) {
  if (!payload.ControlReplyOrigin || payload.Source == payload.ControlReplyOrigin->TransportID) {
    return base::Status();
  }
  (void)action;
  // A file attached to a command reply must be proven against its retained command message
  // and the file on disk; this build keeps no command reply files, so none is sent.
  return ErrAuthority;
}

base::Status Lane::approvalAllowed(const base::Context& ctx, const policy::Configuration& policy,
                                   const Payload& payload, const Action& action) {
  if (!action.ApprovalID) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::Approval> approval,
                           cfg_.Store->FindApproval(ctx, *action.ApprovalID, now()));
  if (!approval) return NewSuperseded("approval_unavailable");
  if (approval->Status != "pending") return NewSuperseded("approval_no_longer_pending");
  if (!cfg_.VerifyApprovalPreview || !cfg_.VerifyApprovalPreview(ctx, *approval).ok()) {
    return NewSuperseded("approval_review_changed");
  }
  auto authority = base::json::Parse(approval->Scope.AuthorityJSON);
  if (!authority.ok() || !authority->is_object()) return ErrAuthority;
  if (approval->Scope.ToolPath == "Quorvel.manage.apply") return ErrUnsupported;
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Value* v = authority->Find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->text;
  };
  const std::string bound = action.Binding ? action.Binding->OwnerID : "";
  const std::string sender = text("sender_id").value_or("");
  std::optional<std::string> source_owner = policy.OwnerForIdentity(payload.AccountID, sender);
  std::optional<std::string> destination_owner =
      policy.OwnerForIdentity(payload.AccountID, payload.ChatID);
  const bool same_origin =
      text("account_id") == payload.AccountID && text("chat_id") == payload.ChatID;
  bool valid = false;
  if (text("approval_audience") == "requester") {
    if (std::optional<std::string> owner = text("owner_id")) {
      valid = same_origin && !sender.empty() && source_owner == owner &&
              (bound.empty() || bound == *owner);
    } else {
      valid = same_origin && !sender.empty() && (bound.empty() || bound == sender);
    }
  } else {
    valid = (destination_owner && (bound.empty() || bound == *destination_owner)) ||
            (same_origin && text("chat_kind") == "group" && source_owner &&
             (bound.empty() || bound == *source_owner));
  }
  if (!valid) return NewSuperseded("approval_audience_changed");
  return base::Status();
}

namespace {

// The relay check. Relays between agents are withheld by this build: the relay records and
// their verified copies are not kept yet, so a relayed delivery fails before any call.
base::Error relayWithheld() {
  return permanent(
      "Relay withheld before dispatch: source access, route, lifetime or verified bytes changed");
}

bool ambientParticipant(const policy::Principal& p, const Payload& payload) {
  return !p.OwnerID && !p.LocalSession && p.Role == "member" && p.SenderID == "quorvel:ambient" &&
         p.AccountID == payload.AccountID && p.ChatID == payload.ChatID &&
         p.DelegationChain.empty();
}

}  // namespace

base::Status Lane::sourceAuthority(const base::Context& ctx, const policy::Configuration& policy,
                                   const View&, const DurableJob&, const Payload& payload,
                                   const Action& action, const corestore::JobOrigin& origin,
                                   const std::optional<corestore::AcceptedOperation>& op) {
  if (action.Kind == "approval_prompt") return approvalAllowed(ctx, policy, payload, action);
  if (!op) return base::Status();
  if (op->CancellationRequested || op->State == "cancelled" || op->State == "cancelling" ||
      op->State == "superseded") {
    return NewSuperseded("operation_cancelled");
  }
  if (op->AgentID && origin.AgentID && *op->AgentID != *origin.AgentID) return ErrAuthority;
  if (payload.Source.starts_with("config-export:")) {
    // A configuration export is proven by its consumed approval, which this build does not
    // record; no export is delivered.
    return ErrAuthority;
  } else if (payload.HasRelay()) {
    return relayWithheld();
  } else if (op->AccountID != payload.AccountID || op->ChatID != payload.ChatID) {
    return ErrAuthority;
  }
  if (!op->AgentID) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(policy::Principal principal,
                           deliveryCurrentPrincipal(ctx, *cfg_.Store, *op));
  const std::string& origin_name = principal.Origin;
  if (origin_name == policy::kOriginBackground) {
    if (!policy.CurrentBackgroundPrincipal(op->AccountID, op->ChatID, *op->AgentID, principal)) {
      return NewSuperseded("authority_changed");
    }
  } else if (origin_name == policy::kOriginInteractive ||
             origin_name == policy::kOriginLocalInteractive) {
    if (!policy.CurrentInteractivePrincipal(op->AccountID, op->ChatID, *op->AgentID, principal)) {
      return NewSuperseded("authority_changed");
    }
  } else if (origin_name == policy::kOriginSentinel && op->Kind == "agent_turn") {
    if (!ambientParticipant(principal, payload)) return ErrAuthority;
    QUORVEL_ASSIGN_OR_RETURN(bool current,
                             cfg_.Store->SentinelParticipationOperationCurrent(ctx, op->ID, now()));
    if (!current) return NewSuperseded("sentinel_participation_changed");
  } else if (origin_name == policy::kOriginSchedule && op->Kind == "schedule") {
    // A schedule acts as the scheduler, never as its creator.
    if (principal.AccountID != payload.AccountID || principal.ChatID != payload.ChatID ||
        principal.ChatKind != "automation" || principal.SenderID != "scheduler" ||
        principal.LocalSession || !principal.DelegationChain.empty()) {
      return ErrAuthority;
    }
  } else {
    return ErrUnsupported;
  }
  return base::Status();
}

base::Status Lane::authority(const base::Context& ctx, const DurableJob& job,
                             const Payload& payload, const Action& action) {
  QUORVEL_RETURN_IF_ERROR(rt_.ValidateLease(ctx, job));
  std::optional<configuration::Running> running = cfg_.Runtime->Snapshot();
  if (!running) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(std::string typed,
                           configuration::DecodeConfigurationType(ctx, running->JSON()));
  auto decoded = decodeView(typed);
  if (!decoded.ok()) {
    return base::Error::Opaque(std::string(ErrAuthority.text()) + ": typed delivery configuration: " +
                                   decoded.error().message(),
                               {ErrAuthority});
  }
  const View& view = *decoded;
  auto account = view.Accounts.find(payload.AccountID);
  if (account == view.Accounts.end() || !account->second.Enabled ||
      (account->second.Channel != "whatsapp" && account->second.Channel != "telegram")) {
    return ErrUnsupported;
  }

  if (payload.IsCleanup()) {
    QUORVEL_ASSIGN_OR_RETURN(CleanupState state, cleanupState(ctx, job, payload, action));
    if (state.obsolete) return NewSuperseded("reaction cleanup no longer current");
    if (state.ready && action.Kind == "react" && action.Reaction.empty()) return base::Status();
    return ErrAuthority;
  }
  if (action.Kind == "react") {
    QUORVEL_ASSIGN_OR_RETURN(bool newer, cfg_.Store->NewerReactionExists(ctx, job.ID));
    if (newer) return NewSuperseded("a newer reaction was already dispatched");
  }
  QUORVEL_ASSIGN_OR_RETURN(corestore::JobOrigin origin, job.Origin());
  if ((origin.AccountID && *origin.AccountID != payload.AccountID) ||
      (origin.ChatID && *origin.ChatID != payload.ChatID)) {
    return ErrAuthority;
  }
  std::optional<corestore::AcceptedOperation> op;
  if (origin.OperationID) {
    QUORVEL_ASSIGN_OR_RETURN(op, cfg_.Store->AcceptedOperation(ctx, *origin.OperationID));
    if (!op) return ErrAuthority;
  }
  if (cfg_.DispatchBlocker) {
    QUORVEL_ASSIGN_OR_RETURN(std::string reason, cfg_.DispatchBlocker(ctx, job));
    if (!reason.empty()) return NewSuperseded(reason);
  }
  // Notification deliveries are proven current by the notification outbox, which this
  // build does not keep: a job that names a notification is not sent.
  if (payload.NotificationID || payload.NotificationClaim) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(policy::Configuration policy,
                           policy::DecodeEffectiveConfiguration(running->JSON(), running->Digest()));
  QUORVEL_RETURN_IF_ERROR(sourceAuthority(ctx, policy, view, job, payload, action, origin, op));

  // The identity whose role quiet hours weigh.
  std::string agent;
  std::optional<std::string> role;
  std::string identity_account;
  std::string sender;
  if (!op && payload.ControlReplyOrigin) {
    const corestore::ControlReplyOrigin& r = *payload.ControlReplyOrigin;
    const bool valid = job.Kind == "delivery" && !origin.OperationID && origin.AgentID &&
                       origin.AccountID && origin.ChatID && *origin.AgentID == r.AgentID &&
                       *origin.AccountID == r.AccountID && *origin.ChatID == r.ChatID &&
                       payload.AccountID == r.AccountID && payload.ChatID == r.ChatID &&
                       controlReplySourceMatches(payload, action) &&
                       r.Channel == account->second.Channel && !r.SenderID.empty() &&
                       (r.ChatKind == "direct" || r.ChatKind == "group");
    if (!valid) return ErrAuthority;
    QUORVEL_RETURN_IF_ERROR(commandArtifactAllowed(payload, action));
    agent = r.AgentID;
    identity_account = r.AccountID;
    sender = r.SenderID;
    role = policy.SenderRole(r.AccountID, r.SenderID);
  } else if (op && op->AgentID) {
    agent = *op->AgentID;
    auto stored = base::json::Parse(op->PrincipalJSON);
    if (!stored.ok() || !stored->is_object()) return ErrAuthority;
    const Value* origin_member = stored->Find("origin");
    const Value* chain = stored->Find("delegation_chain");
    if (origin_member != nullptr && origin_member->is_string() &&
        origin_member->text == "interactive" &&
        (chain == nullptr || !chain->is_array() || chain->items.empty())) {
      const Value* a = stored->Find("account_id");
      const Value* s = stored->Find("sender_id");
      identity_account = a != nullptr && a->is_string() ? a->text : "";
      sender = s != nullptr && s->is_string() ? s->text : "";
      role = policy.SenderRole(identity_account, sender);
    }
  }
  if (!agent.empty() && !quietAllows(view, agent, now(), role, identity_account, sender)) {
    return NewSuperseded("quiet_hours");
  }
  // The quiet hours of every agent routed to the destination chat apply to every output
  // into it; only the output's own agent weighs the sender's role.
  for (const auto& [id, route] : view.Routes) {
    if (route.Account != payload.AccountID ||
        !policy::BindingChatMatches(route.Conversation, payload.ChatID)) {
      continue;
    }
    std::optional<std::string> route_role = route.Agent == agent ? role : std::nullopt;
    if (!quietAllows(view, route.Agent, now(), route_role, identity_account, sender)) {
      return NewSuperseded("quiet_hours");
    }
  }
  if (payload.HasRelay()) return relayWithheld();
  return base::Status();
}

}  // namespace quorvel::delivery
