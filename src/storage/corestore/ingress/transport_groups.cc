#include "storage/corestore/ingress/transport_groups.h"

#include <algorithm>
#include <chrono>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr auto kQuietWindow = std::chrono::milliseconds(750);
constexpr auto kHardWindow = std::chrono::seconds(3);
constexpr char kLateDegradation[] = "late member arrived after group delivery";
constexpr char kHardDegradation[] =
    "media group reached its hard deadline; provider members may be missing";

Value OptionalCell(const std::optional<uint32_t>& v) {
  return v ? Value(static_cast<int64_t>(*v)) : Value();
}
Value OptionalCell(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
Value OptionalCell(const std::optional<base::Time>& v) { return v ? Value(stamp(*v)) : Value(); }

const std::string* TextCell(const Value& v) { return std::get_if<std::string>(&v); }
const int64_t* IntCell(const Value& v) { return std::get_if<int64_t>(&v); }

base::Result<base::Time> TimeCell(const Value& v) {
  const std::string* text = TextCell(v);
  if (text == nullptr) return ErrData;
  std::optional<base::Time> t = parseStoredTime(*text);
  if (!t) return ErrData;
  return *t;
}

base::Result<std::optional<base::Time>> OptionalTimeCell(const Value& v) {
  if (sqlcipher::IsNull(v)) return std::optional<base::Time>();
  QUORVEL_ASSIGN_OR_RETURN(base::Time t, TimeCell(v));
  return std::optional<base::Time>(t);
}

base::Result<std::optional<std::string>> OptionalTextCell(const Value& v) {
  if (sqlcipher::IsNull(v)) return std::optional<std::string>();
  const std::string* text = TextCell(v);
  if (text == nullptr) return ErrData;
  return std::optional<std::string>(*text);
}

bool ValidState(std::string_view s) {
  return s == "open" || s == "sealed" || s == "expired" || s == "delivered";
}

// Reads one buffer with its members; none when it does not exist. A stored row that breaks
// any rule (a payload altered after it was written included) is `ErrData`.
base::Result<std::optional<TransportGroup>> groupOn(Session& s, std::string_view id) {
  static const std::string kBuffer = conversationSQL("transport_group_on", "SELECT buffer_id");
  static const std::string kMembers = conversationSQL("transport_group_on", "SELECT member_ordinal");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           s.Query(kBuffer, {std::string(id)}, Limits{1, 20, 65536}));
  if (rows.empty()) return std::optional<TransportGroup>();
  const Row& r = rows[0];
  TransportGroup g;
  const std::string* texts[] = {TextCell(r[0]), TextCell(r[1]), TextCell(r[2]), TextCell(r[3]),
                                TextCell(r[4]), TextCell(r[7])};
  for (const std::string* t : texts) {
    if (t == nullptr) return ErrData;
  }
  g.ID = *texts[0];
  g.Provider = *texts[1];
  g.AccountID = *texts[2];
  g.ChatID = *texts[3];
  g.GroupID = *texts[4];
  g.State = *texts[5];
  if (!groupBufferIDShape(g.ID) || !ValidState(g.State)) return ErrData;
  if (!sqlcipher::IsNull(r[5])) {
    const int64_t* expected = IntCell(r[5]);
    if (expected == nullptr || *expected < 1 || *expected > kGroupMembersMax) return ErrData;
    g.ExpectedCount = static_cast<uint32_t>(*expected);
  }
  const int64_t* wait = IntCell(r[6]);
  const int64_t* revision = IntCell(r[8]);
  const int64_t* first = IntCell(r[9]);
  const int64_t* last = IntCell(r[10]);
  const int64_t* count = IntCell(r[11]);
  if (wait == nullptr || (*wait != 0 && *wait != 1) || revision == nullptr || *revision <= 0 ||
      first == nullptr || *first < 0 || last == nullptr || *last < *first || count == nullptr ||
      *count < 1 || *count > kGroupMembersMax) {
    return ErrData;
  }
  g.WaitExpected = *wait == 1;
  g.Revision = static_cast<uint64_t>(*revision);
  g.FirstCursor = *first;
  g.LastCursor = *last;
  QUORVEL_ASSIGN_OR_RETURN(g.OpenedAt, TimeCell(r[12]));
  QUORVEL_ASSIGN_OR_RETURN(g.LastMemberAt, TimeCell(r[13]));
  QUORVEL_ASSIGN_OR_RETURN(g.QuietAt, TimeCell(r[14]));
  QUORVEL_ASSIGN_OR_RETURN(g.HardAt, TimeCell(r[15]));
  QUORVEL_ASSIGN_OR_RETURN(g.SealedAt, OptionalTimeCell(r[16]));
  QUORVEL_ASSIGN_OR_RETURN(g.DeliveredAt, OptionalTimeCell(r[17]));
  QUORVEL_ASSIGN_OR_RETURN(g.Reason, OptionalTextCell(r[18]));
  QUORVEL_ASSIGN_OR_RETURN(g.Degradation, OptionalTextCell(r[19]));

  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> members,
                           s.Query(kMembers, {g.ID}, Limits{10, 7, 12 * 1024 * 1024}));
  if (static_cast<int64_t>(members.size()) != *count) return ErrData;
  for (const Row& m : members) {
    TransportGroupMember member;
    const int64_t* ordinal = IntCell(m[0]);
    if (ordinal == nullptr || *ordinal < 0 || *ordinal > 9) return ErrData;
    member.Ordinal = static_cast<uint32_t>(*ordinal);
    if (!sqlcipher::IsNull(m[1])) {
      const int64_t* index = IntCell(m[1]);
      if (index == nullptr || *index < 0 || *index > UINT32_MAX) return ErrData;
      member.Index = static_cast<uint32_t>(*index);
    }
    const std::string* id = TextCell(m[2]);
    const int64_t* cursor = IntCell(m[3]);
    const std::string* digest = TextCell(m[4]);
    const std::string* payload = TextCell(m[5]);
    if (id == nullptr || cursor == nullptr || *cursor < 0 || digest == nullptr ||
        payload == nullptr || !sourceJSONValid(*payload) ||
        groupPayloadDigest(*payload) != *digest) {
      return ErrData;
    }
    member.ID = *id;
    member.Cursor = *cursor;
    member.Digest = *digest;
    member.Payload = *payload;
    QUORVEL_ASSIGN_OR_RETURN(member.ObservedAt, TimeCell(m[6]));
    g.Members.push_back(std::move(member));
  }
  return std::optional<TransportGroup>(std::move(g));
}

base::Status groupUpdate(Session& s, const TransportGroup& g) {
  static const std::string kSQL = conversationSQL("transport_group_update", "UPDATE");
  return s
      .Exec(kSQL, {OptionalCell(g.ExpectedCount), static_cast<int64_t>(g.WaitExpected ? 1 : 0),
                   g.State, static_cast<int64_t>(g.Revision), g.LastCursor,
                   static_cast<int64_t>(g.Members.size()), stamp(g.LastMemberAt), stamp(g.QuietAt),
                   OptionalCell(g.SealedAt), OptionalCell(g.DeliveredAt), OptionalCell(g.Reason),
                   OptionalCell(g.Degradation), g.ID})
      .status();
}

void Seal(TransportGroup& g, std::string reason, base::Time now) {
  g.State = "sealed";
  g.SealedAt = now;
  g.Reason = std::move(reason);
}

void TimeMember(base::json::Writer& w, std::string_view key, const base::Time& t) {
  w.Key(key).String(notificationDate(t));
}

void OptionalCount(base::json::Writer& w, std::string_view key, const std::optional<uint32_t>& v) {
  w.Key(key);
  if (v) {
    w.Uint(*v);
  } else {
    w.Null();
  }
}

void WriteGroup(base::json::Writer& w, const TransportGroup& g) {
  // Members in byte order of their names, as the canonical form has them.
  w.BeginObject();
  w.Key("account_id").String(g.AccountID);
  w.Key("buffer_id").String(g.ID);
  w.Key("chat_id").String(g.ChatID);
  if (g.Degradation) w.Key("degradation_reason").String(*g.Degradation);
  if (g.DeliveredAt) TimeMember(w, "delivered_at", *g.DeliveredAt);
  OptionalCount(w, "expected_member_count", g.ExpectedCount);
  w.Key("first_provider_cursor").Int(g.FirstCursor);
  TimeMember(w, "hard_deadline_at", g.HardAt);
  w.Key("last_member_at").String(notificationDate(g.LastMemberAt));
  w.Key("last_provider_cursor").Int(g.LastCursor);
  w.Key("members").BeginArray();
  for (const TransportGroupMember& m : g.Members) {
    w.BeginObject();
    w.Key("member_ordinal").Uint(m.Ordinal);
    TimeMember(w, "observed_at", m.ObservedAt);
    w.Key("payload").Raw(m.Payload);
    w.Key("payload_digest").String(m.Digest);
    w.Key("provider_cursor").Int(m.Cursor);
    w.Key("provider_member_id").String(m.ID);
    OptionalCount(w, "provider_member_index", m.Index);
    w.EndObject();
  }
  w.EndArray();
  TimeMember(w, "opened_at", g.OpenedAt);
  w.Key("provider").String(g.Provider);
  w.Key("provider_group_id").String(g.GroupID);
  TimeMember(w, "quiet_deadline_at", g.QuietAt);
  if (g.Reason) w.Key("seal_reason").String(*g.Reason);
  if (g.SealedAt) TimeMember(w, "sealed_at", *g.SealedAt);
  w.Key("state").String(g.State);
  w.Key("state_revision").Uint(g.Revision);
  w.Key("wait_for_expected_member_count").Bool(g.WaitExpected);
  w.EndObject();
}

}  // namespace

std::string TransportGroup::JSON() const {
  base::json::Writer w;
  WriteGroup(w, *this);
  return w.Take();
}

std::string TransportGroupOutcome::JSON() const {
  base::json::Writer w;
  w.BeginObject().Key("buffer");
  WriteGroup(w, Buffer);
  w.Key("duplicate").Bool(Duplicate).Key("late_after_delivery").Bool(Late).EndObject();
  return w.Take();
}

std::string ReadyTransportGroups::JSON() const {
  base::json::Writer w;
  w.BeginObject().Key("groups").BeginArray();
  for (const TransportGroup& g : Groups) WriteGroup(w, g);
  w.EndArray();
  if (Next) w.Key("next_deadline_at").String(notificationDate(*Next));
  w.EndObject();
  return w.Take();
}

std::string groupBufferID(std::string_view provider, std::string_view account,
                          std::string_view chat, std::string_view group) {
  base::Sha256Hasher h;
  h.Update(std::string_view("kelm-transport-group-buffer-v1\0", 31));
  for (std::string_view text : {provider, account, chat, group}) {
    h.UpdateBigEndian64(text.size());
    h.Update(text);
  }
  const std::string hex = base::HexLower(h.Finish().data(), 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

bool groupBufferIDShape(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::string groupPayloadDigest(std::string_view payload) {
  base::Sha256Hasher h;
  h.Update(std::string_view("kelm-transport-group-member-payload-v1\0", 39));
  h.UpdateBigEndian64(payload.size());
  h.Update(payload);
  return base::HexLower(h.Finish());
}

bool groupText(const std::vector<std::string_view>& texts) {
  for (std::string_view t : texts) {
    if (base::TrimSpace(t).empty() || t.size() > kGroupTextMax || !base::json::ValidUTF8(t)) {
      return false;
    }
  }
  return true;
}

base::Result<TransportGroupOutcome> Store::AdmitTransportGroup(const base::Context& ctx,
                                                               const TransportGroupAdmission& a,
                                                               base::Time now) {
  static const std::string kOpen = conversationSQL("admit_transport_group", "INSERT INTO transport_group_buffers(");
  static const std::string kMember = conversationSQL("admit_transport_group", "INSERT INTO transport_group_buffer_members");
  if (!groupText({a.Provider, a.AccountID, a.ChatID, a.GroupID, a.MemberID}) || a.Cursor < 0 ||
      !validStoreTime(now) || !validStoreTime(now.Add(kHardWindow)) ||
      !validStoreTime(a.ObservedAt) ||
      (a.ExpectedCount && (*a.ExpectedCount == 0 || *a.ExpectedCount > kGroupMembersMax))) {
    return ErrData;
  }
  std::optional<std::string> payload = CanonicalStoredJSON(a.Payload);
  if (!payload || payload->size() > kGroupPayloadMax) return ErrData;
  const std::string digest = groupPayloadDigest(*payload);
  const std::string id = groupBufferID(a.Provider, a.AccountID, a.ChatID, a.GroupID);

  TransportGroupOutcome out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    out = TransportGroupOutcome();
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::TransportGroup> held, groupOn(s, id));
    if (held) {
      if (held->Provider != a.Provider || held->AccountID != a.AccountID ||
          held->ChatID != a.ChatID || held->GroupID != a.GroupID) {
        return ErrData;  // another group's buffer under the same id
      }
      auto same = std::find_if(held->Members.begin(), held->Members.end(),
                               [&](const TransportGroupMember& m) { return m.ID == a.MemberID; });
      if (same != held->Members.end()) {
        if (same->Cursor != a.Cursor || same->Digest != digest || same->Index != a.MemberIndex) {
          return ErrData;
        }
        out.Buffer = std::move(*held);
        out.Duplicate = true;
        out.Late = out.Buffer.State == "delivered";
        return base::Status();
      }
      if (held->Members.size() >= kGroupMembersMax ||
          (held->ExpectedCount && a.ExpectedCount && *held->ExpectedCount != *a.ExpectedCount)) {
        return ErrData;
      }
      out.Late = held->State == "delivered";
    } else {
      QUORVEL_RETURN_IF_ERROR(
          s.Exec(kOpen, {id, a.Provider, a.AccountID, a.ChatID, a.GroupID, a.Cursor, a.Cursor,
                         stamp(now), stamp(now), stamp(now.Add(kQuietWindow)),
                         stamp(now.Add(kHardWindow)), OptionalCell(a.ExpectedCount),
                         static_cast<int64_t>(a.WaitExpected ? 1 : 0)})
              .status());
    }
    const int64_t ordinal = held ? static_cast<int64_t>(held->Members.size()) : 0;
    QUORVEL_RETURN_IF_ERROR(
        s.Exec(kMember, {id, ordinal, OptionalCell(a.MemberIndex), a.Provider, a.AccountID,
                         a.ChatID, a.GroupID, a.MemberID, a.Cursor, digest, *payload,
                         stamp(a.ObservedAt)})
            .status());
    if (held) {
      corestore::TransportGroup& g = *held;
      g.Members.push_back(TransportGroupMember{});  // counted by groupUpdate
      g.Revision += 1;
      g.LastCursor = std::max(g.LastCursor, a.Cursor);
      g.LastMemberAt = now;
      g.QuietAt = std::min(now.Add(kQuietWindow), g.HardAt);
      if (!g.ExpectedCount) g.ExpectedCount = a.ExpectedCount;
      g.WaitExpected = g.WaitExpected || a.WaitExpected;
      if (g.State == "open") {
        if (g.Members.size() >= kGroupMembersMax) {
          Seal(g, "max_members", now);
        } else if (g.ExpectedCount && g.Members.size() >= *g.ExpectedCount) {
          Seal(g, "quiet", now);
        }
      }
      if (out.Late && !g.Degradation) g.Degradation = kLateDegradation;
      QUORVEL_RETURN_IF_ERROR(groupUpdate(s, g));
    } else if (a.ExpectedCount == 1u) {
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::TransportGroup> opened, groupOn(s, id));
      if (!opened) return ErrData;
      opened->Revision = 2;
      Seal(*opened, "quiet", now);
      QUORVEL_RETURN_IF_ERROR(groupUpdate(s, *opened));
    }
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::TransportGroup> after, groupOn(s, id));
    if (!after) return ErrData;
    out.Buffer = std::move(*after);
    return base::Status();
  }));
  return out;
}

base::Result<std::optional<corestore::TransportGroup>> Store::ObserveTransportGroup(
    const base::Context& ctx, const TransportGroupExpectation& e, base::Time now) {
  if (!groupText({e.Provider, e.AccountID, e.ChatID, e.GroupID}) || e.ExpectedCount == 0 ||
      e.ExpectedCount > kGroupMembersMax || !validStoreTime(now)) {
    return ErrData;
  }
  const std::string id = groupBufferID(e.Provider, e.AccountID, e.ChatID, e.GroupID);
  std::optional<corestore::TransportGroup> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, groupOn(s, id));
    if (!out || out->State != "open") return base::Status();
    if (out->ExpectedCount) {
      if (*out->ExpectedCount != e.ExpectedCount) return ErrData;
      return base::Status();
    }
    out->ExpectedCount = e.ExpectedCount;
    out->Revision += 1;
    if (out->Members.size() >= e.ExpectedCount) Seal(*out, "quiet", now);
    return groupUpdate(s, *out);
  }));
  return out;
}

base::Result<ReadyTransportGroups> Store::ReadyTransportGroups(const base::Context& ctx,
                                                               std::string_view provider,
                                                               std::string_view account,
                                                               base::Time now, int64_t limit) {
  static const std::string kDue = conversationSQL(
      "ready_transport_groups", "SELECT buffer_id FROM transport_group_buffers WHERE lifecycle_state='open'");
  static const std::string kHeld = conversationSQL(
      "ready_transport_groups", "SELECT buffer_id FROM transport_group_buffers WHERE lifecycle_state IN");
  static const std::string kNext = conversationSQL("ready_transport_groups", "SELECT MIN(");
  if (!groupText({provider, account}) || !validStoreTime(now)) return ErrData;
  limit = std::clamp<int64_t>(limit, 1, kGroupsPerReadyMax);
  const Value p = std::string(provider);
  const Value a = std::string(account);
  corestore::ReadyTransportGroups out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    out = corestore::ReadyTransportGroups();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> due,
                             s.Query(kDue, {p, a, stamp(now), limit}, Limits{100, 1, 65536}));
    for (const Row& row : due) {
      const std::string* id = TextCell(row[0]);
      if (id == nullptr) return ErrData;
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::TransportGroup> g, groupOn(s, *id));
      if (!g) return ErrData;
      if (g->HardAt > now) {
        Seal(*g, g->Members.size() >= kGroupMembersMax ? "max_members" : "quiet", now);
      } else {
        g->State = "expired";
        g->SealedAt = now;
        g->Reason = "hard_deadline";
        g->Degradation = kHardDegradation;
      }
      g->Revision += 1;
      QUORVEL_RETURN_IF_ERROR(groupUpdate(s, *g));
    }
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> held,
                             s.Query(kHeld, {p, a, limit}, Limits{100, 1, 65536}));
    for (const Row& row : held) {
      const std::string* id = TextCell(row[0]);
      if (id == nullptr) return ErrData;
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::TransportGroup> g, groupOn(s, *id));
      if (!g) return ErrData;
      out.Groups.push_back(std::move(*g));
    }
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> next, s.Query(kNext, {p, a}, Limits{1, 1, 65536}));
    if (next.empty() || sqlcipher::IsNull(next[0][0])) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(base::Time at, TimeCell(next[0][0]));
    out.Next = at;
    return base::Status();
  }));
  return out;
}

base::Result<TransportGroup> Store::DeliverTransportGroup(const base::Context& ctx,
                                                          std::string_view buffer,
                                                          uint64_t expected_revision,
                                                          base::Time now) {
  if (!groupBufferIDShape(buffer) || expected_revision >= (uint64_t{1} << 63) ||
      !validStoreTime(now)) {
    return ErrData;
  }
  corestore::TransportGroup out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::TransportGroup> g, groupOn(s, buffer));
    if (!g) return ErrData;
    out = std::move(*g);
    if (out.State == "delivered") return base::Status();
    if ((out.State != "sealed" && out.State != "expired") || out.Revision != expected_revision) {
      return ErrData;
    }
    out.State = "delivered";
    out.Revision += 1;
    out.DeliveredAt = now;
    return groupUpdate(s, out);
  }));
  return out;
}

base::Result<std::optional<corestore::TransportGroup>> Store::TransportGroup(const base::Context& ctx,
                                                                  std::string_view buffer) {
  if (!groupBufferIDShape(buffer)) return ErrData;
  std::optional<corestore::TransportGroup> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, groupOn(s, buffer));
    return base::Status();
  }));
  return out;
}

}  // namespace quorvel::corestore
