// The transport's way in against the store's acceptance alone. Over HTTP: 2,000 distinct
// texts of the owner in the owner's private Telegram chat (routed "all_messages"), posted to
// "POST /api/v1/transport/ingest" by 8 keep-alive connections through the control
// application's real server, token check, admission and quote recovery over the encrypted core
// store of a real home, the conversation lane not started (every accepted turn stays queued).
// Directly: the same 2,000 turns (decoded from the same bodies outside the timing) handed to
// `AcceptConversationTextImplicitCorrection`, the acceptance the admission makes for them, on
// the store of a second home created the same way; then, for context, one-row commits on
// that store.
//
// Prints the messages per second with the p50 and p99 of one exchange, the acceptances and
// one-row commits per second and, last,
// ratio=<messages per second over HTTP / acceptances per second>.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/sha256.h"
#include "control/application/application.h"
#include "control/application/product_assembly.h"
#include "control/configuration/gate.h"
#include "control/configuration/running.h"
#include "control/configuration/types.h"
#include "control/operator/auth.h"
#include "control/operator/local_chat_decode.h"
#include "control/runtimeownership/corestore_engine.h"
#include "home/home.h"
#include "home/must.h"
#include "httpserver/http.h"
#include "load/load.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "telegramaccount/control.h"
#include "telegramaccount/normalize.h"
#include "testing/temp_dir.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
namespace rt = runtimeownership;
namespace json = base::json;

constexpr int kMessages = 2000;
constexpr int kConnections = 8;
constexpr int kClientThreads = 2;
constexpr int kCommits = 2000;

constexpr char kKey[] = "transport ingest bench key 0123456789";
constexpr char kAdminToken[] = "bench-admin-token";
constexpr char kTransportToken[] = "bench-transport-token";
constexpr char kSource[] =
    R"({"accounts":{"tg":{"channel":"telegram","enabled":true}},"agent_links":[],"agents":{"main":{"display_name":"Main","instructions":"i","runtime":{}}},"owners":{"alice":{"display_name":"Alice","identities":{"tg":["7"]}}},"primary_agent_id":"main","primary_owner_id":"alice","routing":{"routes":{"owner":{"access":{"roles":["owner"]},"account":"tg","activation":{"mode":"all_messages"},"agent":"main","conversation":"7"}}},"schema_version":20})";
const telegram::User kBot{42, true, "Kelm", std::string("kelm_bot")};

using bench::Die;
using bench::Must;

base::Time Now() { return base::Time::FromWall(std::chrono::system_clock::now()); }

// The ingest body the transport posts for the owner's message `id` in the private chat.
std::string IngestBody(int id, int64_t date) {
  const std::string raw =
      "{\"message_id\":" + std::to_string(id) + ",\"date\":" + std::to_string(date) +
      ",\"chat\":{\"id\":7,\"type\":\"private\"},\"from\":{\"id\":7,\"is_bot\":false,"
      "\"first_name\":\"Alice\"},\"text\":\"Could you look at the plan for tomorrow, item " +
      std::to_string(id) + "?\"}";
  auto normalized = Must(telegramaccount::NormalizeMessage("tg", raw, kBot, Now(), "visible"),
                         "normalise a message");
  return json::Encode(telegramaccount::IngestRequest(normalized));
}

std::string IngestRequest(const std::string& body) {
  return "POST /api/v1/transport/ingest HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " +
         std::string(kTransportToken) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Everything one direct acceptance is given, built from the ingest body as the admission
// builds it for the owner's routed text.
struct Turn {
  corestore::ConversationTextEvent event;
  corestore::OperationAcceptance acceptance;
  corestore::DurableJob job;
};

Turn MakeTurn(const std::string& body, const configuration::Running& snapshot) {
  const auto document = Must(json::Parse(body), "ingest body");
  auto message = Must(corestore::DecodeTransportMessage(json::Encode(*document.Find("message"))),
                      "decode the message");
  auto text = Must(corestore::DecodeTransportText(json::Encode(*document.Find("event")), message),
                   "decode the event");
  const corestore::MessageEnvelope& envelope = text.Message;
  json::Writer pw;
  pw.BeginObject()
      .Key("account_id").String("tg")
      .Key("activation_reason").Null()
      .Key("channel").String("telegram")
      .Key("chat_id").String(envelope.ChatID)
      .Key("chat_kind").String(envelope.ChatKind)
      .Key("delegation_chain").BeginArray().EndArray()
      .Key("local_session").Bool(false)
      .Key("origin").String("interactive")
      .Key("owner_id").String("alice")
      .Key("role").String("owner")
      .Key("sender_id").String(envelope.SenderID)
      .Key("transport_id").String(envelope.TransportID)
      .EndObject();
  const std::string principal = Must(operator_::canonicalLocal(pw.str()), "principal");
  Turn t;
  t.event = text.Event.WithAdmission(true, true);
  t.acceptance.ID = Must(corestore::newUUID(), "operation id");
  t.acceptance.Kind = "agent_turn";
  t.acceptance.AgentID = "main";
  t.acceptance.PrincipalJSON = principal;
  t.acceptance.AuthorityFingerprint = operator_::localSHA(principal);
  t.acceptance.ConfigRevision = snapshot.Revision();
  corestore::JobOrigin origin;
  origin.AgentID = "main";
  origin.AccountID = "tg";
  origin.ChatID = envelope.ChatID;
  t.job = Must(corestore::NewQueuedJob("agent_turn", Must(envelope.SourceValueJSON(), "payload"),
                                       origin.SourceJSON().value_or("{}"),
                                       "agent-turn:tg:" + envelope.TransportID, Now()),
               "job");
  return t;
}

double Percentile(std::vector<std::chrono::nanoseconds> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return std::chrono::duration<double, std::milli>(v[i]).count();
}

}  // namespace

int main() {
  const base::Context& ctx = base::Context::Background();
  testing::TempDir dir;
  rt::SetCoreStoreEngine(rt::NewCorestoreEngine());
  const std::string config = Must(configuration::DecodeConfigurationType(ctx, kSource), "config");
  bench::Home served = Must(bench::OpenHome(dir.Join("served"), kKey, config), "open a home");
  bench::Home direct = Must(bench::OpenHome(dir.Join("direct"), kKey, config), "open a home");

  // The control application over the served home, with the transport surfaces mounted.
  auto active = Must(served.core->ActiveConfiguration(ctx), "active configuration");
  if (!active) Die("no active configuration");
  const configuration::Running snapshot =
      Must(configuration::Running::FromActive(config, &*active), "running configuration");
  std::shared_ptr<configuration::Runtime> runtime(
      Must(configuration::Runtime::New(snapshot), "runtime"));
  std::shared_ptr<configuration::AdmissionGate> admission_gate(
      Must(configuration::AdmissionGate::New(runtime.get(), 30s), "admission gate"));
  auto auth = std::make_shared<operator_::Authenticator>(Must(
      operator_::Authenticator::New(nullptr, runtime, base::Secret(kAdminToken)), "authenticator"));
  base::CaptureSink sink;  // the application's own events stay out of the figures
  application::StartupServices services;
  services.Runtime = runtime;
  services.CheckControl = [](const base::Context& c) { return c.Err(); };
  services.TransportToken = std::make_shared<base::Secret>(kTransportToken);
  services.Store = served.core;
  services.Gate = admission_gate;
  services.Hotword = [](const base::Context&, std::string_view, std::string_view) {
    return base::Result<bool>(false);
  };
  auto ingress = Must(application::NewProductTransportIngress(dir.Join("served"), services,
                                                              base::Logger(sink)),
                      "transport ingress");
  application::Ownership own;
  own.gate = std::move(served.gate);
  own.lease = std::move(served.lease);
  own.store = std::move(served.store);
  own.registration = std::make_shared<bench::HeldRegistration>();
  application::ApplicationOptions options;
  options.logger = base::Logger(sink);
  auto app = Must(application::Application::New(std::move(own), auth,
                                                std::make_shared<bench::IdleLane>(), options),
                  "application");
  Must(app->MountTransportIngress(ctx, ingress), "mount the transport ingress");
  auto listener = Must(httpserver::Listen("127.0.0.1:0"), "listen");
  const std::string address = listener.Address();
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  Must(app->Start(ctx, std::move(listener)), "start");

  // Both sides' inputs, prepared before any timing.
  const int64_t date =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now()
                                                           .time_since_epoch()).count();
  std::vector<std::string> requests;
  std::vector<Turn> turns;
  for (int i = 1; i <= kMessages; ++i) {
    const std::string body = IngestBody(i, date);
    requests.push_back(IngestRequest(body));
    turns.push_back(MakeTurn(body, snapshot));
  }

  std::atomic<size_t> handed{0};
  const bench::BatchResult over_http = bench::KeepAliveBatch(
      port,
      [&](int, uint64_t) {
        const size_t i = handed.fetch_add(1);
        return i < requests.size() ? requests[i] : std::string();
      },
      kConnections, kClientThreads, 202);
  if (over_http.refused > 0) Die(std::to_string(over_http.refused) + " connections failed");
  if (over_http.not_ok > 0 || over_http.answered != kMessages) {
    Die(std::to_string(over_http.not_ok) + " of " + std::to_string(over_http.answered) +
        " messages were not accepted" + (sink.err().empty() ? "" : ": " + sink.err().back()));
  }
  base::CancelScope stop = base::WithTimeout(ctx, 30s);
  Must(app->Stop(stop), "stop");

  const auto direct_active = Must(direct.core->ActiveConfiguration(ctx), "active configuration");
  if (!direct_active) Die("no active configuration");
  auto start = std::chrono::steady_clock::now();
  for (const Turn& t : turns) {
    auto accepted = direct.core->AcceptConversationTextImplicitCorrection(
        ctx, t.event, "live", true, t.acceptance, t.job, "{}", *direct_active, Now());
    if (!accepted.ok()) Die("direct acceptance: " + accepted.error().message());
    if (!accepted->Operation) Die("direct acceptance without an operation");
  }
  const std::chrono::duration<double> accept_took = std::chrono::steady_clock::now() - start;

  Must(direct.core->update(ctx, [](sqlcipher::Session& s) {
         return s.Exec("CREATE TABLE bench_rows(id INTEGER PRIMARY KEY, v TEXT NOT NULL)").status();
       }),
       "make the commit table");
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCommits; ++i) {
    Must(direct.core->update(ctx, [i](sqlcipher::Session& s) {
           return s.Exec("INSERT INTO bench_rows(id, v) VALUES(?1, 'row')", {int64_t{i}}).status();
         }),
         "one-row commit");
  }
  const std::chrono::duration<double> commits_took = std::chrono::steady_clock::now() - start;
  Must(direct.store->Close(), "close the direct store");
  direct.lease.reset();
  direct.gate.reset();
  rt::SetCoreStoreEngine(nullptr);

  const double http_rate =
      kMessages / std::chrono::duration<double>(over_http.elapsed).count();
  const double accept_rate = kMessages / accept_took.count();
  std::printf("messages=%d connections=%d\n", kMessages, kConnections);
  std::printf("ingested messages over HTTP: %.0f/s (p50 %.2f ms, p99 %.2f ms)\n", http_rate,
              Percentile(over_http.latencies, 0.50), Percentile(over_http.latencies, 0.99));
  std::printf("direct acceptances (AcceptConversationTextImplicitCorrection): %.0f/s\n",
              accept_rate);
  std::printf("one-row commits: %.0f/s\n", kCommits / commits_took.count());
  std::printf("ratio=%.3f\n", http_rate / accept_rate);
  return 0;
}
