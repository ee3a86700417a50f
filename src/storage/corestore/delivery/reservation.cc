// Reservation of one delivery item before its provider call, and the record of how a failed
// call ended. The lease check and the effect intent share one write of the delivery class,
// so a worker that lost its lease cannot begin an intent; the item row is a second write,
// and the window between the two is covered by an executing intent refusing a second
// reservation.
#include "base/json_reader.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr int64_t kStatusIntentCap = 64;
constexpr int64_t kIntentCap = 16;
constexpr int64_t kContentCap = 4;
constexpr int64_t kApprovalPromptCap = 8;
constexpr int64_t kRequestBytesBudget = 65536;

using Reservation = std::pair<bool, std::optional<DeliveryEffect>>;

// An error of a reservation, carrying the effect (read back with `As<DeliveryEffect>()`)
// when the job belongs to an operation.
base::Error WithEffect(base::Error error, const std::optional<DeliveryEffect>& effect) {
  return effect ? error.Attach(*effect) : error;
}

bool Member(const StoredValue& object, std::string_view name, std::string_view text) {
  auto it = object.members.find(name);
  return it != object.members.end() && it->second.kind == StoredValue::Kind::kString &&
         it->second.text == text;
}

// The principal of the operation as an object (anything else reads as an empty one).
StoredValue Principal(const std::optional<AcceptedOperation>& op) {
  StoredValue principal;
  principal.kind = StoredValue::Kind::kObject;
  if (op) {
    if (auto members = principalObject(*op)) principal.members = std::move(*members);
  }
  return principal;
}

// 1 to 192 bytes of UTF-8 without a control character.
bool ValidSlot(std::string_view slot) {
  if (slot.empty() || slot.size() > 192 || !base::json::ValidUTF8(slot)) return false;
  for (size_t i = 0; i < slot.size(); ++i) {
    auto b = static_cast<uint8_t>(slot[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < slot.size()) {
      auto next = static_cast<uint8_t>(slot[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// A count or sum answered by one row: NULL reads as 0, a negative or non-integer value is
// `ErrData`.
base::Result<int64_t> Count(Session& session, const std::string& sql,
                            const std::vector<Value>& args) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(session, sql, args));
  if (rows.size() != 1) return ErrData;
  if (sqlcipher::IsNull(rows[0][0])) return int64_t{0};
  const int64_t* n = std::get_if<int64_t>(&rows[0][0]);
  if (n == nullptr || *n < 0) return ErrData;
  return *n;
}

// The per-operation budgets of a new intent. Ok when the intent may be begun.
base::Status CheckBudgetsOn(Session& session, const std::vector<std::string>& sql,
                            const DeliveryEffect& effect,
                            const std::optional<AcceptedOperation>& op) {
  auto members = rawObjectMembers(effect.RequestJSON);
  if (!members) return ErrData;
  std::string kind, klass;
  for (const auto& [name, raw] : *members) {
    base::Result<std::string> text = decodeText(raw);
    if (!text.ok()) continue;
    if (name == "kind") kind = *text;
    if (name == "kelm_delivery_class") klass = *text;
  }
  const bool group = op && Member(Principal(op), "chat_kind", "group");
  const bool status = klass == "status";
  const std::string& id = effect.OperationID;
  QUORVEL_ASSIGN_OR_RETURN(int64_t same_side, Count(session, sql[2], {id, int64_t{status}}));
  // Non-status intents in group chats have no count cap.
  if (status ? same_side >= kStatusIntentCap : (!group && same_side >= kIntentCap)) {
    return ErrReservation;
  }
  if (!group && oneOf(kind, {"send_text", "send_file", "create_poll"}) &&
      !oneOf(klass, {"progress", "approval", "interaction"})) {
    QUORVEL_ASSIGN_OR_RETURN(int64_t content, Count(session, sql[3], {id}));
    if (content >= kContentCap) return ErrReservation;
  }
  if (kind == "approval_prompt") {
    QUORVEL_ASSIGN_OR_RETURN(int64_t prompts, Count(session, sql[4], {id}));
    if (prompts >= kApprovalPromptCap) return ErrReservation;
  }
  if (!group) {
    QUORVEL_ASSIGN_OR_RETURN(int64_t bytes, Count(session, sql[5], {id}));
    if (bytes > kRequestBytesBudget ||
        static_cast<int64_t>(effect.RequestJSON.size()) > kRequestBytesBudget - bytes) {
      return ErrReservation;
    }
  }
  return base::Status();
}

}  // namespace

base::Result<DurableJob> deliveryLeaseOn(Session& session,
                                         const std::optional<DurableJob>& expected,
                                         base::Time now) {
  if (!expected || !expected->LeaseOwner || !expected->LeaseToken) return ErrReservation;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> stored, durableOn(session, expected->ID));
  if (!stored || stored->Queue != "delivery" ||
      !oneOf(stored->Kind, {"delivery", "reaction_cleanup", "outbound_text", "outbound_file"}) ||
      !stored->LeaseExpiresAt || !parseStoredTime(*stored->LeaseExpiresAt) ||
      !sameLease(*stored, *expected, now)) {
    return ErrReservation;
  }
  return std::move(*stored);
}

base::Result<bool> failureNoticeCurrentOn(Session& session, std::string_view operation_id) {
  const std::string op(operation_id);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> notice,
                           session.Query("SELECT payload_json FROM jobs WHERE idempotency_key=?",
                                         {"delivery:operation:" + op + ":request-failed-final"},
                                         Limits{1, 1, 16777216}));
  if (notice.empty()) return false;
  const std::string* payload = std::get_if<std::string>(&notice[0][0]);
  if (payload == nullptr) return ErrData;
  base::Result<MemberMap> members = sourceFields(*payload, {{"outcome_run_id", false}});
  if (!members.ok()) return ErrData;
  auto run = members->find("outcome_run_id");
  if (run == members->end() || run->second == "null") return false;
  base::Result<std::string> run_id = decodeText(run->second);
  if (!run_id.ok()) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t current,
      Count(session,
            "SELECT EXISTS(SELECT 1 FROM agent_runs AS r JOIN accepted_operations AS o ON "
            "o.id=r.operation_id WHERE r.id=?1 AND o.id=?2 AND r.state IN ('failed',"
            "'interrupted') AND r.failure_json IS NOT NULL AND o.result_json IS NULL AND "
            "o.cancellation_requested=0 AND o.state IN ('running','failed','interrupted') AND "
            "NOT EXISTS(SELECT 1 FROM jobs AS j WHERE j.id=o.job_id AND j.state='running' AND "
            "j.lease_token IS NOT r.job_lease_token) AND NOT EXISTS(SELECT 1 FROM agent_runs AS "
            "l WHERE l.operation_id=o.id AND l.id<>r.id AND (l.started_at>r.started_at OR "
            "(l.started_at=r.started_at AND l.rowid>r.rowid))))",
            {*run_id, op}));
  if (current != 1) return false;
  QUORVEL_ASSIGN_OR_RETURN(bool background, backgroundOwnedOn(session, op));
  return !background;
}

base::Result<bool> beginDeliveryEffectKindOn(Session& session,
                                             const std::optional<DeliveryEffect>& effect,
                                             std::string_view kind, base::Time now) {
  if (!effect) return true;
  if (!lowerUUID(effect->OperationID) || !ValidSlot(effect->Slot)) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(std::string digest, sourceDigest(effect->RequestJSON));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> op,
                           operationOn(session, effect->OperationID));
  // Deliveries of a sentinel turn are gated by the sentinel's participation records, which
  // this build does not have: such an operation cannot reserve anything.
  if (op && Member(Principal(op), "origin", "sentinel")) return ErrPendingControl;
  if (effect->Slot.starts_with("request-failed-final/")) {
    QUORVEL_ASSIGN_OR_RETURN(bool current, failureNoticeCurrentOn(session, effect->OperationID));
    if (!current) return false;
  }
  static const std::vector<std::string> kSQL = jobStatements("begin_effect_intent_at", 7);
  const std::string now_text = stamp(now);
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> existing,
      session.Query(kSQL[0], {effect->OperationID, effect->Slot}, Limits{1, 3, 1048576}));
  if (!existing.empty()) {
    const std::string* stored_kind = std::get_if<std::string>(&existing[0][0]);
    const std::string* stored_digest = std::get_if<std::string>(&existing[0][1]);
    const std::string* state = std::get_if<std::string>(&existing[0][2]);
    if (stored_kind == nullptr || *stored_kind != kind || stored_digest == nullptr ||
        *stored_digest != digest) {
      return ErrDigest;
    }
    if (state == nullptr) return ErrData;
    if (*state == "delivered") return false;
    if (*state == "executing" || *state == "ambiguous") return ErrAmbiguous;
    if (*state != "retry_wait") return ErrReservation;
    QUORVEL_ASSIGN_OR_RETURN(int64_t rearmed,
                             session.Exec(kSQL[1], {now_text, effect->OperationID, effect->Slot}));
    return rearmed == 1;
  }
  QUORVEL_RETURN_IF_ERROR(CheckBudgetsOn(session, kSQL, *effect, op));
  QUORVEL_ASSIGN_OR_RETURN(std::string id, newUUID());
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t inserted,
      session.Exec(kSQL[6], {id, effect->OperationID, effect->Slot, std::string(kind), digest,
                             effect->RequestJSON, now_text}));
  return inserted == 1;
}

namespace {

// Steps shared by both reservations once the request and the effect are known: the
// confirmed-delivery check, the lease and the intent, then the item.
base::Result<Reservation> ReserveItem(Store& store, const base::Context& ctx,
                                      const DurableJob& leased, uint32_t ordinal,
                                      const std::string& item_digest,
                                      const std::optional<DeliveryEffect>& effect,
                                      std::string_view kind, base::Time now) {
  base::Result<std::optional<ConfirmedDelivery>> confirmed =
      store.recoverConfirmedDeliveryItem(ctx, leased.ID, ordinal, item_digest, effect, kind, now);
  if (!confirmed.ok()) return WithEffect(confirmed.error(), effect);
  if (*confirmed) return Reservation{false, effect};
  bool intent = false;
  base::Status begun = store.deliveryWrite(ctx, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(deliveryLeaseOn(s, leased, now).status());
    QUORVEL_ASSIGN_OR_RETURN(intent, beginDeliveryEffectKindOn(s, effect, kind, now));
    return base::Status();
  });
  if (!begun.ok()) return WithEffect(begun.error(), effect);
  if (!intent) return Reservation{false, effect};
  base::Result<bool> claimed = store.BeginDelivery(ctx, leased.ID, ordinal, item_digest, now);
  if (!claimed.ok()) {
    // The intent exists but its item could not be reserved: mark it so that it is never
    // begun again without an owner's settlement.
    if (effect) {
      store.MarkDeliveryEffect(ctx, effect, "ambiguous", claimed.error().message(), now)
          .IgnoreError();
    }
    return WithEffect(claimed.error(), effect);
  }
  return Reservation{*claimed, effect};
}

}  // namespace

base::Result<Reservation> Store::ReserveDeliveryAction(
    const base::Context& ctx, const std::optional<corestore::DurableJob>& leased, uint32_t ordinal,
    std::string_view slot, std::string_view action_json, std::string_view delivery_class,
    base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(DecodedDeliveryAction action, decodeDeliveryAction(action_json));
  if (!leased) return ErrReservation;
  if (!validStoreTime(now)) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(JobOrigin origin, decodeJobOrigin(leased->OriginJSON));
  auto members = rawObjectMembers(action.JSON);
  if (!members) return ErrData;
  std::vector<taskPair> request;
  for (const auto& [name, raw] : *members) request.push_back({name, std::string(raw)});
  auto put = [&](const std::string& name, std::string_view text) {
    std::string quoted;
    sourceString(text, &quoted);
    std::erase_if(request, [&](const taskPair& p) { return p.key == name; });
    request.push_back({name, quoted});
  };
  if (!delivery_class.empty()) put("kelm_delivery_class", delivery_class);
  std::optional<DeliveryEffect> effect;
  if (origin.OperationID) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> op,
                             AcceptedOperation(ctx, *origin.OperationID));
    if (op && Member(Principal(op), "origin", "sentinel")) {
      put("account_id", op->AccountID);
      put("chat_id", op->ChatID);
    }
    std::optional<std::string> written = CanonicalStoredJSON(taskObject(request));
    if (!written) return ErrData;
    effect = DeliveryEffect{*origin.OperationID, std::string(slot), std::move(*written)};
  }
  return ReserveItem(*this, ctx, *leased, ordinal, textSHA(action.JSON), effect, "channel.delivery",
                     now);
}

base::Result<Reservation> Store::ReserveLegacyDeliveryAction(
    const base::Context& ctx, const std::optional<corestore::DurableJob>& leased, uint32_t ordinal,
    std::string_view slot, std::string_view kind, std::string_view request_json,
    std::string_view item_digest, base::Time now) {
  if (!leased || !oneOf(kind, {"channel.send_text", "channel.send_file", "channel.send_sticker"}) ||
      !canonicalProducerValue(request_json).ok() || !validStoreTime(now)) {
    return ErrData;
  }
  QUORVEL_ASSIGN_OR_RETURN(JobOrigin origin, decodeJobOrigin(leased->OriginJSON));
  std::optional<DeliveryEffect> effect;
  if (origin.OperationID) {
    effect = DeliveryEffect{*origin.OperationID, std::string(slot), std::string(request_json)};
  }
  return ReserveItem(*this, ctx, *leased, ordinal, std::string(item_digest), effect, kind, now);
}

base::Status Store::MarkDeliveryEffect(const base::Context& ctx,
                                       const std::optional<DeliveryEffect>& effect,
                                       std::string_view state, std::string_view reason,
                                       base::Time now) {
  if (!effect) return base::Status();
  const char* fn = state == "ambiguous"    ? "mark_effect_intent_ambiguous"
                   : state == "retry_wait" ? "mark_effect_intent_retryable"
                   : state == "failed"     ? "mark_effect_intent_failed"
                                           : nullptr;
  if (fn == nullptr) {
    return base::Error::Opaque("invalid Core stored value: delivery effect disposition", {ErrData});
  }
  if (!validStoreTime(now)) return ErrData;
  const std::string sql = jobSQL(fn, "UPDATE");
  return deliveryWrite(ctx, [&](Session& s) -> base::Status {
    return s.Exec(sql, {stamp(now), std::string(reason), effect->OperationID, effect->Slot})
        .status();
  });
}

base::Status Store::MarkDeliveryAction(const base::Context& ctx, std::string_view job_id,
                                       uint32_t ordinal,
                                       const std::optional<DeliveryEffect>& effect,
                                       std::string_view state, std::string_view reason,
                                       base::Time now) {
  if (!oneOf(state, {"ambiguous", "retry_wait", "failed"}) || !validStoreTime(now)) {
    return ErrData;
  }
  const std::string intent_sql = jobSQL(state == "ambiguous"    ? "mark_effect_intent_ambiguous"
                                        : state == "retry_wait" ? "mark_effect_intent_retryable"
                                                                : "mark_effect_intent_failed",
                                        "UPDATE");
  const std::string now_text = stamp(now);
  return deliveryWrite(ctx, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(verifyDeliveryOriginOn(s, job_id, effect));
    QUORVEL_RETURN_IF_ERROR(
        s.Exec("UPDATE job_delivery_items SET state=?,updated_at=?,last_error=? WHERE job_id=? "
               "AND ordinal=? AND state='sending'",
               {std::string(state), now_text, std::string(reason), std::string(job_id),
                static_cast<int64_t>(ordinal)})
            .status());
    if (!effect) return base::Status();
    return s.Exec(intent_sql, {now_text, std::string(reason), effect->OperationID, effect->Slot})
        .status();
  });
}

}  // namespace quorvel::corestore
