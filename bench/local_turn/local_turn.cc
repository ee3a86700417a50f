// Whole local chat turns against the raw engine's commits. Turns: 8 local chats at once, each
// sending its next text as soon as its last turn has settled, admitted by the local chat
// admission (as the HTTP route admits them) into the encrypted core store of a real home and
// run by the product lane's conversation member with its real engines (job engine, claims,
// planner, reasoning limiter, chain coordinator, local model client) at a reasoning
// parallelism of 8, on a fake chat-completions server that answers at once. A turn is timed
// from its acceptance to its published reply, which an observer looks for after every job
// change of the store (one read transaction a wake). Baseline: one-row commits into `jobs`
// of a file created as the store creates its own, by the raw engine.
//
// Rounds alternate between the two sides so that both see the same machine state; each rate
// is the median of its rounds and the ratio the median of the rounds' ratios. Prints the
// turn rate, the median and 99th-percentile turn time, the commit rate, the store's write
// and read transactions per turn and, last,
// ratio=<turns per second / raw commits per second>.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/secret.h"
#include "control/application/conversation_lane.h"
#include "control/application/product_assembly.h"
#include "control/configuration/gate.h"
#include "control/configuration/running.h"
#include "control/configuration/types.h"
#include "control/operator/auth.h"
#include "control/operator/local_chat_admission.h"
#include "control/registration/identity.h"
#include "control/registration/registry.h"
#include "control/runner/testdata/local_home.h"
#include "control/runtimeownership/corestore_engine.h"
#include "home/home.h"
#include "home/must.h"
#include "raw_commits/raw_commits.h"
#include "storage/corestore/store.h"
#include "testing/fakechat/fake_chat.h"
#include "testing/temp_dir.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace rt = runtimeownership;

constexpr int kChats = 8;
constexpr int kTurnsPerChat = 12;  // turns of one chat in one round
constexpr int kWarmupTurns = 2;    // of each chat, before the first round
constexpr int kRounds = 3;
constexpr int kRawTransactions = 1500;
constexpr auto kTurnLimit = 120s;  // a turn that takes longer ends the benchmark

constexpr char kKey[] = "local turn bench key 0123456789abcdef";
constexpr char kToken[] = "bench-admin-token";
constexpr char kEpoch[] = "0123456789abcdef0123456789abcdef";
constexpr char kText[] = "Could you look at the plan for tomorrow and tell me what is missing?";
// One agent on the local model, one reasoning worker taking 8 turns at once.
const std::string kSource = runner::testutil::LocalAgentSource(
    R"("reasoning_workers": 1, "concurrent_turns_per_worker": 8)", "bench-model");

using bench::Die;
using bench::Must;

// The turns in flight and what the observer has seen of them.
class Turns {
 public:
  struct Pending {
    std::string job;
    std::string reply;  // the reply's transport identifier
    bool replied = false;
    bool settled = false;
    std::string state;
    Clock::time_point replied_at;
  };

  explicit Turns(corestore::Store& store) : store_(store) {}

  // Watches until `Stop`: after every job change, one read transaction looks for the reply
  // and the job state of each turn in flight.
  void Observe() {
    const base::Context& ctx = base::Context::Background();
    for (;;) {
      auto changes = store_.JobChanges();
      std::vector<std::pair<std::string, std::string>> asked;  // job, reply
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        for (const auto& entry : pending_) {
          if (!entry.second.settled) asked.emplace_back(entry.second.job, entry.second.reply);
        }
      }
      if (!asked.empty()) Look(ctx, asked);
      base::CancelScope wait = base::WithTimeout(ctx, 200ms);
      (void)changes.second->Wait(wait);
    }
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  // The read transactions of the observer so far.
  uint64_t Looks() const { return looks_.load(); }

  void Add(const std::string& run, const std::string& job) {
    std::lock_guard<std::mutex> lock(mu_);
    Pending p;
    p.job = job;
    p.reply = run + ":kelm-assistant";
    pending_[run] = std::move(p);
  }

  // Waits until the turn `run` has settled and forgets it; what was seen of it.
  Pending Wait(const std::string& run) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, kTurnLimit, [&] { return pending_.at(run).settled; })) {
      Die("a turn did not settle in time");
    }
    Pending done = pending_.at(run);
    pending_.erase(run);
    return done;
  }

 private:
  void Look(const base::Context& ctx, const std::vector<std::pair<std::string, std::string>>& asked) {
    const auto seen_at = Clock::now();
    ++looks_;
    std::map<std::string, std::pair<bool, std::string>> found;  // job: replied, state
    Must(store_.view(ctx,
                     [&](sqlcipher::Session& s) -> base::Status {
                       for (const auto& one : asked) {
                         QUORVEL_ASSIGN_OR_RETURN(
                             auto rows,
                             s.Query("SELECT state, EXISTS(SELECT 1 FROM messages WHERE "
                                     "account_id='local' AND transport_id=?) FROM jobs WHERE id=?",
                                     {one.second, one.first}, sqlcipher::Limits{1, 2, 4096}));
                         if (rows.size() != 1) return base::Error::Message("a turn's job is gone");
                         found[one.first] = {std::get<int64_t>(rows[0][1]) == 1,
                                             std::get<std::string>(rows[0][0])};
                       }
                       return base::Status();
                     }),
         "observe");
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& entry : pending_) {
      auto it = found.find(entry.second.job);
      if (it == found.end()) continue;
      Pending& p = entry.second;
      if (it->second.first && !p.replied) {
        p.replied = true;
        p.replied_at = seen_at;
      }
      p.state = it->second.second;
      p.settled = p.state != "queued" && p.state != "running";
    }
    cv_.notify_all();
  }

  corestore::Store& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pending> pending_;  // by run
  bool stop_ = false;
  std::atomic<uint64_t> looks_{0};
};

// `turns` turns of each of the `kChats` chats, each chat sending its next text once its last
// turn has settled. The turn times, and the seconds from the first acceptance to the last
// settlement.
double Round(const operator_::LocalChatAdmission& admission, Turns& observed, int round,
             int turns, std::vector<double>* times) {
  const httpserver::Headers headers = {{"Authorization", std::string("Bearer ") + kToken}};
  std::mutex mu;
  std::vector<std::thread> chats;
  const auto start = Clock::now();
  for (int c = 0; c < kChats; ++c) {
    chats.emplace_back([&, c] {
      const base::Context& ctx = base::Context::Background();
      for (int i = 0; i < turns; ++i) {
        operator_::QueuedLocalText text;
        text.AgentID = "main";
        text.SessionID = "bench-" + std::to_string(round) + "-" + std::to_string(c);
        text.Text = kText;
        text.RequireIdle = true;  // as the route admits a plain text
        auto accepted = admission.AcceptQueuedText(ctx, headers, text);
        if (!accepted.ok()) Die("admission: " + accepted.error().message());
        const auto at = Clock::now();
        observed.Add(accepted->RunID, accepted->JobID);
        Turns::Pending done = observed.Wait(accepted->RunID);
        if (done.state != "succeeded" || !done.replied) {
          Die("a turn ended " + done.state + (done.replied ? "" : " without a reply"));
        }
        std::lock_guard<std::mutex> lock(mu);
        if (times) times->push_back(std::chrono::duration<double>(done.replied_at - at).count());
      }
    });
  }
  for (auto& t : chats) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The store's committed write and completed read transactions so far.
std::pair<uint64_t, uint64_t> Transactions(const corestore::Store& store) {
  const sqlcipher::ExecutorMetrics m = store.ExecutorMetrics();
  return {m.WriterCompleted, m.ReadCompleted};
}

}  // namespace

int main() {
  const base::Context& ctx = base::Context::Background();
  testing::TempDir dir;
  rt::SetCoreStoreEngine(rt::NewCorestoreEngine());
  const std::string configuration =
      Must(configuration::DecodeConfigurationType(ctx, kSource), "configuration");
  bench::Home home = Must(bench::OpenHome(dir.Join("home"), kKey, configuration), "open a home");
  bench::CreateIdenticalCoreFile(ctx, dir.Join("raw.db"), kKey, configuration);
  sqlite3* raw = bench::OpenRawEngine(dir.Join("raw.db"), kKey);

  auto active = Must(home.core->ActiveConfiguration(ctx), "active configuration");
  if (!active) Die("no active configuration");
  const configuration::Running running =
      Must(configuration::Running::FromActive(active->JSON, &*active), "running configuration");
  std::shared_ptr<configuration::Runtime> runtime(
      Must(configuration::Runtime::New(running), "runtime"));
  std::shared_ptr<configuration::AdmissionGate> gate(
      Must(configuration::AdmissionGate::New(runtime.get(), 30s), "admission gate"));
  const operator_::Authenticator auth =
      Must(operator_::Authenticator::New(nullptr, runtime, base::Secret(kToken)), "authenticator");
  auto admission =
      Must(operator_::LocalChatAdmission::New(auth, home.core, gate, {}, {}), "admission");

  auto fake = Must(fakechat::FakeChatCompletions::Start({}), "fake chat completions");
  const std::string worker =
      Must(registration::ReasoningWorkerFor(ctx, &running, "main"), "reasoning worker");
  const application::ReasoningCapacity capacity =
      Must(application::NewReasoningCapacity({worker}, 8, 1), "reasoning capacity");
  application::ConversationMemberConfig config;
  config.Store = home.core;
  config.Runtime = runtime;
  config.CheckControl = [](const base::Context&) { return base::Status(); };
  config.ControlIdentity = Must(registration::CaptureIdentity(getpid(), kEpoch), "identity");
  config.Home = dir.Join("home");
  config.AgentWorkers = {{"main", worker}};
  config.ProviderEnvironment = {{"QUORVEL_LOCAL_OPENAI_ENDPOINT", fake->URL()},
                                {"QUORVEL_LOCAL_OPENAI_MODELS", "bench-model"}};
  config.Limits = capacity.limits;
  config.PendingCapacity = capacity.pending;
  config.Workers = static_cast<int64_t>(capacity.parallelism);
  auto member = Must(application::ConversationMember::New(ctx, std::move(config)), "conversation");
  if (!member->localProvider()) Die("the local model provider was refused");
  base::CancelScope lifetime = base::WithCancel(ctx);
  Must(member->StartOwned(ctx, lifetime), "start the conversation runtime");

  Turns observed(*home.core);
  std::thread observer([&] { observed.Observe(); });
  Round(*admission, observed, -1, kWarmupTurns, nullptr);

  std::vector<double> turn_rates, raw_rates, ratios, times;
  uint64_t writes = 0, reads = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto before = Transactions(*home.core);
    const uint64_t looks = observed.Looks();
    const double took = Round(*admission, observed, round, kTurnsPerChat, &times);
    const auto after = Transactions(*home.core);
    writes += after.first - before.first;
    reads += after.second - before.second - (observed.Looks() - looks);
    turn_rates.push_back(kChats * kTurnsPerChat / took);
    raw_rates.push_back(bench::RawCommitRate(raw, bench::kRawJobInsert, kRawTransactions));
    ratios.push_back(turn_rates.back() / raw_rates.back());
  }

  observed.Stop();
  observer.join();
  base::CancelScope stop = base::WithTimeout(ctx, 60s);
  Must(member->Stop(stop), "stop the conversation runtime");
  lifetime.Cancel();
  fake->Stop();
  sqlite3_close(raw);
  Must(home.store->Close(), "close the store");
  home.lease.reset();
  home.gate.reset();
  rt::SetCoreStoreEngine(nullptr);

  const double turns = static_cast<double>(kRounds) * kChats * kTurnsPerChat;
  std::printf("chats=%d reasoning_parallelism=%llu rounds=%d turns_per_round=%d\n", kChats,
              static_cast<unsigned long long>(capacity.parallelism), kRounds,
              kChats * kTurnsPerChat);
  std::printf("turns: %.1f/s (rounds %.1f to %.1f)\n", Median(turn_rates),
              *std::min_element(turn_rates.begin(), turn_rates.end()),
              *std::max_element(turn_rates.begin(), turn_rates.end()));
  std::printf("turns per second by round:");
  for (double r : turn_rates) std::printf(" %.1f", r);
  std::printf("\n");
  std::printf("turn time: median %.1f ms, p99 %.1f ms\n", Median(times) * 1000,
              Percentile(times, 0.99) * 1000);
  std::printf("raw one-row commits into jobs: %.0f/s\n", Median(raw_rates));
  std::printf("store transactions per turn: %.1f writes, %.1f reads (the observer's not counted)\n",
              static_cast<double>(writes) / turns, static_cast<double>(reads) / turns);
  std::printf("ratio=%.4f\n", Median(ratios));
  return 0;
}
