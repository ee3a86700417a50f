// Conversation owners: the rules of a consistent owner set, the liveness of a direct owner
// (which holds only in the process that made it) and the lookup of a lease's owner.
#include "control/runner/owners.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "control/configuration/running.h"
#include "control/runner/errors.h"
#include "control/runner/registered.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::runner {
namespace {

namespace v1 = experiment::runner::v1;

const base::Sentinel ErrDown("test liveness check failed");
const char kEpoch[] = "0123456789abcdef0123456789abcdef";

base::Context Bg() { return base::Context::Background(); }

class FakeClient : public registration::Client {
 public:
  explicit FakeClient(std::string worker, base::Status status = {})
      : worker_(std::move(worker)), status_(std::move(status)) {}
  std::string Worker() const override { return worker_; }
  base::Status Check(const base::Context&) const override { return status_; }

 private:
  std::string worker_;
  base::Status status_;
};

ClientPtr Client(const std::string& worker) { return std::make_shared<FakeClient>(worker); }

registration::Identity Self(const std::string& epoch = kEpoch) {
  auto identity = registration::CaptureIdentity(getpid(), epoch);
  EXPECT_TRUE(identity.ok());
  return identity.ok() ? *identity : registration::Identity{};
}

OwnerCheck Alive() {
  return [](const base::Context&) { return base::Status(); };
}

DirectOwnerPtr Direct(const std::string& worker) {
  auto owner = NewDirectConversationOwner(worker, Self(), Alive());
  EXPECT_TRUE(owner.ok()) << owner.status().message();
  return owner.ok() ? *owner : nullptr;
}

corestore::DurableJob Lease(std::optional<std::string> agent) {
  corestore::JobOrigin origin;
  origin.AgentID = std::move(agent);
  corestore::DurableJob job;
  job.OriginJSON = *origin.SourceJSON();
  return job;
}

TEST(DirectConversationOwner, IsMadeOnlyForThisProcessAndAReasoningWorker) {
  registration::Identity other = Self();
  other.PID += 1;
  registration::Identity restarted = Self();
  restarted.Start += 1;
  const struct {
    const char* name;
    std::string worker;
    registration::Identity identity;
    OwnerCheck check;
    const base::Sentinel* want;  // null: made
  } kCases[] = {
      {"pooled worker", "reasoning-3", Self(), Alive(), nullptr},
      {"dedicated worker", "reasoning-agent-main", Self(), Alive(), nullptr},
      {"no check function", "reasoning-3", Self(), nullptr, &ErrBinding},
      {"image worker", "image-worker", Self(), Alive(), &ErrBinding},
      {"pooled index 16", "reasoning-16", Self(), Alive(), &ErrBinding},
      {"another pid", "reasoning-3", other, Alive(), &ErrBinding},
      {"another start", "reasoning-3", restarted, Alive(), &ErrBinding},
      {"malformed epoch", "reasoning-3",
       [] {
         registration::Identity id = Self();
         id.Epoch = "0123456789ABCDEF0123456789ABCDEF";
         return id;
       }(),
       Alive(), &ErrBinding},
      {"check fails", "reasoning-3", Self(),
       [](const base::Context&) { return base::Status(ErrDown); }, &ErrDown},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto owner = NewDirectConversationOwner(c.worker, c.identity, c.check);
    if (c.want == nullptr) {
      ASSERT_TRUE(owner.ok()) << owner.status().message();
      EXPECT_EQ((*owner)->worker(), c.worker);
      const conversationOwner made{nullptr, *owner};
      EXPECT_TRUE(made.Check(Bg()).ok());
    } else {
      EXPECT_TRUE(owner.Is(*c.want)) << owner.status().message();
    }
  }
}

TEST(DirectConversationOwner, CheckFollowsItsFunctionAndFailsInAForkedChild) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto made = NewDirectConversationOwner("reasoning-0", Self(), [alive](const base::Context&) {
    return alive->load() ? base::Status() : base::Status(ErrDown);
  });
  ASSERT_TRUE(made.ok());
  const conversationOwner owner{nullptr, *made};
  EXPECT_TRUE(owner.Check(Bg()).ok());
  *alive = false;
  EXPECT_TRUE(owner.Check(Bg()).Is(ErrDown));
  *alive = true;
  base::CancelScope ended = base::WithCancel(Bg());
  ended.Cancel();
  EXPECT_TRUE(owner.Check(ended).Is(base::ErrCanceled));

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The owner was made by the parent: in this process it must refuse.
    _exit(owner.Check(Bg()).Is(ErrBinding) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(owner.Check(Bg()).ok());  // still alive in the process that made it

  EXPECT_TRUE(conversationOwner().Check(Bg()).Is(ErrBinding));
  const conversationOwner registered{std::make_shared<FakeClient>("reasoning-1", ErrDown), nullptr};
  EXPECT_TRUE(registered.Check(Bg()).Is(ErrDown));
}

TEST(ConversationOwners, SetRules) {
  const ClientPtr single = Client("reasoning-0");
  const ClientPtr shared = Client("reasoning-1");
  const ClientPtr twin = Client("reasoning-1");  // same worker, another record
  const DirectOwnerPtr direct = Direct("reasoning-2");
  const DirectOwnerPtr direct_twin = Direct("reasoning-2");
  const DirectOwnerPtr on_client_worker = Direct("reasoning-1");
  const struct {
    const char* name;
    ClientPtr single;
    ClientMap clients;
    DirectOwnerMap direct;
    bool ok;
  } kCases[] = {
      {"single client serves everyone", single, {}, {}, true},
      {"nothing at all", nullptr, {}, {}, false},
      {"single client beside a map", single, {{"a", shared}}, {}, false},
      {"one record for two agents", nullptr, {{"a", shared}, {"b", shared}}, {}, true},
      {"one worker under two records", nullptr, {{"a", shared}, {"b", twin}}, {}, false},
      {"empty agent id", nullptr, {{"", shared}}, {}, false},
      {"absent client without direct owners", nullptr, {{"a", nullptr}}, {}, false},
      {"client without worker id", nullptr, {{"a", Client("")}}, {}, false},
      {"direct owners only", nullptr, {}, {{"a", direct}, {"b", direct}}, true},
      {"single client beside a direct owner", single, {}, {{"a", direct}}, false},
      {"placeholder served by its direct owner",
       nullptr,
       {{"a", nullptr}, {"b", shared}},
       {{"a", direct}},
       true},
      {"placeholder without a direct owner",
       nullptr,
       {{"a", nullptr}, {"b", nullptr}},
       {{"a", direct}},
       false},
      {"agent both registered and direct", nullptr, {{"a", shared}}, {{"a", direct}}, false},
      {"worker both registered and direct",
       nullptr,
       {{"a", shared}},
       {{"b", on_client_worker}},
       false},
      {"one worker under two direct records",
       nullptr,
       {},
       {{"a", direct}, {"b", direct_twin}},
       false},
      {"absent direct owner", nullptr, {}, {{"a", nullptr}}, false},
      {"registered clients and direct owners apart",
       nullptr,
       {{"a", shared}},
       {{"b", direct}},
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto set = copyConversationOwners(c.single, c.clients, c.direct);
    EXPECT_EQ(set.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(set.Is(ErrBinding));
      continue;
    }
    for (const auto& [agent, client] : set->clients) EXPECT_NE(client, nullptr) << agent;
    EXPECT_EQ(set->direct.size(), c.direct.size());
  }
}

TEST(ConversationOwners, TheSetIsACopy) {
  ClientMap clients{{"a", Client("reasoning-1")}};
  auto set = copyConversationOwners(nullptr, clients, {});
  ASSERT_TRUE(set.ok());
  clients["b"] = Client("reasoning-4");
  EXPECT_EQ(set->clients.size(), 1u);
}

TEST(ConversationOwners, LookupByWorkerAndByLease) {
  const ClientPtr single = Client("reasoning-0");
  const ClientPtr registered = Client("reasoning-1");
  const DirectOwnerPtr direct = Direct("reasoning-2");
  const conversationOwnerSet owners{{{"a", registered}}, {{"b", direct}}};

  EXPECT_EQ(
      conversationOwnerForWorker(single, owners.clients, owners.direct, "reasoning-0")->Client,
      single);
  EXPECT_EQ(
      conversationOwnerForWorker(nullptr, owners.clients, owners.direct, "reasoning-1")->Client,
      registered);
  EXPECT_EQ(
      conversationOwnerForWorker(nullptr, owners.clients, owners.direct, "reasoning-2")->direct,
      direct);
  EXPECT_TRUE(conversationOwnerForWorker(single, owners.clients, owners.direct, "reasoning-9")
                  .Is(ErrConversationRecovery));

  const corestore::DurableJob for_a = Lease("a");
  const corestore::DurableJob for_b = Lease("b");
  const corestore::DurableJob for_c = Lease("c");
  const corestore::DurableJob no_agent = Lease(std::nullopt);
  corestore::DurableJob broken = Lease("a");
  broken.OriginJSON = "[]";

  EXPECT_EQ(leaseOwner(nullptr, owners, &for_a)->Client, registered);
  EXPECT_EQ(leaseOwner(nullptr, owners, &for_b)->direct, direct);
  EXPECT_EQ(*leaseClient(nullptr, owners, &for_a), registered);
  // A direct owner's agent has no registered client.
  EXPECT_TRUE(leaseClient(nullptr, owners, &for_b).Is(ErrBinding));
  const std::vector<const corestore::DurableJob*> unowned{&for_c, &no_agent, &broken, nullptr};
  for (const corestore::DurableJob* lease : unowned) {
    EXPECT_TRUE(leaseOwner(nullptr, owners, lease).Is(ErrBinding));
    EXPECT_TRUE(leaseClient(nullptr, owners, lease).Is(ErrBinding));
  }
  // Without clients the single one serves every agent, but a direct owner still wins.
  const conversationOwnerSet direct_only{{}, {{"b", direct}}};
  EXPECT_EQ(leaseOwner(single, direct_only, &for_c)->Client, single);
  EXPECT_EQ(leaseOwner(single, direct_only, &for_b)->direct, direct);
  EXPECT_EQ(*leaseClient(single, direct_only, &for_b), single);
}

TEST(OwnedReasoningPlan, EveryEntryNamesAKnownProvider) {
  auto plan = [](std::initializer_list<int> providers) {
    v1::ReasoningChainPlan out;
    for (int provider : providers) {
      v1::ModelChainEntry* entry = out.add_entries();
      entry->set_provider(static_cast<v1::ReasoningProvider>(provider));
      entry->set_model("m");
    }
    return out;
  };
  EXPECT_TRUE(ownedReasoningChain(plan({1, 2, 3, 4})).ok());
  EXPECT_TRUE(ownedReasoningChain(plan({})).Is(ErrBinding));
  EXPECT_TRUE(ownedReasoningChain(plan({3, 0})).Is(ErrBinding));
  EXPECT_TRUE(ownedReasoningChain(plan({5})).Is(ErrBinding));
}

TEST(OwnedReasoningPlan, ResolvesFromTheRunningConfiguration) {
  const std::string raw =
      R"({"schema_version":20,"primary_owner_id":"o","owners":{"o":{"display_name":"O"}},)"
      R"("primary_agent_id":"main","agents":{"main":{"display_name":"Main","instructions":"i",)"
      R"("runtime":{"model_chain":[{"provider":"local_openai","model":"test-model"}]}}}})";
  auto running = configuration::Running::New(*corestore::CanonicalStoredJSON(raw), 1);
  ASSERT_TRUE(running.ok()) << running.status().message();
  base::Status owned = requireOwnedReasoningPlan(Bg(), &*running, "main");
  EXPECT_TRUE(owned.ok()) << owned.message();
  EXPECT_TRUE(requireOwnedReasoningPlan(Bg(), &*running, "nobody").Is(ErrBinding));
  EXPECT_TRUE(requireOwnedReasoningPlan(Bg(), nullptr, "main").Is(ErrBinding));
}

TEST(RegisteredConversation, RefusesBeforeAnyRunnerCall) {
  const struct {
    const char* name;
    ClientPtr client;
    const base::Sentinel* want;
  } kCases[] = {
      {"no client", nullptr, &ErrBinding},
      // Refused before its (failing) liveness check is asked.
      {"image worker", std::make_shared<FakeClient>("image-worker", ErrDown), &ErrBinding},
      {"worker no longer live", std::make_shared<FakeClient>("reasoning-1", ErrDown), &ErrDown},
      {"live worker, no runner client in this build", Client("reasoning-1"), &ErrBinding},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(NewRegisteredConversation(Bg(), c.client, nullptr, nullptr, 1, "", nullptr, nullptr,
                                          nullptr)
                    .Is(*c.want));
  }
  // A chain entry without its parent plan is refused before the worker is even asked.
  EXPECT_TRUE(NewRegisteredReasoningConversation(
                  Bg(), std::make_shared<FakeClient>("reasoning-1", ErrDown), nullptr, nullptr, 1,
                  "", nullptr, nullptr, nullptr, nullptr, 0)
                  .Is(ErrBinding));
}

}  // namespace
}  // namespace quorvel::runner
