#include "control/application/product_assembly.h"

#include <gtest/gtest.h>

#include "control/application/errors.h"
#include "control/application/testdata/served_home.h"
#include "control/configuration/types.h"
#include "control/registration/identity.h"

namespace quorvel::application {
namespace {

using base::Context;

TEST(ReasoningCapacity, Bounds) {
  // Two agents on one direct worker and one on a registered worker, two turns each.
  auto c = NewReasoningCapacity({"reasoning-0", "reasoning-agent-x"}, 2, 3);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->parallelism, 4u);
  EXPECT_EQ(c->limits.at("reasoning-0"), 2u);
  EXPECT_EQ(c->pending, 12u);  // 4 x reasoning_workers
  EXPECT_TRUE(NewReasoningCapacity({"reasoning-0"}, 3, 64).Is(ErrReasoningCapacity));  // 384
  std::set<std::string> thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two.insert("w" + std::to_string(i));
  auto edge = NewReasoningCapacity(thirty_two, 4, 32);
  ASSERT_TRUE(edge.ok());
  EXPECT_EQ(edge->pending, 256u);
  thirty_two.insert("w32");
  EXPECT_TRUE(NewReasoningCapacity(thirty_two, 4, 32).Is(ErrReasoningCapacity));  // 132 slots
  EXPECT_TRUE(NewReasoningCapacity({}, 2, 1).Is(ErrReasoningCapacity));
  EXPECT_TRUE(NewReasoningCapacity({"reasoning-0"}, 0, 1).Is(ErrReasoningCapacity));
  EXPECT_TRUE(NewReasoningCapacity({"reasoning-0"}, 2, 0).Is(ErrReasoningCapacity));
  EXPECT_TRUE(NewReasoningCapacity({""}, 2, 1).Is(ErrReasoningCapacity));
}

class JSONDerivation : public runtimeownership::RuntimeDerivation {
 public:
  explicit JSONDerivation(std::string json) : json_(std::move(json)) {}
  std::string JSON() const override { return json_; }
  std::string RuntimeJSON() const override { return "{}"; }
  base::Result<bool> NativeReadinessRequired() const override { return false; }

 private:
  std::string json_;
};

TEST(BuildTextLane, ProfileRefusals) {
  base::CaptureSink sink;
  const struct {
    const char* name;
    std::string json;
  } kCases[] = {
      {"not JSON", "{"},
      {"no agents", R"({"agents":{},"listen":"127.0.0.1:8790"})"},
      {"listen by name", R"({"agents":{"main":{}},"listen":"localhost:8790"})"},
      {"listen without port", R"({"agents":{"main":{}},"listen":"127.0.0.1"})"},
      {"no listen", R"({"agents":{"main":{}}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto running = configuration::Running::New(R"({"agents":{}})", 1);
    ASSERT_TRUE(running.ok());
    auto runtime = configuration::Runtime::New(*running);
    ASSERT_TRUE(runtime.ok());
    StartupServices s;
    s.Configuration = std::make_shared<JSONDerivation>(c.json);
    s.Runtime = std::shared_ptr<const configuration::Runtime>(std::move(*runtime));
    s.CheckControl = [](const Context&) { return base::Status(); };
    EXPECT_TRUE(
        buildTextLane(Context::Background(), "/h", {}, s, base::Logger(sink)).Is(ErrProfile));
  }
  StartupServices none;
  EXPECT_TRUE(
      buildTextLane(Context::Background(), "/h", {}, none, base::Logger(sink)).Is(ErrProfile));
}

TEST(ProductLaneTest, AnAssemblyWithoutMembersStartsEmpty) {
  base::CaptureSink sink;
  ProductLane lane({}, {}, nullptr, nullptr, nullptr, base::Logger(sink), DefaultFailureCodes(),
                   /*refuse_empty=*/false);
  EXPECT_TRUE(lane.StartOwned(Context::Background(), Context::Background()).ok());
  EXPECT_TRUE(lane.StartOwned(Context::Background(), Context::Background()).Is(ErrState));
  EXPECT_TRUE(lane.Stop(Context::Background()).ok());
}

// A served home with one agent on a local model: the lane's start list and claim list hold
// the members this build has, each at its place.
TEST(BuildTextLane, ListsHoldTheLanesInTheirOrder) {
  constexpr char kKey[] = "correct horse battery staple 0123";
  constexpr char kSource[] = R"({
    "schema_version": 20, "listen": "0.0.0.0:8790",
    "primary_owner_id": "owner", "primary_agent_id": "main",
    "owners": {"owner": {"display_name": "Owner", "identities": {}}},
    "agents": {"main": {"display_name": "Main", "instructions": "i",
               "runtime": {"model_chain": [{"provider": "local_openai", "model": "m"}]}}},
    "supervision": {"reasoning_workers": 1, "concurrent_turns_per_worker": 1}
  })";
  auto typed = configuration::DecodeConfigurationType(Context::Background(), kSource);
  ASSERT_TRUE(typed.ok()) << typed.status().message();
  runtimeownership::testing::Home home;
  testutil::ServedConfiguration served;
  testutil::CreateServedHome(home, kKey, *typed, "admin-token-for-tests", &served);
  if (HasFatalFailure()) return;
  Ownership own;
  std::shared_ptr<corestore::Store> core;
  testutil::OpenOwnedStore(home, kKey, &own, &core);
  if (HasFatalFailure()) return;
  base::CaptureSink sink;
  StartupServices s;
  s.Configuration = std::make_shared<JSONDerivation>(*typed);
  s.Runtime = served.runtime;
  s.CheckControl = [](const Context& c) { return c.Err(); };
  s.Store = core;
  s.Gate = served.gate;
  s.TransportToken = std::make_shared<base::Secret>("transport-token");
  s.Hotword = [](const Context&, std::string_view, std::string_view) {
    return base::Result<bool>(false);
  };
  auto self = registration::CaptureIdentity(getpid(), "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(self.ok());
  s.ControlIdentity = *self;
  auto built = buildTextLane(Context::Background(), home.path(), {}, s, base::Logger(sink));
  ASSERT_TRUE(built.ok()) << built.status().message();
  EXPECT_EQ(built->listen, "127.0.0.1:8790");
  EXPECT_EQ(built->lane->services(), (std::vector<std::string>{"delivery", "conversation"}));
  ASSERT_EQ(built->claims.size(), 2u);
  EXPECT_EQ(built->claims[0].owner, "control-delivery");
  EXPECT_EQ(built->claims[1].owner, "control-local-text");
  for (const ClaimLane& claim : built->claims) EXPECT_TRUE(claim.PauseClaims);
  EXPECT_NE(built->transport_ingress, nullptr);
  runtimeownership::SetCoreStoreEngine(nullptr);
}

}  // namespace
}  // namespace quorvel::application
