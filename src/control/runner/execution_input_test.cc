// The execution input and scope of a conversation run: which message a job acts on, and
// whether a runner request belongs to the turn it is dispatched for.
#include "control/runner/execution_input.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/sha256.h"
#include "control/policy/core_execution_store.h"
#include "control/runner/errors.h"
#include "runner/domain/legacy.h"
#include "storage/corestore/errors.h"

namespace quorvel::runner {
namespace {

const char kOperation[] = "7d4e1c0a-3b2f-4a5e-9c8d-1f2e3d4c5b6a";
const char kRoot[] = "11111111-2222-4333-8444-555555555555";

corestore::AcceptedOperation Turn() {
  corestore::AcceptedOperation op;
  op.ID = kOperation;
  op.Kind = "agent_turn";
  op.AccountID = "local";
  op.ChatID = "chat-1";
  op.AgentID = "main";
  op.SourceTransportID = "msg-9";
  op.PrincipalJSON = R"({"origin":"local_interactive","role":"owner","sender_id":"o"})";
  return op;
}

v1::LegacyRunRequest Request() {
  v1::LegacyRunRequest request;
  request.set_run_id("run-1");
  v1::ThreadKey* key = request.mutable_thread_key();
  key->set_account_id("local");
  key->set_chat_id("chat-1");
  key->set_agent_id("main");
  return request;
}

const char kPayload[] =
    R"({"account_id":"local","chat_id":"chat-1","chat_kind":"direct","transport_id":"msg-9",)"
    R"("sender_id":"o","text":"hello","media":null,"unknown":[1,2]})";

TEST(MessageEnvelope, DecodesLeniently) {
  auto message = decodeMessageEnvelope(kPayload);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->TransportID, "msg-9");
  EXPECT_EQ(message->Text, "hello");
  EXPECT_FALSE(message->Media.has_value());
  EXPECT_FALSE(message->SenderDisplay.has_value());
  EXPECT_TRUE(decodeMessageEnvelope(R"({"media":{"kind":"image"}})")->Media.has_value());
  for (const char* bad : {R"({"text":5})", R"({"media":"x"})", "[]", "{", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(decodeMessageEnvelope(bad).Is(ErrBinding));
  }
}

TEST(ConversationScope, AcceptsOnlyTheTurnsOwnMessage) {
  const std::string continuation =
      std::string(R"({"root_operation_id":")") + kRoot + R"(","message":)" + kPayload + "}";
  const struct {
    const char* name;
    std::function<void(corestore::AcceptedOperation&, v1::LegacyRunRequest&)> change;
    std::string payload;
    bool ok;
  } kCases[] = {
      {"the turn's message", nullptr, kPayload, true},
      {"another operation kind", [](auto& op, auto&) { op.Kind = "agent_steer"; }, kPayload, false},
      {"no agent", [](auto& op, auto&) { op.AgentID.reset(); }, kPayload, false},
      {"another account in the thread",
       [](auto&, auto& r) { r.mutable_thread_key()->set_account_id("tg"); }, kPayload, false},
      {"another agent in the thread",
       [](auto&, auto& r) { r.mutable_thread_key()->set_agent_id("other"); }, kPayload, false},
      {"a delegation target",
       [](auto&, auto& r) { r.mutable_thread_key()->set_delegation_target("x"); }, kPayload, false},
      {"no thread key", [](auto&, auto& r) { r.clear_thread_key(); }, kPayload, false},
      {"another source message", [](auto& op, auto&) { op.SourceTransportID = "msg-8"; }, kPayload,
       false},
      {"no source message", [](auto& op, auto&) { op.SourceTransportID.reset(); }, kPayload, false},
      {"message of another chat", nullptr,
       R"({"account_id":"local","chat_id":"chat-2","transport_id":"msg-9","text":"x"})", false},
      {"message with media", nullptr,
       R"({"account_id":"local","chat_id":"chat-1","transport_id":"msg-9","text":"x",)"
       R"("media":{"kind":"image"}})",
       false},
      {"payload that does not decode", nullptr, R"({"text":1})", false},
      {"continuation under its request root",
       [](auto& op, auto&) {
         op.PrincipalJSON = std::string(R"({"request_root_operation_id":")") + kRoot + "\"}";
       },
       continuation, true},
      {"continuation under another root", nullptr, continuation, false},
      {"continuation naming itself as root",
       [](auto& op, auto&) {
         op.ID = kRoot;
         op.PrincipalJSON = std::string(R"({"request_root_operation_id":")") + kRoot + "\"}";
       },
       continuation, false},
      {"sentinel participation",
       [](auto& op, auto&) {
         op.PrincipalJSON = std::string(R"({"origin":"sentinel","role":"member",)") +
                            R"("sender_id":"quorvel:ambient","local_session":false,)" +
                            R"("operation_id":")" + kOperation + "\"}";
       },
       std::string(R"({"operation_id":")") + kOperation + "\"}", true},
      {"sentinel participation with an owner",
       [](auto& op, auto&) {
         op.PrincipalJSON = std::string(R"({"origin":"sentinel","role":"member",)") +
                            R"("sender_id":"quorvel:ambient","owner_id":"o",)" +
                            R"("operation_id":")" + kOperation + "\"}";
       },
       std::string(R"({"operation_id":")") + kOperation + "\"}", false},
      {"sentinel participation of another operation",
       [](auto& op, auto&) {
         op.PrincipalJSON = std::string(R"({"origin":"sentinel","role":"member",)") +
                            R"("sender_id":"quorvel:ambient","operation_id":")" + kOperation +
                            "\"}";
       },
       std::string(R"({"operation_id":")") + kRoot + "\"}", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    corestore::AcceptedOperation op = Turn();
    v1::LegacyRunRequest request = Request();
    if (c.change) c.change(op, request);
    auto message = conversationScope(&op, c.payload, &request);
    EXPECT_EQ(message.ok(), c.ok) << (message.ok() ? "" : message.error().message());
    if (!c.ok) {
      EXPECT_TRUE(message.Is(ErrBinding));
    } else {
      EXPECT_EQ(message->TransportID, "msg-9");
      EXPECT_TRUE(message->Text.has_value());
    }
  }
  EXPECT_TRUE(conversationScope(nullptr, kPayload, nullptr).Is(ErrBinding));
}

v1::Attachment Image(const std::string& path) {
  v1::Attachment attachment;
  attachment.mutable_local_image()->set_path(path);
  attachment.mutable_local_image()->set_media_type("image/png");
  return attachment;
}

TEST(PreparedMedia, AttachmentsMustMatchInOrder) {
  v1::StartRequest parent;
  parent.mutable_authority()->set_run_id("run-1");
  parent.mutable_candidate()->set_admission_id(kOperation);
  *parent.mutable_thread_key() = Request().thread_key();
  *parent.mutable_execution()->add_attachments() = Image("/a.png");
  *parent.mutable_execution()->add_attachments() = Image("/b.png");
  const struct {
    const char* name;
    std::vector<std::string> paths;
    bool exact;
  } kCases[] = {
      {"same images in order", {"/a.png", "/b.png"}, true},
      {"another order", {"/b.png", "/a.png"}, false},
      {"one fewer", {"/a.png"}, false},
      {"none", {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    v1::LegacyRunRequest request = Request();
    for (const std::string& path : c.paths) *request.add_attachments() = Image(path);
    EXPECT_EQ(exactPreparedMediaAttachments(&parent, &request), c.exact);
    corestore::AcceptedOperation op = Turn();
    EXPECT_TRUE(preparedMediaConversationScope(&op, kPayload, &request, &parent).Is(ErrBinding));
  }
  // A typed request without attachments never passes, even against an empty request.
  v1::StartRequest bare = parent;
  bare.mutable_execution()->clear_attachments();
  v1::LegacyRunRequest empty = Request();
  EXPECT_FALSE(exactPreparedMediaAttachments(&bare, &empty));
  v1::StartRequest no_candidate = parent;
  no_candidate.clear_candidate();
  v1::LegacyRunRequest both = Request();
  *both.add_attachments() = Image("/a.png");
  *both.add_attachments() = Image("/b.png");
  EXPECT_FALSE(exactPreparedMediaAttachments(&no_candidate, &both));
}

TEST(ExecutionMessage, ByJobKind) {
  policy::CoreExecutionStore pending(nullptr);  // the reads used here need no database
  corestore::JobOrigin with_agent;
  with_agent.AgentID = "main";
  const std::string agent_origin = *with_agent.SourceJSON();
  auto job = [](std::string kind, std::string payload, std::string origin) {
    corestore::DurableJob out;
    out.Kind = std::move(kind);
    out.PayloadJSON = std::move(payload);
    out.OriginJSON = std::move(origin);
    return out;
  };
  const struct {
    const char* name;
    corestore::DurableJob job;
    const base::Sentinel* want;  // null: the payload's message
  } kCases[] = {
      {"agent turn without an agent", job("agent_turn", kPayload, "{}"), nullptr},
      {"agent turn of an agent (no session retry command yet)",
       job("agent_turn", kPayload, agent_origin), nullptr},
      {"agent turn whose payload does not decode", job("agent_turn", "[]", "{}"), &ErrBinding},
      {"agent turn whose origin does not decode", job("agent_turn", kPayload, "[]"),
       &corestore::ErrJobOrigin},
      {"participation turn", job("participation_turn", kPayload, "{}"),
       &corestore::ErrPendingControl},
      {"continuation", job("conversation_continuation", kPayload, "{}"),
       &corestore::ErrPendingControl},
      {"another kind", job("agent_steer", kPayload, "{}"), &ErrBinding},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto message = conversationExecutionMessage(base::Context::Background(), &pending, &c.job, 1,
                                                base::Time{});
    if (c.want == nullptr) {
      ASSERT_TRUE(message.ok()) << message.error().message();
      EXPECT_EQ(message->first.Text, "hello");
      EXPECT_FALSE(message->second.has_value());
    } else {
      EXPECT_TRUE(message.Is(*c.want)) << (message.ok() ? "ok" : message.error().message());
    }
  }
  EXPECT_TRUE(
      conversationExecutionMessage(base::Context::Background(), &pending, nullptr, 1, base::Time{})
          .Is(ErrBinding));
  // Only an agent turn of an agent can have a retry input.
  const corestore::DurableJob steer = job("agent_steer", "{}", agent_origin);
  const corestore::DurableJob unowned = job("agent_turn", kPayload, "{}");
  EXPECT_FALSE(conversationRetryInput(base::Context::Background(), &steer)->has_value());
  EXPECT_FALSE(conversationRetryInput(base::Context::Background(), &unowned)->has_value());
}

}  // namespace
}  // namespace quorvel::runner

namespace quorvel::runner {
namespace {

TEST(BoundLegacyIdentity, RebuildsOnlyFromTheExactStoredRequest) {
  v1::LegacyRunRequest request = Request();
  request.set_run_id("5f0c2b8e-9a41-4d3e-8b7a-2c6d1e0f9a8b");
  request.set_capability("capability-token");
  request.set_context_epoch(7);
  request.set_prompt("hello");
  auto json = domain::LegacyRunRequestJSON(&request);
  ASSERT_TRUE(json.ok()) << json.error().message();
  auto digest = domain::LegacyRunRequestDigest(&request);
  ASSERT_TRUE(digest.ok());
  const BoundLegacyRun bound{
      "reasoning-0", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", request.run_id(), 7, *json,
      *digest,       base::Sha256Hex("capability-token")};
  const corestore::AcceptedOperation op = Turn();
  auto identity = boundLegacyIdentity(bound, &op);
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_EQ(identity->capability(), "capability-token");
  EXPECT_EQ(identity->execution_id(), bound.InvocationID);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(identity->thread_key(),
                                                                 request.thread_key()));

  const struct {
    const char* name;
    std::function<void(BoundLegacyRun&, corestore::AcceptedOperation&)> change;
  } kCases[] = {
      // The same request re-encoded with other spacing no longer matches its digest.
      {"re-encoded request", [](auto& b, auto&) { b.RequestJSON.insert(1, " "); }},
      {"another run", [](auto& b, auto&) { b.RunID = "6f0c2b8e-9a41-4d3e-8b7a-2c6d1e0f9a8b"; }},
      {"another context epoch", [](auto& b, auto&) { b.ContextEpoch = 8; }},
      {"another capability", [](auto& b, auto&) { b.CapabilitySHA256 = base::Sha256Hex("x"); }},
      {"operation of another chat", [](auto&, auto& o) { o.ChatID = "chat-2"; }},
      {"operation without agent", [](auto&, auto& o) { o.AgentID.reset(); }},
      {"request that does not decode", [](auto& b, auto&) { b.RequestJSON = "[]"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BoundLegacyRun changed = bound;
    corestore::AcceptedOperation changed_op = op;
    c.change(changed, changed_op);
    EXPECT_TRUE(boundLegacyIdentity(changed, &changed_op).Is(ErrBinding));
  }
  EXPECT_TRUE(boundLegacyIdentity(bound, nullptr).Is(ErrBinding));
  // An execution id that is no UUID is the contract domain's refusal.
  BoundLegacyRun no_uuid = bound;
  no_uuid.InvocationID = "not-a-uuid";
  auto refused = boundLegacyIdentity(no_uuid, &op);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(refused.Is(ErrBinding));
}

}  // namespace
}  // namespace quorvel::runner
