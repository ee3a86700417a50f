// The restart walk over settled turns against plain run reads. 512 local chat turns, each in
// a chat of its own, run to their replies through the conversation runtime against a local
// model that answers at once (untimed); then a fresh runtime over the same store recovers,
// as every start does, verifying every stored run (record, attempts, journal replays,
// settlement); against it, one plain `ControlRun` read per stored run. The best of three
// rounds of each side counts. Prints both rates and, last, ratio=<runs recovered per second /
// plain run reads per second>.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "control/configuration/running.h"
#include "control/configuration/types.h"
#include "control/registration/identity.h"
#include "control/registration/registry.h"
#include "control/runner/conversation_runtime.h"
#include "control/runner/local_planner.h"
#include "control/runner/testdata/local_home.h"
#include "storage/corestore/create.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/store.h"
#include "testing/fakechat/fake_chat.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::base::Context;
using quorvel::base::Time;
namespace cs = quorvel::corestore;
namespace rn = quorvel::runner;

const std::string kKey = "x'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90'";
const char kEpoch[] = "0123456789abcdef0123456789abcdef";
const std::string kSource =
    rn::testutil::LocalAgentSource(R"("agent_turn_timeout": "90s")", "bench-model");
constexpr int kTurns = 512;
constexpr int kRounds = 3;

void Die(const std::string& what) {
  std::fprintf(stderr, "turn_recovery: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(quorvel::base::Result<T> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.status().message());
  return std::move(*r);
}

void Must(const quorvel::base::Status& s, const char* what) {
  if (!s.ok()) Die(std::string(what) + ": " + s.message());
}

Time Now() { return Time::FromWall(std::chrono::system_clock::now()); }

// A planner and runtime over `store`, owned by this process, on the model at `url`.
struct Runtime {
  rn::testutil::LocalServices services;
  rn::testutil::NoSkills skills;
  std::unique_ptr<rn::LocalTextPlanner> planner;
  std::unique_ptr<rn::ConversationRuntime> runtime;
};

std::unique_ptr<Runtime> NewRuntime(cs::Store* store, const std::string& home,
                                    const std::string& url) {
  const Context ctx = Context::Background();
  auto out = std::make_unique<Runtime>();
  out->services = Must(rn::testutil::LoadLocalServices(ctx, *store), "services");
  auto identity = Must(quorvel::registration::CaptureIdentity(getpid(), kEpoch), "identity");
  auto owner =
      Must(rn::NewDirectConversationOwner(out->services.worker, identity,
                                          [](const Context&) { return quorvel::base::Status(); }),
           "owner");
  out->planner = Must(rn::NewLocalTextPlanner(rn::testutil::PlannerConfig(
                          *store, out->services, owner, home, &out->skills)),
                      "planner");
  auto local = Must(quorvel::provider::NewLocalOpenAI(url, "bench-model", ""), "model");
  out->runtime = Must(
      rn::ConversationRuntime::New(rn::testutil::LocalTextJobs(),
                                   rn::testutil::RuntimeConfig(*store, out->planner.get(), owner,
                                                               local, out->services.active.ID)),
      "new");
  return out;
}

// One local chat turn accepted, run to its reply and settled as the job engine would.
void RunTurn(cs::Store& store, Runtime& r, int serial) {
  const Context ctx = Context::Background();
  const std::string chat = "tui:s" + std::to_string(serial);
  const Time now = Now();
  cs::MessageEnvelope m;
  m.AccountID = "local";
  m.TransportID = *cs::newUUID();
  m.ChatID = chat;
  m.ChatKind = "direct";
  m.ChatTitle = "Quorvel terminal";
  m.SenderID = "owner";
  m.Timestamp = now;
  m.Text = "Could you look at the plan for tomorrow and tell me what is missing?";
  Must(rn::testutil::AcceptLocalTurn(ctx, store, r.services.active, m, now), "accept");
  auto leased = Must(r.runtime->ClaimJob(ctx, Now(), "agent_turn", "control-local-text", 60),
                     "claim");
  if (!leased) Die("nothing to claim");
  if (r.runtime->Execute(ctx, *leased).ReconciliationRequired) Die("turn left unsettled");
  if (!Must(store.CompleteJob(ctx, leased->ID, *leased->LeaseOwner, *leased->LeaseToken,
                               std::nullopt, Now()),
             "complete")) {
    Die("job not completed");
  }
  Must(r.runtime->AfterSettlement(ctx, *leased), "settlement");
}

}  // namespace

int main() {
  const Context ctx = Context::Background();
  quorvel::testing::TempDir dir;
  auto fake = Must(quorvel::fakechat::FakeChatCompletions::Start({}), "fake model");
  auto typed = Must(quorvel::configuration::DecodeConfigurationType(ctx, kSource), "source");
  std::unique_ptr<cs::Store> store;
  Must(cs::CreateExclusive(ctx, dir.Join("quorvel.db"), kKey, typed, Now(), &store), "create");
  Must(store->PrepareConversationClaims(ctx), "claims");
  {
    auto r = NewRuntime(store.get(), dir.path(), fake->URL());
    for (int i = 0; i < kTurns; ++i) RunTurn(*store, *r, i);
  }
  std::vector<std::string> ids;
  for (std::string after;;) {
    auto page = Must(store->ControlRunIDs(ctx, after, 128), "ids");
    if (page.empty()) break;
    ids.insert(ids.end(), page.begin(), page.end());
    after = page.back();
  }
  if (ids.size() != static_cast<size_t>(kTurns)) Die("unexpected run count");
  const size_t requests = fake->Completions();

  double best_recover = 0, best_read = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto r = NewRuntime(store.get(), dir.path(), fake->URL());
    auto start = Clock::now();
    Must(r->runtime->RecoverOwned(ctx), "recover");
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    best_recover = std::max(best_recover, ids.size() / secs);
    start = Clock::now();
    for (const std::string& id : ids) {
      if (!Must(store->ControlRun(ctx, id), "read")) Die("run missing");
    }
    secs = std::chrono::duration<double>(Clock::now() - start).count();
    best_read = std::max(best_read, ids.size() / secs);
  }
  if (fake->Completions() != requests) Die("recovery called the model");
  std::printf("recovered runs per second: %.1f\n", best_recover);
  std::printf("plain run reads per second: %.1f\n", best_read);
  std::printf("ratio=%.3f\n", best_recover / best_read);
  return 0;
}
