// Load check of the control service's HTTP stack: 1,000 concurrent keep-alive connections
// on loopback against "GET /healthz" (the real health handler behind the real router and
// server) for a bounded time, and the same client against a minimal Beast server that
// answers a fixed 200 on as many threads. Prints requests per second of both and, last,
// ratio=<ours / minimal>.
// clang-format off
#include <utility>  // before the Asio headers (g++ 12)
// clang-format on

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/configuration/running.h"
#include "control/operator/auth.h"
#include "control/operator/health.h"
#include "httpserver/http.h"
#include "load/load.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr int kConnections = 1000;
constexpr int kClientThreads = 4;
constexpr int kServerThreads = 2;
constexpr auto kWarmup = std::chrono::milliseconds(300);
constexpr auto kMeasure = std::chrono::milliseconds(1500);
// Both servers are measured in alternating rounds, so a change of load on the machine
// during the run weighs on both alike.
constexpr int kRounds = 3;

const std::string kRequest = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";

uint64_t Drive(uint16_t port) {
  auto got = quorvel::bench::KeepAliveLoad(port, kRequest, kConnections, kClientThreads, kWarmup,
                                           kMeasure);
  if (got.refused > 0) std::fprintf(stderr, "control_http: %d connections failed\n", got.refused);
  return got.per_second;
}

// ---- the baseline: a minimal Beast server answering a fixed 200 ----

class MinimalSession : public std::enable_shared_from_this<MinimalSession> {
 public:
  explicit MinimalSession(tcp::socket s) : stream_(std::move(s)) {}
  void Read() {
    req_ = {};
    http::async_read(stream_, buffer_, req_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return;
                       self->Write();
                     });
  }
  void Write() {
    res_ = {};
    res_.version(11);
    res_.result(http::status::ok);
    res_.set(http::field::content_type, "text/plain");
    res_.body() = "ok";
    res_.keep_alive(req_.keep_alive());
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->Read();
    });
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void Accept(tcp::acceptor& acceptor, asio::io_context& ioc) {
  acceptor.async_accept(asio::make_strand(ioc), [&](beast::error_code ec, tcp::socket s) {
    if (ec) return;
    std::make_shared<MinimalSession>(std::move(s))->Read();
    Accept(acceptor, ioc);
  });
}

class BenchStore : public quorvel::operator_::HealthStore {
 public:
  bool Encrypted() const override { return true; }
};

}  // namespace

int main() {
  using namespace quorvel;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  // The minimal server.
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(4096);
  uint16_t minimal_port = acceptor.local_endpoint().port();
  Accept(acceptor, ioc);
  std::vector<std::thread> minimal_threads;
  for (int i = 0; i < kServerThreads; ++i) minimal_threads.emplace_back([&] { ioc.run(); });

  // Ours: the health handler behind the router and the server.
  auto running = configuration::Running::New(
      R"({"accounts":{},"agents":{"main":{}},"owners":{"alice":{"display_name":"Alice"}},"primary_agent_id":"main","primary_owner_id":"alice","routing":{}})",
      1);
  auto runtime = configuration::Runtime::New(*running);
  std::shared_ptr<const configuration::Runtime> shared(std::move(*runtime));
  auto auth = operator_::Authenticator::New(nullptr, shared, base::Secret("bench-token"));
  auto health = operator_::Health::New(std::make_shared<operator_::Authenticator>(*auth),
                                       std::make_shared<BenchStore>());
  httpserver::Router router;
  (void)router.Handle(
      "GET /healthz",
      [h = *health](httpserver::Request& r, httpserver::ResponseWriter& w) { h->Get(r, w); },
      httpserver::Lane::kProbe);
  httpserver::Limits limits;
  limits.threads = kServerThreads;
  // As the control service serves it: on the probes' workers.
  httpserver::Server server(
      [&router](httpserver::Request& r, httpserver::ResponseWriter& w) { router.Serve(r, w); },
      limits, [&router](const httpserver::Request& r) { return router.LaneOf(r); });
  auto listener = httpserver::Listen("127.0.0.1:0");
  std::string address = listener->Address();
  uint16_t our_port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  std::thread serve([&] { (void)server.Serve(std::move(*listener), base::Context::Background()); });

  uint64_t ours = 0, minimal = 0;
  for (int round = 0; round < kRounds; ++round) {
    ours += Drive(our_port);
    minimal += Drive(minimal_port);
  }
  ours /= kRounds;
  minimal /= kRounds;

  base::CancelScope ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  (void)server.Shutdown(ctx);
  serve.join();
  ioc.stop();
  for (auto& t : minimal_threads) t.join();

  std::printf("connections=%d server_threads=%d rounds=%d seconds_per_round=%.1f\n", kConnections,
              kServerThreads, kRounds, std::chrono::duration<double>(kMeasure).count());
  std::printf("healthz_rps=%llu\n", static_cast<unsigned long long>(ours));
  std::printf("minimal_beast_rps=%llu\n", static_cast<unsigned long long>(minimal));
  std::printf("ratio=%.3f\n",
              minimal == 0 ? 0.0 : static_cast<double>(ours) / static_cast<double>(minimal));
  return 0;
}
