// Albums and media groups: the transport buffers their members in the core store, tells the
// member count the provider announced, asks which groups are ready and confirms each group
// it delivered at the revision it was given.
#include <set>

#include "base/json_writer.h"
#include "control/operator/auth.h"
#include "control/operator/internal/json_body.h"
#include "control/operator/internal/request_body.h"
#include "control/operator/local_chat_decode.h"
#include "control/operator/transport_ingress.h"
#include "control/policy/configuration.h"
#include "storage/corestore/ingress/transport_groups.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;
using base::Status;
namespace ingress = corestore::ingress;

namespace {

constexpr auto kGroupBudget = std::chrono::seconds(10);
constexpr uint64_t kReadyDefault = 25;
constexpr char kRefused[] = R"({"error":"transport group update was not accepted"})";

bool Exactly(const Error& err, const base::Sentinel& sentinel) {
  return err.sentinel() == &sentinel && err.message() == sentinel.text();
}

bool Text(const TransportIngress::GroupMembers& m, std::string_view name, std::string* out) {
  auto it = m.find(name);
  if (it == m.end()) return false;
  auto v = ingress::text(it->second);
  if (!v.ok()) return false;
  *out = std::move(v).value();
  return true;
}

bool Unsigned(const TransportIngress::GroupMembers& m, std::string_view name, uint64_t* out) {
  auto it = m.find(name);
  if (it == m.end()) return false;
  auto v = ingress::unsigned64(it->second);
  if (!v.ok()) return false;
  *out = *v;
  return true;
}

// Absent or null: none.
bool Count(const TransportIngress::GroupMembers& m, std::string_view name,
           std::optional<uint32_t>* out) {
  auto it = m.find(name);
  if (it == m.end() || ingress::isNull(it->second)) return true;
  uint64_t v = 0;
  if (!Unsigned(m, name, &v) || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

void Answer(httpserver::ResponseWriter& w, const Status& status, int success,
            const std::string& value) {
  if (status.ok()) return credentialJSONText(w, success, value);
  if (Exactly(status.error(), ErrUnauthorized)) return credentialJSONText(w, 403, kRefused);
  if (Exactly(status.error(), ErrUnavailable)) return credentialJSONText(w, 503, kRefused);
  credentialJSONText(w, 409, kRefused);
}

// The members of a group member body.
const std::initializer_list<std::string_view> kMemberNames = {
    "provider", "account_id", "chat_id", "provider_group_id", "provider_member_id",
    "provider_member_index", "expected_member_count", "wait_for_expected_member_count",
    "provider_cursor", "observed_at", "payload"};
const std::initializer_list<std::string_view> kMemberNullable = {
    "provider_member_index", "expected_member_count", "payload"};
const std::initializer_list<std::string_view> kMemberRequired = {
    "provider", "account_id", "chat_id", "provider_group_id", "provider_member_id",
    "provider_cursor", "observed_at", "payload"};

}  // namespace

std::optional<TransportIngress::GroupMembers> checkedGroupMembers(
    std::string_view body, std::initializer_list<std::string_view> names,
    std::initializer_list<std::string_view> nullable,
    std::initializer_list<std::string_view> required) {
  // A valid object that names no known member twice; then every member is one of the
  // route's, null only where that is allowed, and the required ones are all there.
  auto all = corestore::rawObjectMembers(body);
  if (!all || !localObject(body, names).ok()) return std::nullopt;
  const std::set<std::string_view> known(names), nulls(nullable);
  TransportIngress::GroupMembers members;
  for (const auto& [name, raw] : *all) {
    if (!known.count(name) || (ingress::isNull(raw) && !nulls.count(name))) return std::nullopt;
    members.emplace(name, raw);
  }
  for (std::string_view name : required) {
    if (!members.count(name)) return std::nullopt;
  }
  return members;
}

std::optional<corestore::TransportGroupAdmission> DecodeGroupMember(std::string_view body) {
  auto m = checkedGroupMembers(body, kMemberNames, kMemberNullable, kMemberRequired);
  if (!m) return std::nullopt;
  corestore::TransportGroupAdmission a;
  bool ok = Text(*m, "provider", &a.Provider) && Text(*m, "account_id", &a.AccountID) &&
            Text(*m, "chat_id", &a.ChatID) && Text(*m, "provider_group_id", &a.GroupID) &&
            Text(*m, "provider_member_id", &a.MemberID) &&
            Count(*m, "provider_member_index", &a.MemberIndex) &&
            Count(*m, "expected_member_count", &a.ExpectedCount);
  if (ok) {
    auto cursor = ingress::signed64(m->at("provider_cursor"));
    auto observed = ingress::time(m->at("observed_at"));
    ok = cursor.ok() && observed.ok();
    if (ok) {
      a.Cursor = *cursor;
      a.ObservedAt = *observed;
    }
  }
  if (ok) {
    if (auto wait = m->find("wait_for_expected_member_count"); wait != m->end()) {
      auto flag = ingress::boolean(wait->second);
      ok = flag.ok();
      if (ok) a.WaitExpected = *flag;
    }
  }
  if (!ok) return std::nullopt;
  a.Payload = std::string(m->at("payload"));
  return a;
}

std::optional<TransportIngress::GroupMembers> TransportIngress::groupBody(
    const httpserver::Request& request, httpserver::ResponseWriter& w,
    std::initializer_list<std::string_view> names, std::initializer_list<std::string_view> nullable,
    std::initializer_list<std::string_view> required) const {
  if (!authorized(request)) {
    w.Write(401, "");
    return std::nullopt;
  }
  if (!config_.Check(request.context).ok()) {
    w.Write(503, "");
    return std::nullopt;
  }
  if (!JSONContentType(request)) {
    w.Write(415, "");
    return std::nullopt;
  }
  if (request.body.size() > kTransportBodyMax) {
    w.Write(413, "");
    return std::nullopt;
  }
  auto members = checkedGroupMembers(request.body, names, nullable, required);
  if (!members) w.Write(400, "");
  return members;
}

Status TransportIngress::groupAdmission(
    const base::Context& caller, std::string_view provider, std::string_view account,
    const std::function<Status(const base::Context&, base::Time)>& call) const {
  base::CancelScope ctx = base::WithTimeout(caller, kGroupBudget);
  return config_.Gate->Admit(ctx, [&](const base::Context& c, const configuration::Running& s) -> Status {
    if (!config_.Check(c).ok()) return ErrUnavailable;
    QUORVEL_ASSIGN_OR_RETURN(auto active, config_.Store->ActiveConfiguration(c));
    QUORVEL_RETURN_IF_ERROR(s.RequireSaved(active ? &*active : nullptr));
    QUORVEL_ASSIGN_OR_RETURN(policy::Configuration authority,
                             policy::decodeConfiguration(s.Revision().value_or(0), s.JSON(), s.Digest()));
    if ((provider != "telegram" && provider != "whatsapp") ||
        !authority.TransportAccountEnabled(account, provider)) {
      return ErrUnauthorized;
    }
    return call(c, Now());
  });
}

void TransportIngress::GroupMember(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  if (!groupBody(request, w, kMemberNames, kMemberNullable, kMemberRequired)) return;
  auto decoded = DecodeGroupMember(request.body);
  if (!decoded) return w.Write(400, "");
  const corestore::TransportGroupAdmission& a = *decoded;
  std::string value;
  Status s = groupAdmission(request.context, a.Provider, a.AccountID,
                            [&](const base::Context& c, base::Time now) -> Status {
                              QUORVEL_ASSIGN_OR_RETURN(auto outcome,
                                                       config_.Store->AdmitTransportGroup(c, a, now));
                              value = outcome.JSON();
                              return Status();
                            });
  Answer(w, s, 202, value);
}

void TransportIngress::GroupExpectation(httpserver::Request& request,
                                        httpserver::ResponseWriter& w) const {
  auto m = groupBody(
      request, w, {"provider", "account_id", "chat_id", "provider_group_id", "expected_member_count"},
      {}, {"provider", "account_id", "chat_id", "provider_group_id", "expected_member_count"});
  if (!m) return;
  corestore::TransportGroupExpectation e;
  uint64_t count = 0;
  if (!Text(*m, "provider", &e.Provider) || !Text(*m, "account_id", &e.AccountID) ||
      !Text(*m, "chat_id", &e.ChatID) || !Text(*m, "provider_group_id", &e.GroupID) ||
      !Unsigned(*m, "expected_member_count", &count) || count > UINT32_MAX) {
    return w.Write(400, "");
  }
  e.ExpectedCount = static_cast<uint32_t>(count);
  std::string value;
  Status s = groupAdmission(request.context, e.Provider, e.AccountID,
                            [&](const base::Context& c, base::Time now) -> Status {
                              QUORVEL_ASSIGN_OR_RETURN(auto group,
                                                       config_.Store->ObserveTransportGroup(c, e, now));
                              value = group ? group->JSON() : "null";
                              return Status();
                            });
  Answer(w, s, 202, value);
}

void TransportIngress::GroupsReady(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  auto m = groupBody(request, w, {"provider", "account_id", "limit"}, {},
                     {"provider", "account_id"});
  if (!m) return;
  std::string provider, account;
  uint64_t limit = kReadyDefault;
  if (!Text(*m, "provider", &provider) || !Text(*m, "account_id", &account) ||
      (m->count("limit") && !Unsigned(*m, "limit", &limit))) {
    return w.Write(400, "");
  }
  limit = std::min<uint64_t>(limit, corestore::kGroupsPerReadyMax);
  std::string value;
  Status s = groupAdmission(request.context, provider, account,
                            [&](const base::Context& c, base::Time now) -> Status {
                              QUORVEL_ASSIGN_OR_RETURN(
                                  auto ready, config_.Store->ReadyTransportGroups(
                                                  c, provider, account, now,
                                                  static_cast<int64_t>(limit)));
                              value = ready.JSON();
                              return Status();
                            });
  Answer(w, s, 200, value);
}

void TransportIngress::GroupDelivered(httpserver::Request& request,
                                      httpserver::ResponseWriter& w) const {
  auto m = groupBody(request, w, {"expected_state_revision"}, {}, {"expected_state_revision"});
  if (!m) return;
  uint64_t revision = 0;
  if (!Unsigned(*m, "expected_state_revision", &revision)) return w.Write(400, "");
  // The buffer names the account, not the body; a buffer that cannot be read is not found.
  const std::string& id = request.Param("buffer");
  auto held = config_.Store->TransportGroup(request.context, id);
  if (!held.ok() || !*held) return w.Write(404, "");
  std::string value;
  Status s = groupAdmission(request.context, (*held)->Provider, (*held)->AccountID,
                            [&](const base::Context& c, base::Time now) -> Status {
                              QUORVEL_ASSIGN_OR_RETURN(
                                  auto group, config_.Store->DeliverTransportGroup(c, id, revision, now));
                              value = group.JSON();
                              return Status();
                            });
  Answer(w, s, 200, value);
}

}  // namespace quorvel::operator_
