#include "control/policy/lease.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json_writer.h"
#include "base/sha256.h"
#include "control/policy/errors.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::policy {
namespace {

const base::Context kCtx = base::Context::Background();
const base::Sentinel ErrTestRead("test store read failed");

// Revision 1: "+15550002222" is trusted in group@g.us, routed to "main".
constexpr std::string_view kConfig = R"({"primary_owner_id":"alice","primary_agent_id":"main",
"accounts":{"wa":{}},"owners":{"alice":{"display_name":"A","identities":{"wa":["+15550001111"]}}},
"agents":{"main":{},"helper":{}},
"routing":{"sender_roles":{"wa":{"+15550002222":"trusted"}},
"routes":{"g":{"account":"wa","conversation":"group@g.us","agent":"main","access":{"roles":["owner","trusted"]}}}},
"automations":{"x":{"enabled":true,"run":{"agent":"main"},"delivery":{"route":"g"}}}})";

std::string Replaced(std::string_view from, std::string_view to) {
  std::string s(kConfig);
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

StoredConfiguration Saved(int64_t id, std::string json) {
  StoredConfiguration c;
  c.ID = id;
  c.SHA256 = base::Sha256Hex(json);
  c.JSON = std::move(json);
  return c;
}

constexpr std::string_view kOp = "7f000000-0000-4000-8000-00000000000a";
constexpr std::string_view kRoot = "7f000000-0000-4000-8000-00000000000b";

std::string Origin(std::string_view op, uint64_t generation = 4, uint64_t lane = 9,
                   std::string_view agent = "main") {
  base::json::Writer w;
  w.BeginObject()
      .Key("agent_id")
      .String(agent)
      .Key("run_id")
      .String("7f000000-0000-4000-8000-0000000000ff")
      .Key("account_id")
      .String("wa")
      .Key("chat_id")
      .String("group@g.us")
      .Key("operation_id")
      .String(op)
      .Key("owns_operation")
      .Bool(true)
      .Key("lane_sequence")
      .Uint(lane)
      .Key("generation")
      .Uint(generation)
      .EndObject();
  return w.Take();
}

std::string PrincipalJSON(std::string_view sender, std::string_view role,
                          std::string_view origin = "interactive") {
  base::json::Writer w;
  w.BeginObject()
      .Key("account_id")
      .String("wa")
      .Key("channel")
      .String("whatsapp")
      .Key("chat_id")
      .String("group@g.us")
      .Key("chat_kind")
      .String("group")
      .Key("sender_id")
      .String(sender)
      .Key("role")
      .String(role)
      .Key("local_session")
      .Bool(false)
      .Key("origin")
      .String(origin)
      .EndObject();
  return w.Take();
}

AcceptedOperation Operation(std::string_view id, std::string_view kind, std::string principal) {
  AcceptedOperation op;
  op.ID = std::string(id);
  op.Kind = std::string(kind);
  op.State = "running";
  op.AccountID = "wa";
  op.ChatID = "group@g.us";
  op.AgentID = "main";
  op.LaneSequence = 9;
  op.Generation = 4;
  op.PrincipalJSON = std::move(principal);
  op.ConfigRevision = 1;
  op.JobID = "job-1";
  op.CreatedAt = "2027-01-15T08:00:00+00:00";
  op.UpdatedAt = op.CreatedAt;
  return op;
}

// A store double that answers from fields the test sets, as the store would read them.
class FakeStore : public ExecutionStore {
 public:
  ExecutionSnapshot snapshot;
  std::optional<base::Error> read_error;
  std::optional<ContinuationExecutionMaterial> continuation;
  std::optional<SentinelParticipationMaterial> participation;
  TaskExecutionSnapshot task_snapshot;
  std::optional<TaskEvent> task_event;
  std::vector<RuntimeEvent> events;
  int reads = 0;

  base::Result<std::optional<ExecutionSnapshot>> ReadExecutionSnapshot(
      const base::Context&, std::string_view job_id) override {
    ++reads;
    if (read_error) return *read_error;
    if (snapshot.Job.ID != job_id) return std::optional<ExecutionSnapshot>();
    return std::optional<ExecutionSnapshot>(snapshot);
  }
  base::Result<ContinuationExecutionMaterial> ContinuationExecution(const base::Context&,
                                                                    const DurableJob&, int64_t,
                                                                    base::Time) override {
    if (!continuation) return ErrTestRead;
    return *continuation;
  }
  base::Result<SentinelParticipationMaterial> SentinelParticipationExecution(const base::Context&,
                                                                             const DurableJob&,
                                                                             int64_t,
                                                                             base::Time) override {
    if (!participation) return base::Error::Message("Sentinel source contract invalid");
    return *participation;
  }
  base::Result<TaskExecutionSnapshot> ReadTaskExecutionSnapshot(const base::Context&,
                                                                std::string_view) override {
    return task_snapshot;
  }
  base::Result<std::optional<TaskEvent>> LatestTaskEvent(const base::Context&, std::string_view,
                                                         std::string_view) override {
    return task_event;
  }
  base::Result<std::vector<RuntimeEvent>> RuntimeEventsAfter(const base::Context&, int64_t,
                                                             int) override {
    return events;
  }
};

const base::Time kNow = base::Time::FromUnix(1'900'000'000);  // 2030-03-17

class InteractiveGrantTest : public ::testing::Test {
 public:
  void SetUp() override {
    store_ = FakeStore();
    lease_ = DurableJob();
    lease_.ID = "job-1";
    lease_.Queue = "conversation";
    lease_.Kind = "agent_turn";
    lease_.OriginJSON = Origin(kOp);
    lease_.State = "running";
    lease_.PayloadJSON = R"({"turn":1})";
    lease_.LeaseOwner = "worker-1";
    lease_.LeaseToken = "token-1";
    lease_.LeaseExpiresAt = "2031-01-01T00:00:00.5Z";
    store_.snapshot.Job = lease_;
    store_.snapshot.Operation =
        Operation(kOp, "agent_turn", PrincipalJSON("+15550002222", "trusted"));
    store_.snapshot.Root = Operation(kRoot, "agent_turn", PrincipalJSON("+15550001111", "owner"));
    store_.snapshot.Root->PrincipalJSON =
        R"({"account_id":"wa","channel":"whatsapp","chat_id":"group@g.us","chat_kind":"group","sender_id":"+15550001111","owner_id":"alice","role":"owner","local_session":false,"origin":"interactive"})";
    store_.snapshot.Configuration = Saved(1, std::string(kConfig));
    store_.snapshot.Generation = 4;
  }

  InteractiveLeaseAuthority Authority() {
    return NewInteractiveLeaseAuthority(&store_, [] { return kNow; }).value();
  }

  FakeStore store_;
  DurableJob lease_;
};

TEST_F(InteractiveGrantTest, GrantsTheCurrentTurn) {
  auto grant = Authority().Grant(kCtx, &lease_);
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ(grant->OperationID(), kOp);
  EXPECT_EQ(grant->RootOperationID(), kRoot);
  EXPECT_EQ(grant->Principal().SenderID, "+15550002222");
  EXPECT_EQ(grant->Principal().OperationID, kOp);
  EXPECT_EQ(grant->Configuration()->Revision(), 1);
  // The principal handed out is a copy.
  Principal copy = grant->Principal();
  copy.DelegationChain.push_back("x");
  copy.OwnerID = "y";
  EXPECT_TRUE(grant->Principal().DelegationChain.empty());
  EXPECT_FALSE(grant->Principal().OwnerID.has_value());
}

// The job was admitted under revision 1; before it runs, the active configuration changes.
TEST_F(InteractiveGrantTest, ConfigurationChangedSinceAdmissionRefusesExecution) {
  ASSERT_TRUE(Authority().ValidateLease(kCtx, &lease_).ok());
  const struct {
    const char* name;
    std::string json;
  } kChanges[] = {
      {"sender now blocked",
       Replaced(R"("+15550002222":"trusted")", R"("+15550002222":"blocked")")},
      {"sender demoted to member",
       Replaced(R"("+15550002222":"trusted")", R"("+15550002222":"member")")},
      {"root's owner removed",
       Replaced(R"("identities":{"wa":["+15550001111"]})", R"("identities":{})")},
      {"route sends the chat to another agent",
       Replaced(R"("agent":"main")", R"("agent":"helper")")},
      {"route no longer admits the role",
       Replaced(R"("roles":["owner","trusted"])", R"("roles":["owner"])")},
      {"route now binds another chat",
       Replaced(R"("conversation":"group@g.us")", R"("conversation":"other@g.us")")},
      {"account disabled",
       Replaced(R"("accounts":{"wa":{}})", R"("accounts":{"wa":{"enabled":false}})")},
  };
  for (const auto& c : kChanges) {
    SCOPED_TRACE(c.name);
    store_.snapshot.Configuration = Saved(2, c.json);
    EXPECT_TRUE(Authority().Grant(kCtx, &lease_).Is(ErrAuthority));
  }
  store_.snapshot.Configuration = Saved(2, std::string(kConfig));
  EXPECT_TRUE(Authority().Grant(kCtx, &lease_).ok());
}

TEST_F(InteractiveGrantTest, RefusesChangedLeaseJobOrRequest) {
  const struct {
    const char* name;
    std::function<void(InteractiveGrantTest&)> change;
    const base::Sentinel& want;
  } kCases[] = {
      {"reclaimed by another worker", [](auto& t) { t.store_.snapshot.Job.LeaseToken = "token-2"; },
       ErrAuthority},
      {"stored lease owner gone", [](auto& t) { t.store_.snapshot.Job.LeaseOwner.reset(); },
       ErrAuthority},
      {"expiry missing", [](auto& t) { t.store_.snapshot.Job.LeaseExpiresAt.reset(); },
       ErrAuthority},
      {"expiry unreadable", [](auto& t) { t.store_.snapshot.Job.LeaseExpiresAt = "soon"; },
       ErrAuthority},
      {"expiry passed",
       [](auto& t) { t.store_.snapshot.Job.LeaseExpiresAt = "2030-03-17T17:46:40Z"; },
       ErrAuthority},
      {"job cancelled", [](auto& t) { t.store_.snapshot.Job.CancellationRequested = true; },
       ErrAuthority},
      {"lease cancelled", [](auto& t) { t.lease_.CancellationRequested = true; }, ErrAuthority},
      {"lease without token", [](auto& t) { t.lease_.LeaseToken.reset(); }, ErrAuthority},
      {"payload changed", [](auto& t) { t.store_.snapshot.Job.PayloadJSON = "{}"; }, ErrAuthority},
      {"root cancelling", [](auto& t) { t.store_.snapshot.Root->State = "cancelling"; },
       ErrAuthority},
      {"root cancelled", [](auto& t) { t.store_.snapshot.Root->State = "cancelled"; },
       ErrAuthority},
      {"root superseded", [](auto& t) { t.store_.snapshot.Root->State = "superseded"; },
       ErrAuthority},
      {"operation cancelled",
       [](auto& t) { t.store_.snapshot.Operation->CancellationRequested = true; }, ErrAuthority},
      {"generation advanced", [](auto& t) { t.store_.snapshot.Generation = 5; }, ErrAuthority},
      {"stored origin lane changed",
       [](auto& t) { t.store_.snapshot.Job.OriginJSON = Origin(kOp, 4, 10); }, ErrAuthority},
      {"stored origin agent changed",
       [](auto& t) { t.store_.snapshot.Job.OriginJSON = Origin(kOp, 4, 9, "helper"); },
       ErrAuthority},
      {"operation of another kind",
       [](auto& t) { t.store_.snapshot.Operation->Kind = "agent_steer"; }, ErrAuthority},
      {"no configuration active", [](auto& t) { t.store_.snapshot.Configuration.reset(); },
       ErrAuthority},
      {"stored origin unreadable", [](auto& t) { t.store_.snapshot.Job.OriginJSON = "[]"; },
       ErrJobOrigin},
      {"configuration digest wrong",
       [](auto& t) { t.store_.snapshot.Configuration->SHA256 = std::string(64, '0'); },
       ErrSnapshot},
      {"principal undecodable", [](auto& t) { t.store_.snapshot.Operation->PrincipalJSON = "{}"; },
       ErrSnapshot},
      {"store read fails", [](auto& t) { t.store_.read_error = base::Error(ErrTestRead); },
       ErrTestRead},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    store_.read_error.reset();
    c.change(*this);
    auto got = Authority().Grant(kCtx, &lease_);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().message();
  }
}

TEST_F(InteractiveGrantTest, SteeringHasItsOwnEntry) {
  lease_.Kind = "agent_steer";
  store_.snapshot.Job = lease_;
  store_.snapshot.Operation->Kind = "agent_steer";
  store_.snapshot.Root.reset();  // the store reads roots only for agent turns
  EXPECT_TRUE(Authority().Grant(kCtx, &lease_).Is(ErrAuthority));
  auto grant = Authority().GrantSteering(kCtx, &lease_);
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ(grant->RootOperationID(), kOp);
  DurableJob turn = lease_;
  turn.Kind = "agent_turn";
  int reads = store_.reads;
  EXPECT_TRUE(Authority().GrantSteering(kCtx, &turn).Is(ErrAuthority));
  EXPECT_EQ(store_.reads, reads);  // refused before anything is read
  EXPECT_TRUE(Authority().GrantSteering(kCtx, nullptr).Is(ErrAuthority));
}

TEST_F(InteractiveGrantTest, ContinuationMustMatchItsRetainedMaterial) {
  lease_.Kind = "conversation_continuation";
  store_.snapshot.Job = lease_;
  ContinuationExecutionMaterial material{*store_.snapshot.Operation, *store_.snapshot.Root};
  material.Operation.State = "queued";  // ignored by the binding comparison
  material.Operation.ResultJSON = "{}";
  store_.continuation = material;
  EXPECT_TRUE(Authority().Grant(kCtx, &lease_).ok());
  store_.continuation->Root.LaneSequence = 8;
  EXPECT_TRUE(Authority().Grant(kCtx, &lease_).Is(ErrAuthority));
  store_.continuation.reset();  // the material cannot be read
  EXPECT_TRUE(Authority().Grant(kCtx, &lease_).Is(ErrAuthority));
}

TEST_F(InteractiveGrantTest, ParticipationTurn) {
  DurableJob job = lease_;
  job.Kind = "participation_turn";
  AcceptedOperation op = *store_.snapshot.Operation;
  op.PrincipalJSON =
      R"({"account_id":"wa","channel":"whatsapp","chat_id":"group@g.us","chat_kind":"group","sender_id":"quorvel:ambient","role":"member","local_session":false,"origin":"sentinel","operation_id":"7f000000-0000-4000-8000-00000000000a"})";
  store_.snapshot.Operation = op;
  store_.participation = SentinelParticipationMaterial{op};
  auto authority = NewConversationLeaseAuthority(&store_, [] { return kNow; }).value();
  auto grant = authority.Grant(kCtx, &job);
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ((*grant)->RootOperationID(), (*grant)->OperationID());
  EXPECT_EQ((*grant)->Principal().Origin, "sentinel");

  const struct {
    const char* name;
    std::string from, to;
  } kShapes[] = {
      {"trusted", R"("role":"member")", R"("role":"trusted")"},
      {"with owner", R"("role":"member")", R"("role":"member","owner_id":"alice")"},
      {"local session", R"("local_session":false)", R"("local_session":true)"},
      {"other sender", "quorvel:ambient", "quorvel:other"},
  };
  for (const auto& s : kShapes) {
    SCOPED_TRACE(s.name);
    AcceptedOperation changed = op;
    changed.PrincipalJSON.replace(changed.PrincipalJSON.find(s.from), s.from.size(), s.to);
    store_.snapshot.Operation = changed;
    store_.participation = SentinelParticipationMaterial{changed};
    EXPECT_TRUE(authority.Grant(kCtx, &job).Is(ErrAuthority));
  }
  store_.snapshot.Operation = op;
  store_.participation.reset();
  auto refused = authority.Grant(kCtx, &job);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Sentinel source contract invalid");
  // Other jobs go to the interactive authority.
  store_.participation = SentinelParticipationMaterial{op};
  store_.snapshot.Operation =
      Operation(kOp, "agent_turn", PrincipalJSON("+15550002222", "trusted"));
  auto turn = authority.Grant(kCtx, &lease_);
  ASSERT_TRUE(turn.ok()) << turn.error().message();
  EXPECT_EQ((*turn)->RootOperationID(), kRoot);
}

class TaskCompletionTest : public ::testing::Test {
 public:
  void SetUp() override {
    store_ = FakeStore();
    lease_ = DurableJob();
    request_ = CompletionRequest();
    lease_.ID = "job-7";
    lease_.Queue = "background";
    lease_.Kind = "background_agent_turn";
    lease_.OriginJSON = Origin(kOp);
    lease_.State = "running";
    lease_.PayloadJSON = R"({"task_id":"task-1"})";
    lease_.LeaseOwner = "worker-1";
    lease_.LeaseToken = "token-1";
    lease_.LeaseExpiresAt = "2031-01-01T00:00:00Z";
    // Task principals are stored in canonical form.
    const std::string principal =
        *corestore::CanonicalStoredJSON(PrincipalJSON("+15550002222", "trusted", "background"));
    TaskRecord task;
    task.ID = "task-1";
    task.OperationID = std::string(kOp);
    task.OriginAccountID = "wa";
    task.OriginChatID = "group@g.us";
    task.AgentID = "main";
    task.RequesterID = "+15550002222";
    task.PrincipalJSON = principal;
    task.State = "running";
    task.CreatedAt = base::Time::FromUnix(1'800'000'100);
    AcceptedOperation op = Operation(kOp, "background_task", principal);
    op.JobID = "job-7";
    store_.task_snapshot.Task = task;
    store_.task_snapshot.Operation = op;
    store_.task_snapshot.Job = lease_;
    store_.task_snapshot.Configuration = Saved(1, std::string(kConfig));
    store_.task_snapshot.Generation = 4;
    request_.Build = {"task-1", task.CreatedAt};
    request_.AccountID = "wa";
    request_.ChatID = "group@g.us";
    request_.OperationID = std::string(kOp);
    request_.PrincipalJSON = principal;
    request_.ConfigurationRevision = 1;
  }

  base::Status Validate() {
    auto authority = NewTaskCompletionAuthority(&store_, &lease_, [] { return kNow; });
    if (!authority.ok()) return authority.error();
    return authority->ValidateCompletion(kCtx, request_);
  }

  FakeStore store_;
  DurableJob lease_;
  CompletionRequest request_;
};

TEST_F(TaskCompletionTest, CommitsOnlyUnderCurrentAuthority) {
  EXPECT_TRUE(Validate().ok()) << Validate().message();
  const struct {
    const char* name;
    std::function<void(TaskCompletionTest&)> change;
  } kCases[] = {
      {"another revision is active",
       [](auto& t) { t.store_.task_snapshot.Configuration = Saved(2, std::string(kConfig)); }},
      {"task cancelled", [](auto& t) { t.store_.task_snapshot.Task->State = "cancelled"; }},
      {"payload names another task",
       [](auto& t) { t.store_.task_snapshot.Job->PayloadJSON = R"({"task_id":"task-2"})"; }},
      {"requester now blocked",
       [](auto& t) {
         t.store_.task_snapshot.Configuration =
             Saved(1, Replaced(R"("+15550002222":"trusted")", R"("+15550002222":"blocked")"));
       }},
      {"route now sends the chat to another agent",
       [](auto& t) {
         t.store_.task_snapshot.Configuration =
             Saved(1, Replaced(R"("agent":"main")", R"("agent":"helper")"));
       }},
      {"lease reclaimed", [](auto& t) { t.store_.task_snapshot.Job->LeaseToken = "token-2"; }},
      {"created at differs", [](auto& t) { t.request_.Build.CreatedAt.nanos = 1; }},
      {"automation principal on a background task",
       [](auto& t) {
         // Current as an automation principal, but not admitted as a request's task.
         const std::string automation =
             R"({"account_id":"wa","automation_id":"x","chat_id":"group@g.us","chat_kind":"automation","config_revision":1,"delegation_chain":[],"delivery_route":"g","local_session":false,"role":"member","sender_id":"automation:x"})";
         t.store_.task_snapshot.Task->PrincipalJSON = automation;
         t.store_.task_snapshot.Task->RequesterID = "automation:x";
         t.store_.task_snapshot.Operation->PrincipalJSON = automation;
         t.request_.PrincipalJSON = automation;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change(*this);
    EXPECT_TRUE(Validate().Is(ErrAuthority)) << Validate().message();
  }
}

TEST_F(TaskCompletionTest, ConstructorRefusesOtherLeases) {
  lease_.Kind = "agent_turn";
  EXPECT_TRUE(NewTaskCompletionAuthority(&store_, &lease_, nullptr).Is(ErrAuthority));
  lease_.Kind = "background_agent_turn";
  lease_.LeaseToken.reset();
  EXPECT_TRUE(NewTaskCompletionAuthority(&store_, &lease_, nullptr).Is(ErrAuthority));
  EXPECT_TRUE(NewTaskCompletionAuthority(nullptr, &lease_, nullptr).Is(ErrAuthority));
}

}  // namespace
}  // namespace quorvel::policy

namespace quorvel::policy {
namespace {

TEST_F(TaskCompletionTest, AutomationTaskNeedsItsTriggeringEvent) {
  const std::string automation =
      R"({"account_id":"wa","automation_id":"x","chat_id":"group@g.us","chat_kind":"automation","config_revision":1,"delegation_chain":[],"delivery_route":"g","local_session":false,"role":"member","sender_id":"automation:x"})";
  auto arrange = [&](TaskCompletionTest& t) {
    t.store_.task_snapshot.Task->PrincipalJSON = automation;
    t.store_.task_snapshot.Task->RequesterID = "automation:x";
    t.request_.PrincipalJSON = automation;
    AcceptedOperation& op = *t.store_.task_snapshot.Operation;
    op.Kind = "automation";
    op.PrincipalJSON = automation;
    op.ConfigRevision = 1;
    op.SourceRevision = 5;
    op.AuthorityFingerprint =
        automationFingerprint(*decodeAutomationPrincipal(automation), "main", automation).value();
    t.store_.task_event =
        TaskEvent{R"({"automation_id":"x","automation_revision":1,"event_id":"e1"})"};
    t.store_.events = {RuntimeEvent{"e1"}};
  };
  arrange(*this);
  EXPECT_TRUE(Validate().ok()) << Validate().message();
  const struct {
    const char* name;
    std::function<void(TaskCompletionTest&)> change;
  } kCases[] = {
      {"event no longer the recorded one", [](auto& t) { t.store_.events = {RuntimeEvent{"e2"}}; }},
      {"no task event", [](auto& t) { t.store_.task_event.reset(); }},
      {"revision of the operation differs",
       [](auto& t) { t.store_.task_snapshot.Operation->ConfigRevision = 2; }},
      {"fingerprint differs",
       [](auto& t) { t.store_.task_snapshot.Operation->AuthorityFingerprint = "0"; }},
      {"automation disabled",
       [](auto& t) {
         t.store_.task_snapshot.Configuration =
             Saved(1, Replaced(R"("x":{"enabled":true)", R"("x":{"enabled":false)"));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetUp();
    arrange(*this);
    c.change(*this);
    EXPECT_TRUE(Validate().Is(ErrAuthority));
  }
}

}  // namespace
}  // namespace quorvel::policy
