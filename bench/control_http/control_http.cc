// Load check of the control service's HTTP stack: 1,000 concurrent keep-alive connections
// on loopback against "GET /healthz" (the real health handler behind the real router and
// server) for a bounded time, and the same client against a minimal Beast server that
// answers a fixed 200 on as many threads. Prints requests per second of both and, last,
// ratio=<ours / minimal>.
// clang-format off
#include <utility>  // before the Asio headers (g++ 12)
// clang-format on

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/configuration/running.h"
#include "control/operator/auth.h"
#include "control/operator/health.h"
#include "httpserver/http.h"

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

// ---- the client: epoll, one request in flight per connection ----

struct Conn {
  int fd = -1;
  std::string in;
};

const std::string kRequest = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";

// Returns the length of one complete response at the start of `s`, or 0.
size_t CompleteResponse(const std::string& s) {
  size_t end = s.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  size_t cl = s.find("ontent-Length: ");
  if (cl == std::string::npos || cl > end) cl = s.find("ontent-length: ");
  if (cl == std::string::npos || cl > end) return 0;
  size_t len = std::strtoul(s.c_str() + cl + 15, nullptr, 10);
  return s.size() >= end + 4 + len ? end + 4 + len : 0;
}

uint64_t Drive(uint16_t port) {
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back([&, t] {
      int ep = ::epoll_create1(EPOLL_CLOEXEC);
      std::vector<Conn> conns(kConnections / kClientThreads);
      for (size_t i = 0; i < conns.size(); ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
          ++failed;
          ::close(fd);
          continue;
        }
        conns[i].fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        (void)!::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
      }
      uint64_t local = 0;
      epoll_event events[256];
      char buf[16384];
      while (!stop.load(std::memory_order_relaxed)) {
        int n = ::epoll_wait(ep, events, 256, 50);
        for (int k = 0; k < n; ++k) {
          Conn& c = conns[events[k].data.u64];
          ssize_t got = ::recv(c.fd, buf, sizeof(buf), 0);
          if (got <= 0) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            continue;
          }
          c.in.append(buf, static_cast<size_t>(got));
          while (size_t len = CompleteResponse(c.in)) {
            c.in.erase(0, len);
            if (counting.load(std::memory_order_relaxed)) ++local;
            (void)!::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
          }
        }
      }
      total += local;
      for (auto& c : conns) {
        if (c.fd >= 0) ::close(c.fd);
      }
      ::close(ep);
      (void)t;
    });
  }
  std::this_thread::sleep_for(kWarmup);
  counting = true;
  auto begin = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kMeasure);
  counting = false;
  auto elapsed = std::chrono::steady_clock::now() - begin;
  stop = true;
  for (auto& th : threads) th.join();
  if (failed > 0) std::fprintf(stderr, "control_http: %d connections failed\n", failed.load());
  double secs = std::chrono::duration<double>(elapsed).count();
  return static_cast<uint64_t>(static_cast<double>(total.load()) / secs);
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
      [h = *health](httpserver::Request& r, httpserver::ResponseWriter& w) { h->Get(r, w); });
  httpserver::Limits limits;
  limits.threads = kServerThreads;
  httpserver::Server server(
      [&router](httpserver::Request& r, httpserver::ResponseWriter& w) { router.Serve(r, w); },
      limits);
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
