#include "storage/corestore/conversation/replies.h"

#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/conversation/rows.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/conversation/turn_outcomes.h"
#include "storage/corestore/conversation/turns.h"
#include "storage/corestore/delivery/action.h"
#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/agent_runs.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr std::string_view kAssistantSuffix = ":kelm-assistant";
constexpr std::string_view kNoReply = R"({"kind":"no_reply"})";

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

// The stored operation is the one the run was bound to, apart from what running it changes.
bool SameBoundOperation(AcceptedOperation stored, const AcceptedOperation& bound) {
  stored.State = bound.State;
  stored.UpdatedAt = bound.UpdatedAt;
  stored.ResultJSON = bound.ResultJSON;
  stored.Error = bound.Error;
  stored.CancellationRequested = bound.CancellationRequested;
  return stored == bound;
}

// A member object of the configuration's top level, by name; empty when absent.
base::Result<MemberMap> ConfigurationMap(std::string_view json, std::string_view name) {
  auto top = rawObjectMembers(json);
  if (!top) return ErrRunJournal;
  for (const auto& [key, raw] : *top) {
    if (key != name) continue;
    auto members = rawObjectMembers(raw);
    if (!members) return ErrRunJournal;
    MemberMap out;
    for (const auto& [k, v] : *members) out[k] = std::string(v);
    return out;
  }
  return MemberMap();
}

// The "display_name" of `agent` in the configuration's "agents", if any.
base::Result<std::optional<std::string>> AgentDisplayName(std::string_view configuration,
                                                          std::string_view agent) {
  QUORVEL_ASSIGN_OR_RETURN(MemberMap agents, ConfigurationMap(configuration, "agents"));
  auto it = agents.find(agent);
  if (it == agents.end()) return std::optional<std::string>();
  base::Result<MemberMap> fields = sourceFields(it->second, {{"display_name", false}});
  if (!fields.ok()) return ErrRunJournal;
  auto name = fields->find("display_name");
  if (name == fields->end() || name->second == "null") return std::optional<std::string>();
  base::Result<std::string> text = decodeText(name->second);
  if (!text.ok()) return ErrRunJournal;
  return std::optional<std::string>(std::move(*text));
}

// An account that is enabled and on Telegram or WhatsApp.
base::Status DeliverableAccount(std::string_view configuration, std::string_view account) {
  QUORVEL_ASSIGN_OR_RETURN(MemberMap accounts, ConfigurationMap(configuration, "accounts"));
  auto it = accounts.find(account);
  if (it == accounts.end()) return ErrPendingControl;
  base::Result<MemberMap> fields =
      sourceFields(it->second, {{"channel", false}, {"enabled", false}});
  if (!fields.ok()) return ErrRunJournal;
  auto channel = fields->find("channel");
  auto enabled = fields->find("enabled");
  base::Result<std::string> name =
      channel == fields->end() ? base::Result<std::string>(ErrPendingControl)
                               : decodeText(channel->second);
  if (!name.ok() || (*name != "telegram" && *name != "whatsapp") || enabled == fields->end() ||
      enabled->second != "true") {
    return ErrPendingControl;
  }
  return base::Status();
}

// The turn's job as bound, and the message that triggered it.
base::Result<std::pair<DurableJob, MessageEnvelope>> TriggerOn(Session& session,
                                                               const ControlRunRecord& record) {
  base::Result<std::optional<DurableJob>> job = durableOn(session, record.JobID);
  if (!job.ok() || !*job || (*job)->PayloadJSON != record.JobPayloadJSON ||
      (*job)->OriginJSON != record.JobOriginJSON) {
    return ErrRunJournal;
  }
  // Continuation and participation turns do not run in this build.
  if ((*job)->Kind == "conversation_continuation" || (*job)->Kind == "participation_turn") {
    return ErrPendingControl;
  }
  base::Result<MessageEnvelope> m = DecodeMessageEnvelope((*job)->PayloadJSON);
  if (!m.ok()) return ErrRunJournal;
  return std::make_pair(std::move(**job), std::move(*m));
}

// The assistant's reply to `trigger`.
MessageEnvelope ReplyMessage(const MessageEnvelope& trigger, const committedConversationText& text,
                             base::Time now) {
  MessageEnvelope m;
  m.AccountID = trigger.AccountID;
  m.ChatID = trigger.ChatID;
  m.ChatKind = trigger.ChatKind;
  m.ChatTitle = trigger.ChatTitle;
  m.TransportID = trigger.TransportID + std::string(kAssistantSuffix);
  m.SenderID = "kelm";
  m.Timestamp = now;
  m.Text = text.Answer;
  m.FromMe = true;
  if (text.Reply) m.ReplyToTransportID = providerReplyTarget(trigger.TransportID);
  return m;
}

base::Result<std::optional<DurableJob>> JobByKey(Session& session, const std::string& key) {
  static const std::string kSQL = jobSQL("job_by_idempotency_key", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {key}, Limits{1, 20, 67108864}));
  if (rows.empty()) return std::optional<DurableJob>();
  QUORVEL_ASSIGN_OR_RETURN(DurableJob job, parseDurableRow(rows[0]));
  return std::optional<DurableJob>(std::move(job));
}

// The delivery job under `key` matches the request this run would enqueue.
base::Status MatchingDelivery(const DurableJob& job, const AcceptedOperation& op,
                              std::string_view source, std::string_view action,
                              const std::optional<std::string>& logical,
                              const std::optional<std::string>& delivery_class) {
  base::Result<JobOrigin> origin = decodeJobOrigin(job.OriginJSON);
  if (!origin.ok() || origin->OperationID != op.ID) return ErrDigest;
  auto payload = dtoMap(job.PayloadJSON);
  for (const char* key :
       {"account_id", "chat_id", "source_transport_id", "logical_message_transport_id", "action"}) {
    if (!payload.count(key)) return ErrDigest;
  }
  const std::optional<std::string> stored_action = CanonicalStoredJSON(payload["action"]);
  const std::string stored_logical = payload["logical_message_transport_id"];
  if (dtoText(payload["account_id"]) != op.AccountID || dtoText(payload["chat_id"]) != op.ChatID ||
      dtoText(payload["source_transport_id"]) != source || !stored_action ||
      *stored_action != action) {
    return ErrDigest;
  }
  if (logical ? (stored_logical == "null" || dtoText(stored_logical) != *logical)
              : stored_logical != "null") {
    return ErrDigest;
  }
  if (delivery_class &&
      (!payload.count("delivery_class") || dtoText(payload["delivery_class"]) != *delivery_class)) {
    return ErrDigest;
  }
  return base::Status();
}

// The lease of a run that is about to publish, with the configuration it binds.
base::Result<Configuration> PublishingLeaseOn(Session& session, const ControlRunRecord& record,
                                              const DurableJob& job,
                                              const conversationRunSubject& subject,
                                              base::Time now) {
  DurableJob lease = job;
  lease.LeaseOwner = record.LeaseOwner;
  lease.LeaseToken = record.LeaseToken;
  QUORVEL_ASSIGN_OR_RETURN(auto validated,
                           validateInteractiveLeaseOn(session, lease, record.ConfigurationRevision,
                                                      now, true, "agent_turn"));
  if (validated.second.SHA256 != subject.ConfigurationSHA256) return ErrRunJournal;
  return std::move(validated.second);
}

}  // namespace

std::string providerReplyTarget(std::string_view transport) {
  auto strip = [&](std::string_view marker) {
    constexpr size_t kUUID = 36;
    if (transport.size() < marker.size() + kUUID) return false;
    std::string_view tail = transport.substr(transport.size() - kUUID);
    std::string_view before = transport.substr(0, transport.size() - kUUID);
    if (!before.ends_with(marker) || (tail.size() != 36 || !normalizedUUID(tail))) return false;
    transport = before.substr(0, before.size() - marker.size());
    return true;
  };
  while (strip(":continuation:") || strip(":task-continuation:") || strip(":hil-continuation:")) {
  }
  if (!strip(":social-continuation:") && !strip(":browser-continuation:")) {
    constexpr std::string_view kTranscript = ":transcript:";
    if (transport.size() > kTranscript.size() + 16) {
      std::string_view digits = transport.substr(transport.size() - 16);
      std::string_view before = transport.substr(0, transport.size() - 16);
      if (before.ends_with(kTranscript) &&
          digits.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
        transport = before.substr(0, before.size() - kTranscript.size());
      }
    }
  }
  return std::string(transport);
}

base::Result<std::pair<ConversationTextEvent, bool>> retainedReplyEventOn(
    Session& session, const ConversationTextEvent& expected) {
  QUORVEL_ASSIGN_OR_RETURN(auto identity, textEventIdentityOn(session, expected));
  if (identity.first.empty()) return std::make_pair(expected, false);
  static const std::string kEvent =
      conversationSQL("conversation_event_version_on", "SELECT event_id");
  static const std::string kParts =
      conversationSQL("conversation_event_version_on", "SELECT ordinal");
  static const std::string kRelations =
      conversationSQL("conversation_event_version_on", "SELECT relation_kind");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kEvent, {identity.first}, Limits{1, 16, 131072}));
  if (rows.size() != 1) return ErrConversationEvent;
  const Row& row = rows[0];
  auto text = [&](size_t i) { return std::get_if<std::string>(&row[i]); };
  auto is = [&](size_t i, std::string_view want) { return text(i) != nullptr && *text(i) == want; };
  const int64_t* schema = std::get_if<int64_t>(&row[1]);
  const int64_t* version = std::get_if<int64_t>(&row[13]);
  if (!is(0, expected.id) || schema == nullptr || *schema != 1 ||
      !is(2, expected.message.AccountID) || !is(3, expected.message.ChatID) ||
      !is(4, expected.transport) || !is(5, expected.provider) || !is(9, "visible") ||
      !is(10, "[]") || !is(12, "{}") || version == nullptr || *version != 1 ||
      text(6) == nullptr) {
    return ErrConversationEvent;
  }
  ConversationTextEvent copy = expected;
  auto sender = dtoMap(*text(6));
  auto display = sender.find("display_name");
  if (display != sender.end()) {
    base::Result<std::string> name = decodeText(display->second);
    if (!name.ok()) return ErrConversationEvent;
    copy.message.SenderDisplay = std::move(*name);
  } else {
    copy.message.SenderDisplay.reset();
  }
  std::optional<base::Time> at = text(8) ? parseStoredTime(*text(8)) : std::nullopt;
  std::optional<base::Time> observed = text(7) ? parseStoredTime(*text(7)) : std::nullopt;
  if (!at || !observed) return ErrConversationEvent;
  copy.message.Timestamp = *at;
  copy.observed = *observed;
  QUORVEL_ASSIGN_OR_RETURN(conversationEventForms forms, conversationEventFormsOf(copy));
  if (!is(6, forms.sender) || !is(11, forms.activation) || forms.digest != identity.second ||
      !is(15, forms.digest) || !is(14, forms.partsDigest)) {
    return ErrConversationEvent;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> parts,
                           session.Query(kParts, {copy.id, int64_t{1}}, Limits{2, 7, 2097152}));
  const std::vector<std::string> expected_parts = dtoItems(forms.parts);
  if (parts.size() != 1 || expected_parts.size() != 1) return ErrConversationEvent;
  const Row& part = parts[0];
  auto part_is = [&](size_t i, std::string_view want) {
    const std::string* t = std::get_if<std::string>(&part[i]);
    return t != nullptr && *t == want;
  };
  const int64_t* ordinal = std::get_if<int64_t>(&part[0]);
  if (ordinal == nullptr || *ordinal != 0 || !part_is(1, "text") ||
      !part_is(2, expected_parts[0]) || !part_is(3, textSHA(expected_parts[0])) ||
      !part_is(4, forms.metadata) || !part_is(5, forms.partsDigest) || !part_is(6, forms.digest)) {
    return ErrConversationEvent;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> relations,
                           session.Query(kRelations, {copy.id, int64_t{1}}, Limits{2, 3, 131072}));
  if (std::optional<ConversationRelation> r = copy.relation()) {
    const std::string provider = dtoMap(forms.relation.value_or("{}"))["provider_target"];
    if (relations.size() != 1 || std::get_if<std::string>(&relations[0][0]) == nullptr ||
        std::get<std::string>(relations[0][0]) != "reply" ||
        std::get_if<std::string>(&relations[0][1]) == nullptr ||
        std::get<std::string>(relations[0][1]) != r->TargetEventID ||
        std::get_if<std::string>(&relations[0][2]) == nullptr ||
        std::get<std::string>(relations[0][2]) != (provider.empty() ? "null" : provider)) {
      return ErrConversationEvent;
    }
  } else if (!relations.empty()) {
    return ErrConversationEvent;
  }
  return std::make_pair(std::move(copy), true);
}

base::Result<conversationReplyState> conversationReplyOn(Session& session,
                                                         const ControlRunRecord& record,
                                                         base::Time now) {
  if (record.Version != 2 && record.Version != 3) return ErrRunJournal;
  base::Result<std::optional<AcceptedOperation>> read = operationOn(session, record.OperationID);
  if (!read.ok() || !*read || !(*read)->ResultJSON) return ErrRunJournal;
  const AcceptedOperation& op = **read;
  QUORVEL_ASSIGN_OR_RETURN(conversationRunSubject subject,
                           decodeConversationSubject(record.ConversationSnapshotJSON));
  if (!SameBoundOperation(op, subject.Operation)) return ErrPendingControl;
  conversationReplyState out;
  if (op.AccountID != "local") {
    QUORVEL_ASSIGN_OR_RETURN(channelReplyState channel,
                             conversationChannelReplyOn(session, record, op, now, false));
    out.Published = channel.Published;
    return out;
  }
  QUORVEL_ASSIGN_OR_RETURN(committedConversationText text,
                           decodeCommittedConversationText(*op.ResultJSON));
  if (text.Control != "null" && text.Control != kNoReply) return ErrPendingControl;
  if (Blank(text.Answer)) {
    out.Published = true;
    return out;
  }
  QUORVEL_ASSIGN_OR_RETURN(auto trigger, TriggerOn(session, record));
  const MessageEnvelope& m = trigger.second;
  if ((!m.Text && !m.Media) || m.AccountID != "local" || !op.SourceTransportID ||
      m.TransportID != *op.SourceTransportID || m.ChatID != op.ChatID) {
    return ErrRunJournal;
  }
  std::optional<std::string> display;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<Configuration> config, configurationOn(session));
  if (config && op.AgentID) {
    QUORVEL_ASSIGN_OR_RETURN(display, AgentDisplayName(config->JSON, *op.AgentID));
  }
  MessageEnvelope reply = ReplyMessage(m, text, now);
  reply.SenderDisplay = display.value_or("Quorvel");
  QUORVEL_ASSIGN_OR_RETURN(
      ConversationTextEvent event,
      NormalizeConversationText("local_tui", reply, reply.Timestamp, false, false, false));
  QUORVEL_ASSIGN_OR_RETURN(auto retained, retainedReplyEventOn(session, event));
  QUORVEL_ASSIGN_OR_RETURN(
      std::optional<MessageEnvelope> stored,
      sourceDurableMessageOn(session, "local", op.ChatID, event.message.TransportID));
  if (!stored) {
    out.Event = std::move(retained.first);
    return out;
  }
  const std::string expected_text =
      retained.second ? retained.first.projection().Text.value_or("") : text.Answer;
  if (!stored->FromMe || stored->SenderID != "kelm" ||
      stored->TransportID != event.message.TransportID ||
      stored->ReplyToTransportID != event.message.ReplyToTransportID ||
      stored->Text.value_or("") != expected_text) {
    return ErrConversationEvent;
  }
  if (!retained.second) {
    // An earlier publication stored the message but not its event: the event follows the
    // stored message.
    MessageEnvelope again = event.message;
    again.Timestamp = stored->Timestamp;
    again.SenderDisplay = stored->SenderDisplay;
    QUORVEL_ASSIGN_OR_RETURN(
        ConversationTextEvent rebuilt,
        NormalizeConversationText("local_tui", again, again.Timestamp, false, false, false));
    out.Event = std::move(rebuilt);
    out.Message = std::move(stored);
    return out;
  }
  if (stored->Timestamp != retained.first.message.Timestamp ||
      stored->SenderDisplay != retained.first.message.SenderDisplay) {
    return ErrConversationEvent;
  }
  out.Event = std::move(retained.first);
  out.Message = std::move(stored);
  out.Published = true;
  return out;
}

base::Result<channelReplyState> conversationChannelReplyOn(
    Session& session, const ControlRunRecord& record,
    const std::optional<AcceptedOperation>& operation, base::Time now, bool publish) {
  if (!operation || operation->AccountID == "local" || !operation->ResultJSON ||
      !operation->AgentID || !operation->SourceTransportID) {
    return ErrRunJournal;
  }
  const AcceptedOperation& op = *operation;
  base::Result<conversationRunSubject> subject =
      decodeConversationSubject(record.ConversationSnapshotJSON);
  if (!subject.ok() || !SameBoundOperation(op, subject->Operation)) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(committedConversationText text,
                           decodeCommittedConversationText(*op.ResultJSON));
  channelReplyState out;
  if (Blank(text.Answer) && (text.Control == "null" || text.Control == kNoReply)) {
    out.Published = true;
    return out;
  }
  QUORVEL_ASSIGN_OR_RETURN(auto trigger, TriggerOn(session, record));
  const DurableJob& job = trigger.first;
  const MessageEnvelope& m = trigger.second;
  if (m.AccountID != op.AccountID || m.ChatID != op.ChatID ||
      m.TransportID != *op.SourceTransportID || (!m.Text && !m.Media)) {
    return ErrRunJournal;
  }
  if (Blank(text.Answer)) {
    return conversationChannelReactionOn(session, record, op, subject->ConfigurationSHA256, job, m,
                                         text.Control, now, publish);
  }
  MessageEnvelope reply = ReplyMessage(m, text, now);
  base::json::Writer w;
  w.BeginObject().Key("kind").String("send_text").Key("mentions").BeginArray().EndArray();
  w.Key("reply_to");
  if (reply.ReplyToTransportID) {
    w.String(*reply.ReplyToTransportID);
  } else {
    w.Null();
  }
  w.Key("reply_to_sender").Null().Key("text").String(text.Answer).EndObject();
  QUORVEL_ASSIGN_OR_RETURN(std::string written, sourceStructJSON(w.str()));
  QUORVEL_ASSIGN_OR_RETURN(DecodedDeliveryAction action, decodeDeliveryAction(written));
  QUORVEL_ASSIGN_OR_RETURN(std::string prefix,
                           DeliveryEffectSlotPrefix(op.AccountID, op.ChatID,
                                                    *op.SourceTransportID, action.JSON));
  const std::string key = "delivery:operation:" + op.ID + ":" + prefix;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<MessageEnvelope> stored,
                           sourceDurableMessageOn(session, op.AccountID, op.ChatID,
                                                  reply.TransportID));
  if (stored && (!stored->FromMe || stored->SenderID != "kelm" || stored->Text != reply.Text ||
                 stored->ReplyToTransportID != reply.ReplyToTransportID)) {
    return ErrConversationEvent;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> existing, JobByKey(session, key));
  if (existing) {
    QUORVEL_RETURN_IF_ERROR(MatchingDelivery(*existing, op, *op.SourceTransportID, action.JSON,
                                             reply.TransportID, std::nullopt));
    if (stored) {
      out.Published = true;
      return out;
    }
  }
  if (!publish) return out;
  QUORVEL_ASSIGN_OR_RETURN(Configuration config,
                           PublishingLeaseOn(session, record, job, *subject, now));
  QUORVEL_RETURN_IF_ERROR(DeliverableAccount(config.JSON, op.AccountID));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<std::string> display,
                           AgentDisplayName(config.JSON, *op.AgentID));
  reply.SenderDisplay = display;
  QUORVEL_ASSIGN_OR_RETURN(encodedMessage encoded, encodeMessage(reply));
  QUORVEL_ASSIGN_OR_RETURN(out.MessageInserted,
                           insertMessageOn(session, "ingest_message_on", reply, "assistant", true,
                                           encoded));
  DeliveryRequest request;
  request.AccountID = op.AccountID;
  request.ChatID = op.ChatID;
  request.SourceTransportID = *op.SourceTransportID;
  request.OperationID = op.ID;
  request.ActionJSON = action.JSON;
  request.DeliveryClass = "conversational";
  request.LogicalMessageTransportID = reply.TransportID;
  QUORVEL_RETURN_IF_ERROR(enqueueDeliveryOn(session, now, request).status());
  out.Published = true;
  return out;
}

base::Result<channelReplyState> conversationChannelReactionOn(
    Session& session, const ControlRunRecord& record, const AcceptedOperation& op,
    std::string_view configuration, const DurableJob& job, const MessageEnvelope& trigger,
    std::string_view control, base::Time now, bool publish) {
  auto members = dtoMap(control);
  const std::string reaction = dtoText(members["reaction"]);
  if (dtoText(members["kind"]) != "react" || !ValidReactionGrapheme(reaction)) {
    return ErrPendingControl;
  }
  base::json::Writer w;
  w.BeginObject()
      .Key("kind")
      .String("react")
      .Key("message_id")
      .String(providerReplyTarget(trigger.TransportID))
      .Key("reaction")
      .String(reaction)
      .Key("sender");
  if (trigger.ChatKind == "group") {
    w.String(trigger.SenderID);
  } else {
    w.Null();
  }
  w.EndObject();
  QUORVEL_ASSIGN_OR_RETURN(std::string written, sourceStructJSON(w.str()));
  QUORVEL_ASSIGN_OR_RETURN(DecodedDeliveryAction action, decodeDeliveryAction(written));
  const std::string source = "operation:" + op.ID + ":presentation:terminal-reaction";
  QUORVEL_ASSIGN_OR_RETURN(std::string prefix, DeliveryEffectSlotPrefix(op.AccountID, op.ChatID,
                                                                        source, action.JSON));
  const std::string key = "delivery:operation:" + op.ID + ":" + prefix;
  channelReplyState out;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> existing, JobByKey(session, key));
  if (existing) {
    QUORVEL_RETURN_IF_ERROR(MatchingDelivery(*existing, op, source, action.JSON, std::nullopt,
                                             std::string("final")));
    out.Published = true;
    return out;
  }
  if (!publish) return out;
  QUORVEL_ASSIGN_OR_RETURN(conversationRunSubject subject,
                           decodeConversationSubject(record.ConversationSnapshotJSON));
  subject.ConfigurationSHA256 = std::string(configuration);
  QUORVEL_ASSIGN_OR_RETURN(Configuration config,
                           PublishingLeaseOn(session, record, job, subject, now));
  QUORVEL_RETURN_IF_ERROR(DeliverableAccount(config.JSON, op.AccountID));
  DeliveryRequest request;
  request.AccountID = op.AccountID;
  request.ChatID = op.ChatID;
  request.SourceTransportID = source;
  request.OperationID = op.ID;
  request.ActionJSON = action.JSON;
  request.DeliveryClass = "final";
  request.ExpiresAt = now.Add(std::chrono::hours(24));
  QUORVEL_RETURN_IF_ERROR(enqueueDeliveryOn(session, now, request).status());
  out.Published = true;
  return out;
}

base::Status conversationReplySettledOn(Session& session, const ControlRunRecord& record) {
  base::Result<std::optional<DurableJob>> job = durableOn(session, record.JobID);
  base::Result<std::optional<AcceptedOperation>> op = operationOn(session, record.OperationID);
  if (!job.ok() || !*job || !op.ok() || !*op || (*job)->State != (*op)->State) {
    return ErrRunJournal;
  }
  if (record.Version == 3 && (record.Phase == "settled" || record.Phase == "consumed")) {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> count,
        session.Query("SELECT COUNT(*) FROM control_run_frames WHERE invocation_id=? AND "
                      "kind='typed.failure_disposition'",
                      {record.Binding.InvocationID}, Limits{1, 1, 64}));
    if (count.size() == 1 && std::get_if<int64_t>(&count[0][0]) != nullptr &&
        std::get<int64_t>(count[0][0]) == 1) {
      QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunSnapshot> stored,
                               controlRunOn(session, record.Binding.InvocationID));
      if (!stored || !(stored->Record == record)) return ErrRunJournal;
      return validateConversationFailureDispositionOn(session, *stored);
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(AgentRun run, matchConversationAgentRun(session, false, record));
  if (record.Binding.Reasoning && run.FailureJSON) {
    base::Status verdict;
    QUORVEL_ASSIGN_OR_RETURN(bool interrupted,
                             reasoningParentInterruptedOn(session, record.Binding.RunID, &verdict));
    if (interrupted) return verdict;
    return validateReasoningParentFailureOn(session, record);
  }
  if ((*job)->State == "cancelled") {
    if (record.Binding.Reasoning) {
      QUORVEL_RETURN_IF_ERROR(validateReasoningCancellationOn(session, record));
    }
    if (run.State != "interrupted" || !run.CompletedAt) return ErrRunJournal;
    return conversationRunOwnerOn(session, false, record.UpdatedAt, record);
  }
  if ((*job)->State == "succeeded" && (run.State == "completed" || run.State == "interrupted") &&
      run.CompletedAt) {
    QUORVEL_ASSIGN_OR_RETURN(conversationReplyState reply,
                             conversationReplyOn(session, record, record.UpdatedAt));
    if (reply.Published) return base::Status();
  }
  return ErrPendingControl;
}

base::Result<ConversationEventWrite> Store::PublishConversationLocalReply(
    const base::Context& ctx, const ControlRunSnapshot& expected, base::Time now) {
  if (!notificationTime(now)) return ErrRunJournal;
  ConversationEventWrite out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    out = ConversationEventWrite();
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot current, controlRunCurrentOn(s, expected));
    const ControlRunRecord& record = current.Record;
    if ((record.Version != 2 && record.Version != 3) ||
        (record.Phase != "terminal" && record.Phase != "settled" && record.Phase != "consumed")) {
      return ErrRunJournal;
    }
    QUORVEL_RETURN_IF_ERROR(conversationRunOwnerOn(s, false, now, record));
    base::Result<std::optional<corestore::AcceptedOperation>> op =
        operationOn(s, record.OperationID);
    if (!op.ok() || !*op) return ErrRunJournal;
    if ((*op)->AccountID != "local") {
      QUORVEL_ASSIGN_OR_RETURN(channelReplyState channel,
                               conversationChannelReplyOn(s, record, *op, now, true));
      if (!channel.Published) return ErrPendingControl;
      out.MessageProjectionInserted = channel.MessageInserted;
      return finishConversationOutputOn(s, now, record);
    }
    QUORVEL_ASSIGN_OR_RETURN(conversationReplyState reply, conversationReplyOn(s, record, now));
    if (!reply.Published) {
      base::Result<std::optional<corestore::DurableJob>> job = durableOn(s, record.JobID);
      if (!job.ok() || !*job) return ErrRunJournal;
      QUORVEL_ASSIGN_OR_RETURN(conversationRunSubject subject,
                               decodeConversationSubject(record.ConversationSnapshotJSON));
      QUORVEL_RETURN_IF_ERROR(PublishingLeaseOn(s, record, **job, subject, now).status());
      if (!reply.Event) return ErrConversationEvent;
      QUORVEL_ASSIGN_OR_RETURN(out, ingestConversationTextOn(s, *reply.Event, "assistant", true, now));
      QUORVEL_ASSIGN_OR_RETURN(conversationReplyState again, conversationReplyOn(s, record, now));
      if (!again.Published) return ErrConversationEvent;
    } else if (reply.Event) {
      out.EventID = reply.Event->id;
    }
    return finishConversationOutputOn(s, now, record);
  }));
  notifyJobs();
  return out;
}

}  // namespace quorvel::corestore
