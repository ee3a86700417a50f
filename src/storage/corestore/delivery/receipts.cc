// Provider receipts: a reserved item and its effect intent become "delivered" in one write,
// together with the sentinel records and the approval prompt the delivery carries; and the
// repair that confirms an item delivered earlier whose intent was left open.
#include "base/json_reader.h"
#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

Value Ordinal(uint32_t ordinal) { return Value(static_cast<int64_t>(ordinal)); }

// The principal member `name` as text, when it is one.
std::optional<std::string> PrincipalText(const AcceptedOperation& op, std::string_view name) {
  auto principal = principalObject(op);
  if (!principal) return std::nullopt;
  auto it = principal->find(name);
  if (it == principal->end() || it->second.kind != StoredValue::Kind::kString) return std::nullopt;
  return it->second.text;
}

// The sentinel delivery the operation's principal carries moves to "delivered", with the
// runtime of its watch and its participation candidate.
base::Status CompleteSentinelDeliveryOn(Session& session, const AcceptedOperation& op,
                                        base::Time now) {
  if (PrincipalText(op, "origin") != "sentinel") return base::Status();
  auto principal = principalObject(op);
  auto participation = principal->find("sentinel_participation");
  if (participation == principal->end() ||
      participation->second.kind != StoredValue::Kind::kObject) {
    return base::Status();
  }
  auto id = participation->second.members.find("delivery_id");
  if (id == participation->second.members.end() || id->second.kind == StoredValue::Kind::kNull) {
    return base::Status();
  }
  if (id->second.kind != StoredValue::Kind::kString) return ErrData;
  const std::string delivery_id = id->second.text;
  const std::string now_text = stamp(now);
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t delivered,
      session.Exec("UPDATE sentinel_delivery_ledger SET lifecycle_state='delivered',updated_at=? "
                   "WHERE delivery_id=? AND delivery_kind IN ('participation','watch') AND "
                   "lifecycle_state='sending'",
                   {now_text, delivery_id}));
  if (delivered != 1) return base::Status();
  const std::string at = notificationDate(now);
  QUORVEL_RETURN_IF_ERROR(
      session
          .Exec("UPDATE sentinel_watch_runtime SET runtime_json=json_set(runtime_json,"
                "'$.delivery_count',COALESCE(json_extract(runtime_json,'$.delivery_count'),0)+1,"
                "'$.last_delivery_at',?1,'$.last_match_at',?1),updated_at=?2 WHERE "
                "EXISTS(SELECT 1 FROM sentinel_delivery_ledger AS l WHERE l.delivery_id=?3 AND "
                "l.delivery_kind='watch' AND json_valid(l.delivery_json) AND "
                "json_extract(l.delivery_json,'$.watch_id')=sentinel_watch_runtime.watch_id AND "
                "json_extract(l.delivery_json,'$.watch_revision')="
                "sentinel_watch_runtime.watch_revision)",
                {at, now_text, delivery_id})
          .status());
  return session
      .Exec(
          "UPDATE sentinel_participation_candidates SET lifecycle_state='delivered',"
          "updated_at=? WHERE candidate_id=(SELECT candidate_id FROM sentinel_delivery_ledger "
          "WHERE delivery_id=?) AND lifecycle_state='accepted'",
          {now_text, delivery_id})
      .status();
}

// Whether a result has been proven for the operation: its own, or one of a background job
// its runs started in their own conversation.
base::Result<bool> HasProvenResultOn(Session& session, const std::string& operation_id) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      scalarRows(session,
                 "SELECT EXISTS(SELECT 1 FROM accepted_operations WHERE id=?1 AND result_json IS "
                 "NOT NULL) OR EXISTS(SELECT 1 FROM agent_runs AS r JOIN jobs AS c ON "
                 "json_extract(c.origin_json,'$.run_id')=r.id WHERE r.operation_id=?1 AND "
                 "c.kind IN ('image_generate','grok_media_generate','social_acquire',"
                 "'social_inspect','social_download','social_transcribe') AND "
                 "c.state='succeeded' AND c.result_json IS NOT NULL AND "
                 "json_extract(c.origin_json,'$.account_id') IS r.account_id AND "
                 "json_extract(c.origin_json,'$.chat_id') IS r.chat_id AND "
                 "json_extract(c.origin_json,'$.agent_id') IS r.agent_id)",
                 {operation_id}));
  if (rows.size() != 1 || !std::holds_alternative<int64_t>(rows[0][0])) return ErrData;
  return std::get<int64_t>(rows[0][0]) == 1;
}

}  // namespace

base::Status Store::deliveryWrite(const base::Context& ctx, const StoreFn& fn) {
  return updateService(ctx, sqlcipher::ServiceClass::kDelivery, "delivery.write", fn);
}

base::Status verifyDeliveryOriginOn(Session& session, std::string_view job_id,
                                    const std::optional<DeliveryEffect>& effect) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> job, durableOn(session, job_id));
  if (!job) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(JobOrigin origin, decodeJobOrigin(job->OriginJSON));
  if (effect && !lowerUUID(effect->OperationID)) return ErrData;
  if (!origin.OperationID && !effect) return base::Status();
  if (origin.OperationID && effect && *origin.OperationID == effect->OperationID) {
    return base::Status();
  }
  return ErrData;
}

base::Status completeEffectOn(Session& session, const DeliveryEffect& effect,
                              std::string_view provider_id, std::string_view outcome_json,
                              base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t changed,
      session.Exec("UPDATE effect_intents SET state='delivered',provider_transport_id=?,"
                   "provider_outcome_json=?,updated_at=?,last_error=NULL WHERE operation_id=? AND "
                   "slot=? AND state='executing'",
                   {std::string(provider_id), std::string(outcome_json), stamp(now),
                    effect.OperationID, effect.Slot}));
  if (changed != 1) return ErrReservation;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> op,
                           operationOn(session, effect.OperationID));
  if (op) QUORVEL_RETURN_IF_ERROR(CompleteSentinelDeliveryOn(session, *op, now));
  if (effect.Slot.starts_with("request-failed-final/")) {
    QUORVEL_ASSIGN_OR_RETURN(bool proven, HasProvenResultOn(session, effect.OperationID));
    if (proven) return reconcileProvenResult(session, effect.OperationID, now);
  }
  return base::Status();
}

base::Status recordApprovalPromptOn(Session& session, std::string_view job_id, uint32_t ordinal,
                                    const std::optional<ApprovalPrompt>& prompt) {
  (void)ordinal;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> job, durableOn(session, job_id));
  if (!job) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(auto payload, decodeApprovalObject(job->PayloadJSON));
  bool bound = false;
  if (auto action = payload.find("action");
      action != payload.end() && action->second.kind == StoredValue::Kind::kObject) {
    const auto& members = action->second.members;
    auto kind = members.find("kind");
    auto binding = members.find("binding");
    bound = kind != members.end() && kind->second.kind == StoredValue::Kind::kString &&
            kind->second.text == "approval_prompt" && binding != members.end() &&
            binding->second.kind != StoredValue::Kind::kNull;
  }
  if (!bound) return prompt ? base::Status(ErrData) : base::Status();
  if (!prompt) return ErrData;
  // A bound prompt is saved by the approval store, which this build does not have yet.
  return ErrPendingControl;
}

base::Status Store::CompleteDeliveryItem(
    const base::Context& ctx, std::string_view job_id, uint32_t ordinal,
    const std::optional<DeliveryEffect>& effect, std::string_view provider_id,
    std::string_view outcome_json, const std::optional<ApprovalPrompt>& prompt, base::Time now) {
  if (provider_id.empty() || !base::json::ValidUTF8(provider_id) ||
      !canonicalProducerValue(outcome_json).ok() || !validStoreTime(now)) {
    return ErrData;
  }
  QUORVEL_RETURN_IF_ERROR(deliveryWrite(ctx, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(verifyDeliveryOriginOn(s, job_id, effect));
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t changed,
        s.Exec("UPDATE job_delivery_items SET state='delivered',provider_transport_id=?,"
               "updated_at=?,last_error=NULL WHERE job_id=? AND ordinal=? AND state='sending'",
               {std::string(provider_id), stamp(now), std::string(job_id), Ordinal(ordinal)}));
    if (changed != 1) return ErrReservation;
    if (effect)
      QUORVEL_RETURN_IF_ERROR(completeEffectOn(s, *effect, provider_id, outcome_json, now));
    return recordApprovalPromptOn(s, job_id, ordinal, prompt);
  }));
  notifyJobs();
  return base::Status();
}

base::Result<std::optional<ConfirmedDelivery>> Store::RecoverConfirmedDeliveryItem(
    const base::Context& ctx, std::string_view job_id, uint32_t ordinal,
    std::string_view action_json, const std::optional<DeliveryEffect>& effect, base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(std::string digest, sourceDigest(action_json));
  return recoverConfirmedDeliveryItem(ctx, job_id, ordinal, digest, effect, "channel.delivery",
                                      now);
}

base::Result<std::optional<ConfirmedDelivery>> Store::recoverConfirmedDeliveryItem(
    const base::Context& ctx, std::string_view job_id, uint32_t ordinal,
    std::string_view item_digest, const std::optional<DeliveryEffect>& effect,
    std::string_view kind, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  std::optional<ConfirmedDelivery> confirmed;
  bool repaired = false;
  QUORVEL_RETURN_IF_ERROR(deliveryWrite(ctx, [&](Session& s) -> base::Status {
    confirmed.reset();
    repaired = false;
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> items,
        s.Query("SELECT digest,state,provider_transport_id FROM job_delivery_items WHERE "
                "job_id=? AND ordinal=?",
                {std::string(job_id), Ordinal(ordinal)}, Limits{1, 3, 1048576}));
    if (items.empty()) return base::Status();
    const std::string* state = std::get_if<std::string>(&items[0][1]);
    if (state == nullptr || *state != "delivered") return base::Status();
    const std::string* digest = std::get_if<std::string>(&items[0][0]);
    const std::string* provider = std::get_if<std::string>(&items[0][2]);
    if (digest == nullptr || *digest != item_digest || provider == nullptr || provider->empty()) {
      return ErrData;
    }
    QUORVEL_RETURN_IF_ERROR(verifyDeliveryOriginOn(s, job_id, effect));
    std::string provider_quoted;
    if (!sourceString(*provider, &provider_quoted)) return ErrData;
    ConfirmedDelivery out{*provider,
                          "{\"provider_transport_id\":" + provider_quoted + ",\"recovered\":true}"};
    if (effect) {
      QUORVEL_ASSIGN_OR_RETURN(std::string request_digest, sourceDigest(effect->RequestJSON));
      QUORVEL_ASSIGN_OR_RETURN(
          std::vector<Row> intents,
          s.Query("SELECT kind,request_digest,state,provider_transport_id,provider_outcome_json "
                  "FROM effect_intents WHERE operation_id=? AND slot=?",
                  {effect->OperationID, effect->Slot}, Limits{1, 5, 33554432}));
      if (intents.size() != 1) return ErrData;
      const Row& i = intents[0];
      const std::string* intent_kind = std::get_if<std::string>(&i[0]);
      const std::string* intent_digest = std::get_if<std::string>(&i[1]);
      const std::string* intent_state = std::get_if<std::string>(&i[2]);
      const std::string* intent_provider = std::get_if<std::string>(&i[3]);
      if (intent_kind == nullptr || *intent_kind != kind || intent_digest == nullptr ||
          *intent_digest != request_digest || intent_state == nullptr ||
          !oneOf(*intent_state, {"executing", "ambiguous", "delivered"})) {
        return ErrData;
      }
      if (!sqlcipher::IsNull(i[3]) &&
          (intent_provider == nullptr || *intent_provider != *provider)) {
        return ErrData;
      }
      if (*intent_state == "delivered" && intent_provider == nullptr) return ErrData;
      if (!sqlcipher::IsNull(i[4])) {
        const std::string* stored = std::get_if<std::string>(&i[4]);
        if (stored == nullptr || !storedDocument(*stored)) return ErrData;
        out.OutcomeJSON = *stored;
      }
      if (*intent_state != "delivered") {
        QUORVEL_RETURN_IF_ERROR(
            s.Exec("UPDATE effect_intents SET state='executing' WHERE operation_id=? AND slot=? "
                   "AND state='ambiguous'",
                   {effect->OperationID, effect->Slot})
                .status());
        QUORVEL_RETURN_IF_ERROR(completeEffectOn(s, *effect, *provider, out.OutcomeJSON, now));
        repaired = true;
      }
    }
    confirmed = std::move(out);
    return base::Status();
  }));
  if (repaired) notifyJobs();
  return confirmed;
}

}  // namespace quorvel::corestore
