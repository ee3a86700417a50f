// Delivery requests become delivery jobs: the key that makes a repeated request return the
// job that exists, the effect slot prefix of its items, its origin, payload and priority, and
// the supersession of older queued deliveries.
#include "base/json_reader.h"
#include "base/sha256.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  sourceString(text, &out);
  return out;
}

std::string QuotedOrNull(const std::optional<std::string>& text) {
  return text ? Quoted(*text) : std::string("null");
}

int64_t ClassPriority(std::string_view delivery_class) {
  if (delivery_class == "approval" || delivery_class == "interaction") return 120;
  if (delivery_class == "status") return 110;
  if (delivery_class == "command") return 105;
  if (delivery_class == "final" || delivery_class == "durable_result") return 100;
  if (delivery_class == "conversational") return 50;
  if (delivery_class == "progress") return 10;
  return 25;
}

// The canonical text of an object given as (name, raw JSON) pairs; `ErrData` when a text
// was not UTF-8 and the object does not read.
base::Result<std::string> CanonicalObject(const std::vector<taskPair>& pairs) {
  std::optional<std::string> text = CanonicalStoredJSON(taskObject(pairs));
  if (!text) return ErrData;
  return std::move(*text);
}

base::Result<std::string> SlotPrefix(std::string_view account, std::string_view chat,
                                     std::string_view source, std::string_view effect) {
  QUORVEL_ASSIGN_OR_RETURN(std::string identity,
                           CanonicalObject({{"account_id", Quoted(account)},
                                            {"chat_id", Quoted(chat)},
                                            {"effect", Quoted(effect)},
                                            {"source_transport_id", Quoted(source)}}));
  return "delivery/" + textSHA(identity);
}

bool NonBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos;
}

// The job holding `key`, or none.
base::Result<std::optional<DurableJob>> JobByKey(Session& session, const std::string& key) {
  static const std::string kSQL = jobSQL("job_by_idempotency_key", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {key}, sqlcipher::Limits{1, 20, 67108864}));
  if (rows.empty()) return std::optional<DurableJob>();
  QUORVEL_ASSIGN_OR_RETURN(DurableJob job, parseDurableRow(rows[0]));
  return std::optional<DurableJob>(std::move(job));
}

base::Result<corestore::ControlReplyOrigin> DecodeReplyOrigin(std::string_view raw) {
  static const char* const kNames[] = {"agent_id",  "account_id", "chat_id", "transport_id",
                                       "sender_id", "chat_kind",  "channel"};
  std::map<std::string, bool, std::less<>> names;
  for (const char* n : kNames) names[n] = true;
  base::Result<MemberMap> members = sourceFields(raw, names);
  if (!members.ok()) return ErrData;
  corestore::ControlReplyOrigin origin;
  std::string* fields[] = {&origin.AgentID,  &origin.AccountID, &origin.ChatID, &origin.TransportID,
                           &origin.SenderID, &origin.ChatKind,  &origin.Channel};
  for (size_t i = 0; i < 7; ++i) {
    base::Result<std::string> text = decodeText(members->at(kNames[i]));
    if (!text.ok()) return ErrData;
    *fields[i] = std::move(text).value();
  }
  return origin;
}

std::string ReplyOriginJSON(const corestore::ControlReplyOrigin& o) {
  return taskObject({{"account_id", Quoted(o.AccountID)},
                     {"agent_id", Quoted(o.AgentID)},
                     {"channel", Quoted(o.Channel)},
                     {"chat_id", Quoted(o.ChatID)},
                     {"chat_kind", Quoted(o.ChatKind)},
                     {"sender_id", Quoted(o.SenderID)},
                     {"transport_id", Quoted(o.TransportID)}});
}

// Whether the stored job is the delivery the request describes: the same action and relay
// and, for a delivery admitted on a control reply origin, the same origin. Account, chat,
// source, class and expiry are covered by the key.
bool SameDelivery(const DurableJob& job, const std::string& action,
                  const std::optional<std::string>& relay,
                  const std::optional<corestore::ControlReplyOrigin>& reply_origin) {
  base::Result<MemberMap> payload = sourceFields(
      job.PayloadJSON, {{"action", false}, {"relay", false}, {"control_reply_origin", false}});
  if (!payload.ok()) return false;
  if (reply_origin) {
    auto stored = payload->find("control_reply_origin");
    if (stored == payload->end()) return false;
    base::Result<corestore::ControlReplyOrigin> decoded = DecodeReplyOrigin(stored->second);
    if (!decoded.ok() || *decoded != *reply_origin) return false;
    base::Result<JobOrigin> origin = decodeJobOrigin(job.OriginJSON);
    if (!origin.ok() || origin->OperationID || origin->AgentID != reply_origin->AgentID ||
        origin->AccountID != reply_origin->AccountID || origin->ChatID != reply_origin->ChatID) {
      return false;
    }
  }
  auto stored_action = payload->find("action");
  if (stored_action == payload->end() || CanonicalStoredJSON(stored_action->second) != action) {
    return false;
  }
  auto stored_relay = payload->find("relay");
  std::optional<std::string> have = stored_relay == payload->end()
                                        ? std::string("null")
                                        : CanonicalStoredJSON(stored_relay->second);
  std::optional<std::string> want =
      relay ? CanonicalStoredJSON(*relay) : std::optional<std::string>("null");
  return have && want && *have == *want;
}

// The accepted operation the delivery belongs to, or none.
base::Result<std::optional<AcceptedOperation>> DeliveryOperation(Session& session,
                                                                 const DeliveryRequest& req) {
  if (req.OperationID) return operationOn(session, *req.OperationID);
  static const std::string kSQL = jobSQL("accepted_operation_for_source", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {req.AccountID, req.ChatID, req.SourceTransportID},
                                         sqlcipher::Limits{1, 19, 41943040}));
  if (rows.empty()) return std::optional<AcceptedOperation>();
  QUORVEL_ASSIGN_OR_RETURN(AcceptedOperation op, parseOperationRow(rows[0]));
  return std::optional<AcceptedOperation>(std::move(op));
}

bool ValidReplyOrigin(const corestore::ControlReplyOrigin& o, const DeliveryRequest& req,
                      std::string_view action) {
  if (o.AccountID != req.AccountID || o.ChatID != req.ChatID) return false;
  if (o.TransportID != req.SourceTransportID &&
      !isCommandArtifactDelivery(o.TransportID, req.SourceTransportID, action)) {
    return false;
  }
  return NonBlank(o.AgentID) && NonBlank(o.SenderID) &&
         (o.ChatKind == "direct" || o.ChatKind == "group") &&
         (o.Channel == "whatsapp" || o.Channel == "telegram");
}

// The generation of the conversation lane of (account, chat); 0 without a lane.
base::Result<uint64_t> LaneGeneration(Session& session, const DeliveryRequest& req) {
  static const std::string kSQL = jobSQL("conversation_generation", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           scalarRows(session, kSQL, {req.AccountID, req.ChatID}));
  if (rows.empty()) return uint64_t{0};
  const int64_t* generation = std::get_if<int64_t>(&rows[0][0]);
  if (generation == nullptr || *generation < 0) return ErrData;
  return static_cast<uint64_t>(*generation);
}

}  // namespace

base::Result<DeliveryHandle> DeliveryHandleForJob(const std::optional<DurableJob>& job) {
  if (!job) return ErrData;
  DeliveryHandle handle;
  handle.ID = job->ID;
  handle.Error = job->LastError;
  const std::string& state = job->State;
  if (state == "queued" || state == "interrupted") {
    handle.State = job->LastError ? "retry_wait" : "queued";
  } else if (state == "running") {
    handle.State = "dispatching";
  } else if (state == "succeeded") {
    handle.State = "delivered";
  } else if (state == "cancelled") {
    handle.State = "superseded";
  } else if (state == "failed") {
    const std::string error = job->LastError.value_or("");
    bool ambiguous = error.find("ambiguous outbound delivery") != std::string::npos ||
                     error.find("ambiguous_after_dispatch") != std::string::npos;
    handle.State = ambiguous ? "ambiguous" : "failed";
  } else {
    return ErrData;
  }
  if (job->ResultJSON) {
    base::Result<MemberMap> result = sourceFields(
        *job->ResultJSON,
        {{"state", false}, {"provider_transport_id", false}, {"provider_outcome", false}});
    if (result.ok()) {
      if (auto it = result->find("state"); it != result->end()) {
        base::Result<std::string> text = decodeText(it->second);
        if (text.ok() && *text == "superseded") handle.State = "superseded";
      }
      if (auto it = result->find("provider_transport_id"); it != result->end()) {
        if (it->second == "null") {
          handle.ProviderTransportID = std::string();
        } else if (base::Result<std::string> text = decodeText(it->second); text.ok()) {
          handle.ProviderTransportID = std::move(text).value();
        }
      }
      if (auto it = result->find("provider_outcome"); it != result->end()) {
        handle.ProviderOutcome = it->second;
      }
    }
  }
  return handle;
}

base::Result<std::string> DeliveryEffectSlotPrefix(std::string_view account, std::string_view chat,
                                                   std::string_view source,
                                                   std::string_view action_json) {
  QUORVEL_ASSIGN_OR_RETURN(DecodedDeliveryAction action, decodeDeliveryAction(action_json));
  return SlotPrefix(account, chat, source, action.Effect);
}

base::Result<std::string> DeliveryEffectSlotForJob(const std::optional<DurableJob>& job,
                                                   std::string_view action_json, uint32_t ordinal) {
  if (!job) return ErrData;
  base::Result<MemberMap> payload =
      sourceFields(job->PayloadJSON, {{"effect_slot_prefix", false},
                                      {"account_id", false},
                                      {"chat_id", false},
                                      {"source_transport_id", false}});
  if (!payload.ok()) return ErrData;
  std::string prefix;
  if (auto it = payload->find("effect_slot_prefix"); it != payload->end()) {
    base::Result<std::string> text = decodeText(it->second);
    if (text.ok()) prefix = std::move(text).value();
  }
  if (prefix.empty()) {
    std::string parts[3];
    const char* names[3] = {"account_id", "chat_id", "source_transport_id"};
    for (int i = 0; i < 3; ++i) {
      auto it = payload->find(names[i]);
      if (it == payload->end()) return ErrData;
      base::Result<std::string> text = decodeText(it->second);
      if (!text.ok()) return ErrData;
      parts[i] = std::move(text).value();
    }
    QUORVEL_ASSIGN_OR_RETURN(prefix,
                             DeliveryEffectSlotPrefix(parts[0], parts[1], parts[2], action_json));
  }
  return prefix + "/item/" + std::to_string(ordinal);
}

bool isCommandArtifactDelivery(std::string_view command_transport_id, std::string_view source,
                               std::string_view action_json) {
  if (!CommandArtifactOrdinal(command_transport_id, source)) return false;
  base::Result<DecodedDeliveryAction> action = decodeDeliveryAction(action_json);
  if (!action.ok() || action->Kind != "send_file") return false;
  base::Result<MemberMap> members = sourceFields(action->JSON, {{"artifact_digest", true}});
  if (!members.ok()) return false;
  base::Result<std::string> digest = decodeText(members->at("artifact_digest"));
  return digest.ok() && digest->size() == 64 &&
         digest->find_first_not_of("0123456789abcdef") == std::string::npos;
}

base::Result<DeliveryHandle> enqueueDeliveryOn(Session& session, base::Time now,
                                               const DeliveryRequest& req) {
  // 1. The request and its action.
  if (!validStoreTime(now) || (req.ExpiresAt && !validStoreTime(*req.ExpiresAt)) ||
      (req.AvailableAt && !validStoreTime(*req.AvailableAt))) {
    return ErrData;
  }
  for (const std::string* text :
       {&req.AccountID, &req.ChatID, &req.SourceTransportID, &req.DeliveryClass}) {
    if (!base::json::ValidUTF8(*text)) return ErrData;
  }
  QUORVEL_ASSIGN_OR_RETURN(DecodedDeliveryAction action, decodeDeliveryAction(req.ActionJSON));
  QUORVEL_ASSIGN_OR_RETURN(std::string prefix, SlotPrefix(req.AccountID, req.ChatID,
                                                          req.SourceTransportID, action.Effect));

  // 2, 3. The accepted operation, else a control reply origin that holds.
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> op, DeliveryOperation(session, req));
  std::optional<corestore::ControlReplyOrigin> reply_origin;
  if (!op && req.ControlReplyOrigin) {
    if (!ValidReplyOrigin(*req.ControlReplyOrigin, req, action.JSON)) return ErrData;
    reply_origin = req.ControlReplyOrigin;
  }

  // 4. The logical message the sent message stands for.
  std::optional<std::string> logical;
  if (req.SourceTransportID.starts_with("image-job:")) logical = req.SourceTransportID;
  if (req.LogicalMessageTransportID) {
    if (!NonBlank(*req.LogicalMessageTransportID)) return ErrData;
    logical = req.LogicalMessageTransportID;
  }

  // 5 to 8. The key, and the job that already holds it.
  QUORVEL_ASSIGN_OR_RETURN(
      std::string identity,
      CanonicalObject({{"account_id", Quoted(req.AccountID)},
                       {"action", action.JSON},
                       {"chat_id", Quoted(req.ChatID)},
                       {"logical_message_transport_id", QuotedOrNull(logical)},
                       {"source_transport_id", Quoted(req.SourceTransportID)}}));
  std::string key = "delivery:" + textSHA(identity);
  std::optional<std::string> operation_key;
  if (op) {
    operation_key = "delivery:operation:" + op->ID + ":" + prefix;
    key = *operation_key;
  }
  if (action.ApprovalID) {
    const std::string approval_key = "delivery:approval:" + *action.ApprovalID;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> existing, JobByKey(session, approval_key));
    if (!existing && operation_key) {
      QUORVEL_ASSIGN_OR_RETURN(existing, JobByKey(session, *operation_key));
    }
    if (existing) return DeliveryHandleForJob(existing);
    key = approval_key;
  }
  if (req.RecoveryPredecessor) {
    if (!lowerUUID(*req.RecoveryPredecessor)) return ErrData;
    key = "delivery:recovery:" + *req.RecoveryPredecessor;
  }
  std::optional<std::string> relay;
  if (req.Relay) {
    // Written before the lookup so that the comparison sees what would be stored; its rules
    // are checked again below.
    base::Result<std::string> written = req.Relay->SourceJSON();
    if (!written.ok()) return ErrData;
    relay = std::move(written).value();
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> existing, JobByKey(session, key));
  if (existing) {
    if (!SameDelivery(*existing, action.JSON, relay, reply_origin)) return ErrDigest;
    return DeliveryHandleForJob(existing);
  }

  // 9 to 12. The payload.
  QUORVEL_ASSIGN_OR_RETURN(uint64_t generation, LaneGeneration(session, req));
  std::vector<taskPair> payload = {
      {"account_id", Quoted(req.AccountID)},
      {"action", action.JSON},
      {"chat_id", Quoted(req.ChatID)},
      {"delivery_class", Quoted(req.DeliveryClass)},
      {"delivery_context_generation", std::to_string(generation)},
      {"effect_slot_prefix", Quoted(prefix)},
      {"expires_at", req.ExpiresAt ? Quoted(notificationDate(*req.ExpiresAt)) : "null"},
      {"logical_message_transport_id", QuotedOrNull(logical)},
      {"source_transport_id", Quoted(req.SourceTransportID)},
      {"supersession_key", QuotedOrNull(action.SupersessionKey)},
  };
  if (req.workingCleanupDelay) payload.push_back({"working_status", "true"});
  if (req.Relay) {
    const RelayDispatch& r = *req.Relay;
    if (!op || op->AgentID != r.SourceAgent || op->AccountID != r.SourceAccount ||
        op->ChatID != r.SourceChat ||
        req.SourceTransportID != "agent-relay:" + r.SourceRun + ":" + r.RouteID) {
      return ErrData;
    }
    payload.push_back({"relay", *relay});
  }
  if (reply_origin) payload.push_back({"control_reply_origin", ReplyOriginJSON(*reply_origin)});
  QUORVEL_ASSIGN_OR_RETURN(std::string payload_json, CanonicalObject(payload));

  // 13. The job.
  JobOrigin origin;
  origin.AccountID = req.AccountID;
  origin.ChatID = req.ChatID;
  if (op) {
    origin.OperationID = op->ID;
    origin.AgentID = op->AgentID;
    origin.LaneSequence = op->LaneSequence;
    origin.Generation = op->Generation;
  } else if (reply_origin) {
    origin.AgentID = reply_origin->AgentID;
  }
  std::optional<std::string> origin_json = origin.SourceJSON();
  if (!origin_json) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(DurableJob job,
                           NewQueuedJob("delivery", payload_json, *origin_json, key, now));
  job.Queue = "delivery";
  job.Priority = ClassPriority(req.DeliveryClass);
  if (req.AvailableAt) job.AvailableAt = stamp(*req.AvailableAt);
  QUORVEL_ASSIGN_OR_RETURN(int64_t inserted, enqueueOn(session, job));

  // 15. Another job took the key meanwhile.
  if (inserted != 1) {
    QUORVEL_ASSIGN_OR_RETURN(existing, JobByKey(session, key));
    if (!existing) return ErrData;
    if (!SameDelivery(*existing, action.JSON, relay, reply_origin)) return ErrDigest;
    return DeliveryHandleForJob(existing);
  }

  // 14. The cleanup job of a working signal, and the supersession of older deliveries.
  if (req.workingCleanupDelay) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> cleanup,
                             ReactionCleanupJob(job, *req.workingCleanupDelay));
    if (cleanup) {
      QUORVEL_ASSIGN_OR_RETURN(int64_t added, enqueueOn(session, *cleanup));
      if (added != 1) return ErrData;
    }
  }
  if (action.SupersessionKey) {
    static const std::string kSupersede = jobSQL("supersede_queued_deliveries", "UPDATE jobs");
    QUORVEL_RETURN_IF_ERROR(session
                                .Exec(kSupersede, {stamp(now), job.ID, req.AccountID, req.ChatID,
                                                   *action.SupersessionKey})
                                .status());
  }
  return DeliveryHandleForJob(job);
}

base::Result<DeliveryHandle> Store::EnqueueDelivery(const base::Context& ctx, base::Time now,
                                                    const DeliveryRequest& request) {
  const DeliveryRequest copy = request;
  DeliveryHandle handle;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(handle, enqueueDeliveryOn(s, now, copy));
    return base::Status();
  }));
  notifyJobs();
  return handle;
}

}  // namespace quorvel::corestore
