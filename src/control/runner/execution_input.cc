#include "control/runner/execution_input.h"

#include <google/protobuf/util/message_differencer.h>

#include <charconv>

#include "base/json_value.h"
#include "base/sha256.h"
#include "control/runner/errors.h"
#include "runner/domain/canonical.h"
#include "runner/domain/legacy.h"
#include "runner/domain/lifetime.h"
#include "storage/corestore/errors.h"

namespace quorvel::runner {

namespace {

using base::json::Value;

constexpr std::string_view kAmbientSender = "quorvel:ambient";

bool protoEqual(const google::protobuf::Message& a, const google::protobuf::Message& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

// Lenient member readers: an absent member or null leaves the field as it is; a member of
// another type fails the decoding.
bool readText(const Value& object, std::string_view key, std::string* out) {
  const Value* member = object.Find(key);
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  *out = member->text;
  return true;
}

bool readText(const Value& object, std::string_view key, std::optional<std::string>* out) {
  const Value* member = object.Find(key);
  if (member == nullptr || member->is_null()) return true;
  if (!member->is_string()) return false;
  *out = member->text;
  return true;
}

bool readBool(const Value& object, std::string_view key, bool* out) {
  const Value* member = object.Find(key);
  if (member == nullptr || member->is_null()) return true;
  if (member->kind != Value::Kind::kBool) return false;
  *out = member->boolean;
  return true;
}

base::Result<Value> parseObject(std::string_view json) {
  base::Result<Value> value = base::json::Parse(json);
  if (!value.ok() || !value->is_object()) return ErrBinding;
  return value;
}

base::Result<MessageEnvelope> envelopeOf(const Value& object) {
  if (!object.is_object()) return ErrBinding;
  base::Result<MessageEnvelope> decoded =
      corestore::DecodeMessageEnvelope(base::json::Encode(object));
  if (!decoded.ok()) return ErrBinding;
  return decoded;
}

// The principal of a turn as the scope reads it.
struct ScopePrincipal {
  std::string origin;
  std::string role;
  std::string sender_id;
  std::optional<std::string> owner_id;
  bool local_session = false;
  std::string operation_id;
  std::string request_root_operation_id;
};

std::optional<ScopePrincipal> principalOf(std::string_view json) {
  base::Result<Value> object = parseObject(json);
  if (!object.ok()) return std::nullopt;
  ScopePrincipal out;
  const bool read = readText(*object, "origin", &out.origin) &&
                    readText(*object, "role", &out.role) &&
                    readText(*object, "sender_id", &out.sender_id) &&
                    readText(*object, "owner_id", &out.owner_id) &&
                    readBool(*object, "local_session", &out.local_session) &&
                    readText(*object, "operation_id", &out.operation_id) &&
                    readText(*object, "request_root_operation_id", &out.request_root_operation_id);
  if (!read) return std::nullopt;
  return out;
}

// The request's thread is exactly the operation's conversation, without delegation.
bool sameThread(const corestore::AcceptedOperation& operation,
                const v1::LegacyRunRequest& request) {
  if (!request.has_thread_key()) return false;
  const v1::ThreadKey& key = request.thread_key();
  return !key.has_delegation_target() && key.account_id() == operation.AccountID &&
         key.chat_id() == operation.ChatID && operation.AgentID &&
         key.agent_id() == *operation.AgentID;
}

base::Result<MessageEnvelope> sentinelScope(const corestore::AcceptedOperation& operation,
                                            std::string_view payload,
                                            const ScopePrincipal& principal) {
  std::string payload_operation;
  base::Result<Value> object = parseObject(payload);
  if (!object.ok() || !readText(*object, "operation_id", &payload_operation)) return ErrBinding;
  if (payload_operation != operation.ID || principal.role != "member" ||
      principal.sender_id != kAmbientSender || principal.owner_id || principal.local_session ||
      principal.operation_id != operation.ID || !operation.SourceTransportID) {
    return ErrBinding;
  }
  MessageEnvelope out;
  out.AccountID = operation.AccountID;
  out.ChatID = operation.ChatID;
  out.TransportID = *operation.SourceTransportID;
  out.SenderID = std::string(kAmbientSender);
  out.Text = "";
  return out;
}

base::Result<MessageEnvelope> messageScope(const corestore::AcceptedOperation& operation,
                                           std::string_view payload,
                                           const std::optional<ScopePrincipal>& principal) {
  QUORVEL_ASSIGN_OR_RETURN(Value object, parseObject(payload));
  QUORVEL_ASSIGN_OR_RETURN(MessageEnvelope message, envelopeOf(object));
  if (!message.Text) {
    // A continuation: the payload carries the message it continues, under the request root
    // the turn's principal names.
    std::string root;
    if (!readText(object, "root_operation_id", &root) || !principal || root.empty() ||
        root == operation.ID || root != principal->request_root_operation_id) {
      return ErrBinding;
    }
    const Value* inner = object.Find("message");
    if (inner == nullptr) return ErrBinding;
    QUORVEL_ASSIGN_OR_RETURN(message, envelopeOf(*inner));
    // Media is allowed only with at least one decoded continuation visual, which the
    // planner's visual inputs provide; without them a media message stays refused.
    if (message.Media) return ErrBinding;
  }
  if (!message.Text || message.Media || message.AccountID != operation.AccountID ||
      message.ChatID != operation.ChatID || !operation.SourceTransportID ||
      *operation.SourceTransportID != message.TransportID) {
    return ErrBinding;
  }
  return message;
}

}  // namespace

base::Result<MessageEnvelope> decodeMessageEnvelope(std::string_view json) {
  base::Result<MessageEnvelope> decoded = corestore::DecodeMessageEnvelope(json);
  if (!decoded.ok()) return ErrBinding;
  return decoded;
}

base::Result<std::pair<MessageEnvelope, std::optional<policy::ContinuationExecutionMaterial>>>
conversationExecutionMessage(const base::Context& ctx, policy::ExecutionStore* store,
                             const corestore::DurableJob* job, int64_t revision, base::Time now) {
  if (job == nullptr) return ErrBinding;
  if (job->Kind == "participation_turn") {
    if (store == nullptr) return ErrBinding;
    QUORVEL_RETURN_IF_ERROR(
        store->SentinelParticipationExecution(ctx, *job, revision, now).status());
    // The participation message comes with the participation store's material.
    return ErrBinding;
  }
  if (job->Kind == "conversation_continuation") {
    if (store == nullptr) return ErrBinding;
    QUORVEL_RETURN_IF_ERROR(store->ContinuationExecution(ctx, *job, revision, now).status());
    // The message and its visual inputs come with the continuation store's material.
    return ErrBinding;
  }
  if (job->Kind != "agent_turn") return ErrBinding;
  QUORVEL_ASSIGN_OR_RETURN(MessageEnvelope message, decodeMessageEnvelope(job->PayloadJSON));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<std::string> retry, conversationRetryInput(ctx, job));
  if (retry) message.Text = std::move(retry);
  return std::make_pair(std::move(message), std::optional<policy::ContinuationExecutionMaterial>());
}

base::Result<std::optional<std::string>> conversationRetryInput(const base::Context&,
                                                                const corestore::DurableJob* job) {
  if (job == nullptr || job->Kind != "agent_turn") return std::optional<std::string>();
  QUORVEL_RETURN_IF_ERROR(decodeMessageEnvelope(job->PayloadJSON).status());
  QUORVEL_RETURN_IF_ERROR(job->Origin().status());
  // A session's retry command is recorded by the session store, which this build lacks, so
  // no turn can have one yet.
  return std::optional<std::string>();
}

base::Result<MessageEnvelope> conversationScope(const corestore::AcceptedOperation* operation,
                                                std::string_view payload,
                                                const v1::LegacyRunRequest* request) {
  if (operation == nullptr || request == nullptr || operation->Kind != "agent_turn" ||
      !operation->AgentID || !sameThread(*operation, *request)) {
    return ErrBinding;
  }
  const std::optional<ScopePrincipal> principal = principalOf(operation->PrincipalJSON);
  if (principal && principal->origin == "sentinel") {
    return sentinelScope(*operation, payload, *principal);
  }
  return messageScope(*operation, payload, principal);
}

base::Result<MessageEnvelope> conversationScopeWithAuthority(
    const base::Context&, const corestore::AcceptedOperation* operation, std::string_view payload,
    const v1::LegacyRunRequest* request, ConversationPlanAuthority*, std::string_view) {
  // The one further case needs a reasoning attempt authority with its parent plan; no
  // authority of this build is one, so the ordinary answer, acceptance or refusal, stands.
  return conversationScope(operation, payload, request);
}

bool exactPreparedMediaAttachments(const v1::StartRequest* parent,
                                   const v1::LegacyRunRequest* request) {
  if (parent == nullptr || request == nullptr || !parent->has_authority() ||
      !parent->has_candidate() || !parent->has_execution()) {
    return false;
  }
  const auto& typed = parent->execution().attachments();
  const auto& legacy = request->attachments();
  if (typed.empty() || typed.size() != legacy.size()) return false;
  for (int i = 0; i < typed.size(); ++i) {
    if (!typed[i].has_local_image() || !protoEqual(typed[i], legacy[i])) return false;
  }
  return true;
}

base::Result<MessageEnvelope> preparedMediaConversationScope(
    const corestore::AcceptedOperation* operation, std::string_view payload,
    const v1::LegacyRunRequest* request, const v1::StartRequest* parent) {
  if (operation == nullptr || operation->Kind != "agent_turn" || !operation->AgentID ||
      !operation->SourceTransportID || request == nullptr || !sameThread(*operation, *request) ||
      !exactPreparedMediaAttachments(parent, request)) {
    return ErrBinding;
  }
  if (parent->candidate().admission_id() != operation->ID || !parent->has_thread_key() ||
      !protoEqual(parent->thread_key(), request->thread_key()) ||
      parent->authority().run_id() != request->run_id()) {
    return ErrBinding;
  }
  base::Result<MessageEnvelope> message = decodeMessageEnvelope(payload);
  if (!message.ok() || !message->Media || message->AccountID != operation->AccountID ||
      message->ChatID != operation->ChatID ||
      message->TransportID != *operation->SourceTransportID) {
    return ErrBinding;
  }
  // The message must also have a canonical stored form, which only the conversation turn
  // store's encoder of the media tree can prove; until it is here the scope is refused.
  return ErrBinding;
}

base::Result<v1::LegacyExecutionIdentity> boundLegacyIdentity(
    const BoundLegacyRun& binding, const corestore::AcceptedOperation* operation) {
  QUORVEL_ASSIGN_OR_RETURN(Value request, parseObject(binding.RequestJSON));
  std::string run_id;
  std::string capability;
  if (!readText(request, "run_id", &run_id) || !readText(request, "capability", &capability)) {
    return ErrBinding;
  }
  uint64_t epoch = 0;
  const Value* epoch_value = request.Find("context_epoch");
  if (epoch_value != nullptr && !epoch_value->is_null()) {
    if (epoch_value->kind != Value::Kind::kNumber) return ErrBinding;
    const std::string& literal = epoch_value->text;
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), epoch);
    if (ec != std::errc() || end != literal.data() + literal.size()) return ErrBinding;
  }
  const Value* key = request.Find("thread_key");
  if (key == nullptr || !key->is_object()) return ErrBinding;
  v1::ThreadKey thread;
  std::optional<std::string> delegation;
  std::string account, chat, agent;
  if (!readText(*key, "account_id", &account) || !readText(*key, "chat_id", &chat) ||
      !readText(*key, "agent_id", &agent) || !readText(*key, "delegation_target", &delegation) ||
      delegation) {
    return ErrBinding;
  }
  thread.set_account_id(account);
  thread.set_chat_id(chat);
  thread.set_agent_id(agent);
  // The digest covers the stored bytes, never a re-encoding of them.
  if (run_id != binding.RunID || epoch != binding.ContextEpoch ||
      domain::unframedDigest(domain::kTagLegacyRequest, binding.RequestJSON) !=
          binding.RequestDigest ||
      base::Sha256Hex(capability) != binding.CapabilitySHA256) {
    return ErrBinding;
  }
  if (operation == nullptr || !operation->AgentID || account != operation->AccountID ||
      chat != operation->ChatID || agent != *operation->AgentID) {
    return ErrBinding;
  }
  v1::LegacyExecutionIdentity identity;
  identity.set_worker_id(binding.WorkerID);
  identity.set_execution_id(binding.InvocationID);
  identity.set_run_id(binding.RunID);
  identity.set_capability(capability);
  identity.set_context_epoch(binding.ContextEpoch);
  *identity.mutable_thread_key() = thread;
  identity.set_request_digest(binding.RequestDigest);
  QUORVEL_RETURN_IF_ERROR(domain::LegacyAdmissionBinding(&identity).status());
  return identity;
}

}  // namespace quorvel::runner
