// The local chat's way in against the store's acceptance alone. Over HTTP: "POST
// /api/v1/chat/runs" through the control application's real server, router, authenticator,
// admission gate and local chat admission over the encrypted core store of a real home, the
// conversation lane not started (every accepted turn stays queued), driven by 32 keep-alive
// connections that each send every text to a session of its own under a correlation
// identifier of its own. Directly: the same acceptances (the same message, event, operation,
// principal and job as the admission builds) handed to `AcceptConversationTextTurn` by 32
// threads, on the store of a second home created and opened the same way.
//
// Rounds alternate between the two sides so that both see the same machine state; the best
// round of each side counts. Prints both rates and, last,
// ratio=<accepted runs per second over HTTP / direct acceptances per second>.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/sha256.h"
#include "control/application/application.h"
#include "control/configuration/gate.h"
#include "control/configuration/running.h"
#include "control/operator/auth.h"
#include "control/operator/local_chat_admission.h"
#include "control/operator/local_chat_decode.h"
#include "control/policy/principal.h"
#include "control/runtimeownership/corestore_engine.h"
#include "control/runtimeownership/gate.h"
#include "httpserver/http.h"
#include "home/home.h"
#include "home/must.h"
#include "load/load.h"
#include "storage/corestore/conversation/text_event.h"
#include "storage/corestore/create.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "testing/temp_dir.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
namespace rt = runtimeownership;
namespace json = base::json;

constexpr int kConnections = 32;
constexpr int kClientThreads = 4;
constexpr int kDirectThreads = 32;
constexpr int kDirectPerThread = 100;  // acceptances of one direct thread in one round
constexpr auto kWarmup = 300ms;
constexpr auto kMeasure = 2000ms;
constexpr int kRounds = 3;

constexpr char kKey[] = "local chat bench key 0123456789abcdef";
constexpr char kToken[] = "bench-admin-token";
constexpr char kConfig[] =
    R"({"accounts":{},"agent_links":[],"agents":{"main":{}},"owners":{"alice":{"display_name":"Alice"}},"primary_agent_id":"main","primary_owner_id":"alice","routing":{},"schema_version":20})";
constexpr char kText[] = "Could you look at the plan for tomorrow and tell me what is missing?";

using bench::Die;
using bench::Must;

base::Time Now() { return base::Time::FromWall(std::chrono::system_clock::now()); }

corestore::Configuration ActiveOf(corestore::Store& store) {
  auto active = Must(store.ActiveConfiguration(base::Context::Background()), "active configuration");
  if (!active) Die("no active configuration");
  return *active;
}

// A lower-case UUID unique to (`a`, `b`).
std::string SerialUUID(uint32_t a, uint64_t b) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012llx", a,
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return id;
}

// One text of connection `connection`, its `sent`-th of round `round`: a session of its own.
std::string RunRequest(int round, int connection, uint64_t sent) {
  const uint32_t who = (static_cast<uint32_t>(round) << 16) | static_cast<uint32_t>(connection);
  json::Writer w;
  w.BeginObject()
      .Key("agent_id").String("main")
      .Key("session_id").String("h" + std::to_string(who) + "-" + std::to_string(sent))
      .Key("text").String(kText)
      .Key("correlation_id").String(SerialUUID(who, sent))
      .EndObject();
  const std::string body = w.Take();
  return "POST /api/v1/chat/runs HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
         std::string(kToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Everything one direct acceptance is given, built as the admission builds it.
struct Turn {
  corestore::ConversationTextEvent event;
  corestore::OperationAcceptance acceptance;
  corestore::DurableJob job;
  std::string frozen;
};

Turn MakeTurn(const std::string& session, const std::string& run_id,
              const configuration::Running& snapshot) {
  const base::Time now = Now();
  const std::string conversation = "tui:" + session;
  corestore::MessageEnvelope envelope;
  envelope.AccountID = "local";
  envelope.TransportID = run_id;
  envelope.ChatID = conversation;
  envelope.ChatKind = "direct";
  envelope.ChatTitle = "Quorvel terminal";
  envelope.SenderID = "alice";
  envelope.SenderDisplay = "Alice";
  envelope.Timestamp = now;
  envelope.Text = kText;
  envelope.ReplyToKelm = true;
  envelope.MentionedKelm = true;

  json::Writer pw;
  pw.BeginObject()
      .Key("account_id").String("local")
      .Key("activation_reason").Null()
      .Key("channel").Null()
      .Key("chat_id").String(conversation)
      .Key("chat_kind").String("direct")
      .Key("delegation_chain").BeginArray().EndArray()
      .Key("local_session").Bool(true)
      .Key("origin").String(policy::kOriginLocalInteractive)
      .Key("owner_id").String("alice")
      .Key("role").String("owner")
      .Key("sender_id").String("alice")
      .Key("transport_id").String(run_id)
      .EndObject();
  const std::string principal = Must(operator_::canonicalLocal(pw.str()), "principal");
  json::Writer fw;
  fw.BeginObject()
      .Key("agent_id").String("main")
      .Key("binding").Null()
      .Key("config_sha256").String(snapshot.Digest())
      .Key("principal").Raw(principal)
      .EndObject();

  Turn t;
  t.acceptance.ID = Must(corestore::newUUID(), "operation id");
  t.acceptance.Kind = "agent_turn";
  t.acceptance.AgentID = "main";
  t.acceptance.PrincipalJSON = principal;
  t.acceptance.AuthorityFingerprint =
      operator_::localSHA(Must(operator_::canonicalLocal(fw.str()), "fingerprint"));
  t.acceptance.ConfigRevision = snapshot.Revision();
  t.acceptance.SourceRevision = 0;
  corestore::JobOrigin origin;
  origin.AgentID = "main";
  origin.AccountID = "local";
  origin.ChatID = conversation;
  t.job = Must(corestore::NewQueuedJob("agent_turn", Must(envelope.SourceValueJSON(), "payload"),
                                       origin.SourceJSON().value_or("{}"),
                                       "agent-turn:local:" + run_id, now),
               "job");
  t.event = Must(corestore::NormalizeConversationText("local_tui", envelope, now, true, true, false),
                 "event");
  json::Writer cw;
  cw.BeginObject().Key("local_request_sha256").String(base::Sha256Hex(run_id)).EndObject();
  t.frozen = cw.Take();
  return t;
}

// One round of direct acceptances: `kDirectThreads` threads, each accepting its own prepared
// turns as fast as the store takes them. Acceptances per second.
double DirectRound(corestore::Store& store, const corestore::Configuration& active,
                   const configuration::Running& snapshot, int round) {
  std::vector<std::vector<Turn>> turns(kDirectThreads);
  for (int t = 0; t < kDirectThreads; ++t) {
    const uint32_t who = (static_cast<uint32_t>(round) << 16) | static_cast<uint32_t>(t);
    for (int i = 0; i < kDirectPerThread; ++i) {
      turns[t].push_back(MakeTurn("d" + std::to_string(who) + "-" + std::to_string(i),
                                  SerialUUID(who, static_cast<uint64_t>(i)), snapshot));
    }
  }
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kDirectThreads; ++t) {
    threads.emplace_back([&, t] {
      const base::Context& ctx = base::Context::Background();
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (const Turn& turn : turns[t]) {
        auto accepted = store.AcceptConversationTextTurn(ctx, turn.event, "live", true,
                                                         turn.acceptance, turn.job, turn.frozen,
                                                         active, Now());
        if (!accepted.ok()) Die("direct acceptance: " + accepted.error().message());
        if (!accepted->Operation) Die("direct acceptance without an operation");
      }
    });
  }
  while (ready.load() < kDirectThreads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& th : threads) th.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return kDirectThreads * kDirectPerThread / took.count();
}

}  // namespace

int main() {
  const base::Context& ctx = base::Context::Background();
  testing::TempDir dir;
  rt::SetCoreStoreEngine(rt::NewCorestoreEngine());
  bench::Home served = Must(bench::OpenHome(dir.Join("served"), kKey, kConfig), "open a home");
  bench::Home direct = Must(bench::OpenHome(dir.Join("direct"), kKey, kConfig), "open a home");

  // The control application over the served home, with the local chat mounted.
  const corestore::Configuration active = ActiveOf(*served.core);
  const configuration::Running snapshot =
      Must(configuration::Running::FromActive(kConfig, &active), "running configuration");
  std::shared_ptr<configuration::Runtime> runtime(
      Must(configuration::Runtime::New(snapshot), "runtime"));
  std::shared_ptr<configuration::AdmissionGate> admission_gate(
      Must(configuration::AdmissionGate::New(runtime.get(), 30s), "admission gate"));
  const operator_::Authenticator auth =
      Must(operator_::Authenticator::New(nullptr, runtime, base::Secret(kToken)), "authenticator");
  application::Ownership own;
  own.local_admission = Must(
      operator_::LocalChatAdmission::New(auth, served.core, admission_gate, {}, {}), "admission");
  own.gate = std::move(served.gate);
  own.lease = std::move(served.lease);
  own.store = std::move(served.store);
  own.registration = std::make_shared<bench::HeldRegistration>();
  base::CaptureSink sink;  // the application's own events stay out of the figures
  application::ApplicationOptions options;
  options.logger = base::Logger(sink);
  options.limits.max_body_bytes = operator_::kLocalBodyMax;
  auto app = Must(application::Application::New(std::move(own),
                                                std::make_shared<operator_::Authenticator>(auth),
                                                std::make_shared<bench::IdleLane>(), options),
                  "application");
  Must(app->MountLocalChatIngress(ctx), "mount the local chat");
  auto listener = Must(httpserver::Listen("127.0.0.1:0"), "listen");
  const std::string address = listener.Address();
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  Must(app->Start(ctx, std::move(listener)), "start");

  const corestore::Configuration direct_active = ActiveOf(*direct.core);
  std::vector<double> over_http, directly;
  for (int round = 0; round < kRounds; ++round) {
    auto got = bench::KeepAliveLoad(
        port, [round](int connection, uint64_t sent) { return RunRequest(round, connection, sent); },
        kConnections, kClientThreads, kWarmup, kMeasure, 202);
    if (got.refused > 0) Die(std::to_string(got.refused) + " connections failed");
    if (got.not_ok > 0) Die(std::to_string(got.not_ok) + " texts were not accepted");
    over_http.push_back(static_cast<double>(got.per_second));
    directly.push_back(DirectRound(*direct.core, direct_active, snapshot, round));
  }

  base::CancelScope stop = base::WithTimeout(ctx, 30s);
  Must(app->Stop(stop), "stop");
  Must(direct.store->Close(), "close the direct store");
  direct.lease.reset();
  direct.gate.reset();
  rt::SetCoreStoreEngine(nullptr);

  const double http_best = *std::max_element(over_http.begin(), over_http.end());
  const double direct_best = *std::max_element(directly.begin(), directly.end());
  std::printf("connections=%d direct_threads=%d rounds=%d seconds_per_round=%.1f\n", kConnections,
              kDirectThreads, kRounds, std::chrono::duration<double>(kMeasure).count());
  std::printf("accepted runs over HTTP: %.0f/s\n", http_best);
  std::printf("direct acceptances (AcceptConversationTextTurn): %.0f/s\n", direct_best);
  std::printf("ratio=%.3f\n", direct_best == 0 ? 0.0 : http_best / direct_best);
  return 0;
}
