#include "httpserver/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace quorvel::httpserver {
namespace {

using base::Context;

// A raw loopback client, so that tests can send what no well-behaved client would.
class RawClient {
 public:
  explicit RawClient(const std::string& address) {
    size_t colon = address.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  }
  ~RawClient() { ::close(fd_); }
  void Send(const std::string& data) {
    EXPECT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // Reads until `until` appears (or the peer closes, or 10 s pass).
  std::string ReadUntil(const std::string& until) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  bool WaitClosed() {
    ReadUntil(std::string(1, '\0') + "never");
    return closed_;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void StartServer(Limits limits = {}) {
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    address_ = l->Address();
    server_ =
        std::make_unique<Server>([this](Request& r, ResponseWriter& w) { router_.Serve(r, w); },
                                 limits, [this](const Request& r) { return router_.LaneOf(r); });
    thread_ = std::thread([this, l = std::move(*l)]() mutable {
      served_ = server_->Serve(std::move(l), Context::Background());
    });
  }
  void TearDown() override {
    if (server_) {
      base::CancelScope ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(5));
      (void)server_->Shutdown(ctx);
    }
    if (thread_.joinable()) thread_.join();
  }
  Router router_;
  std::string address_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Status served_;
};

TEST(RouterTest, Patterns) {
  Router r;
  auto h = [](const char* name) {
    return [name](Request& req, ResponseWriter& w) {
      std::string out = name;
      for (auto& [k, v] : req.params) out += " " + k + "=" + v;
      w.Write(200, out);
    };
  };
  ASSERT_TRUE(r.Handle("GET /a/{id}", h("id")).ok());
  ASSERT_TRUE(r.Handle("GET /a/fixed", h("fixed")).ok());
  ASSERT_TRUE(r.Handle("POST /a/{id}/go", h("go")).ok());
  ASSERT_TRUE(r.Handle("/static/", h("tree")).ok());
  ASSERT_TRUE(r.Handle("GET /files/{path...}", h("rest")).ok());
  EXPECT_TRUE(r.Handle("GET /a/{id}", h("dup")).Is(ErrPattern));
  EXPECT_TRUE(r.Handle("GET a", h("bad")).Is(ErrPattern));

  struct Capture : ResponseWriter {
    void SetHeader(std::string, std::string) override {}
    void Write(int s, std::string b) override { status = s, body = b; }
    std::shared_ptr<Stream> StartStream(int) override { return nullptr; }
    int status = 0;
    std::string body;
  };
  const struct {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } kCases[] = {
      {"GET", "/a/7", 200, "id id=7"},
      {"HEAD", "/a/7", 200, "id id=7"},
      {"GET", "/a/fixed", 200, "fixed"},
      {"POST", "/a/7/go", 200, "go id=7"},
      {"GET", "/a/7/go", 405, "Method Not Allowed\n"},
      {"DELETE", "/a/7", 405, "Method Not Allowed\n"},
      {"GET", "/static/x/y", 200, "tree"},
      {"PUT", "/static/", 200, "tree"},
      {"GET", "/files/x/y.txt", 200, "rest path=x/y.txt"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/a/", 404, "404 page not found\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Capture w;
    r.Serve(req, w);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
}

TEST_F(ServerTest, ServesAndRefusesBadInput) {
  ASSERT_TRUE(router_
                  .Handle("GET /hello",
                          [](Request&, ResponseWriter& w) {
                            w.SetHeader("Content-Type", "text/plain");
                            w.Write(200, "hi");
                          })
                  .ok());
  ASSERT_TRUE(
      router_.Handle("POST /echo", [](Request& r, ResponseWriter& w) { w.Write(200, r.body); })
          .ok());
  Limits limits;
  limits.max_header_bytes = 4096;
  limits.max_body_bytes = 1024;
  limits.read_header_timeout = std::chrono::milliseconds(300);
  limits.body_timeout = std::chrono::milliseconds(300);
  StartServer(limits);

  {  // keep-alive: two requests on one connection, then HEAD
    RawClient c(address_);
    c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string a = c.ReadUntil("hi");
    EXPECT_NE(a.find("HTTP/1.1 200"), std::string::npos);
    c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
    EXPECT_NE(c.ReadUntil("abcde").find("abcde"), std::string::npos);
    c.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string h = c.ReadUntil("\r\n\r\n");
    EXPECT_NE(h.find("Content-Length: 2"), std::string::npos);
  }
  const struct {
    const char* name;
    std::string request;
    const char* status;
  } kCases[] = {
      {"oversized header", "GET /hello HTTP/1.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n",
       "431"},
      {"oversized body",
       "POST /echo HTTP/1.1\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'a'), "413"},
      {"malformed request line", "GARBAGE\r\n\r\n", "400"},
      {"bad content length", "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", "400"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(address_);
    client.Send(c.request);
    std::string got = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status);
    EXPECT_TRUE(client.WaitClosed());
  }
  {  // a slow client that never finishes its header, and one that never sends its body
    RawClient slow(address_);
    slow.Send("GET /hello HTTP/1.1\r\nHost:");
    RawClient slow_body(address_);
    slow_body.Send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    RawClient other(address_);  // meanwhile others are served
    other.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(other.ReadUntil("hi").find("200"), std::string::npos);
    EXPECT_TRUE(slow.WaitClosed());
    EXPECT_TRUE(slow_body.WaitClosed());
  }
}

// An oversized body that the client sends in full: the server answers 413 early, then reads
// and drops the rest, so the client finishes sending and reads the answer rather than a
// connection reset under it.
TEST_F(ServerTest, AnEarlyAnswerToAnOversizedBodyReachesTheClient) {
  ASSERT_TRUE(
      router_.Handle("POST /echo", [](Request& r, ResponseWriter& w) { w.Write(200, r.body); })
          .ok());
  Limits limits;
  limits.max_body_bytes = 1024;
  StartServer(limits);
  RawClient client(address_);
  client.Send("POST /echo HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n" +
              std::string(16777216, 'a'));
  EXPECT_EQ(client.ReadUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 413");
  client.ShutdownWrite();
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(ServerTest, ADroppedRequestClosesItsConnectionWithoutAnAnswer) {
  std::atomic<int> seen{0};
  ASSERT_TRUE(router_
                  .Handle("POST /drop",
                          [&](Request& r, ResponseWriter& w) {
                            if (r.body == "abc") ++seen;
                            w.Drop();
                            w.Write(200, "too late");  // the drop was the one answer
                          })
                  .ok());
  ASSERT_TRUE(router_.Handle("GET /hello", [](Request&, ResponseWriter& w) {
                       w.Write(200, "hi");
                     }).ok());
  StartServer();
  RawClient c(address_);
  c.Send("POST /drop HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.ReadUntil("HTTP/1.1"), "");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(seen.load(), 1);
  RawClient other(address_);  // the server carries on
  other.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(other.ReadUntil("hi").find("200"), std::string::npos);
}

TEST_F(ServerTest, BlockedHandlersDelayNeitherProbesNorOtherConnections) {
  // Every ordinary worker stuck in a handler, and more requests waiting for one.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  ASSERT_TRUE(router_
                  .Handle("GET /slow",
                          [&](Request&, ResponseWriter& w) {
                            std::unique_lock<std::mutex> lock(mu);
                            ++entered;
                            cv.notify_all();
                            cv.wait(lock, [&] { return release; });
                            w.Write(200, "slow done");
                          })
                  .ok());
  std::atomic<bool> probed_while_blocked{false};
  ASSERT_TRUE(router_
                  .Handle(
                      "GET /readyz",
                      [&](Request&, ResponseWriter& w) {
                        std::lock_guard<std::mutex> lock(mu);
                        probed_while_blocked = !release;
                        w.Write(200, "ready");
                      },
                      Lane::kProbe)
                  .ok());
  auto lane = [&](const char* path) {
    Request r;
    r.method = "GET";
    r.path = path;
    return router_.LaneOf(r);
  };
  EXPECT_EQ(lane("/readyz"), Lane::kProbe);
  EXPECT_EQ(lane("/slow"), Lane::kWork);
  EXPECT_EQ(lane("/nothing"), Lane::kWork);
  Limits limits;
  limits.workers = 2;
  StartServer(limits);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(address_));
    slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered == 2; }));
  }
  RawClient probe(address_);
  probe.Send("GET /readyz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(probe.ReadUntil("ready").find("200 OK"), std::string::npos);
  EXPECT_TRUE(probed_while_blocked.load());
  RawClient bad(address_);  // refused by the I/O threads, which no handler holds
  bad.Send("GARBAGE\r\n\r\n");
  EXPECT_EQ(bad.ReadUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : slow) EXPECT_NE(c->ReadUntil("slow done").find("slow done"), std::string::npos);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(entered, 4);
}

TEST_F(ServerTest, StreamsAndShutsDown) {
  std::shared_ptr<Stream> stream;
  std::atomic<bool> closed{false};
  std::mutex mu;
  ASSERT_TRUE(router_
                  .Handle("GET /events",
                          [&](Request&, ResponseWriter& w) {
                            w.SetHeader("Content-Type", "text/event-stream");
                            auto s = w.StartStream(200);
                            s->OnClose([&] { closed = true; });
                            s->Send("data: one\n\n");
                            std::lock_guard<std::mutex> lock(mu);
                            stream = s;
                          })
                  .ok());
  StartServer();
  RawClient c(address_);
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadUntil("data: one").find("text/event-stream"), std::string::npos);
  std::shared_ptr<Stream> s;
  for (int i = 0; i < 1000 && !s; ++i) {
    std::lock_guard<std::mutex> lock(mu);
    s = stream;
    if (!s) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Send("data: two\n\n"));
  EXPECT_NE(c.ReadUntil("data: two").find("data: two"), std::string::npos);
  RawClient idle(address_);  // an idle keep-alive connection must not hold the shutdown
  idle.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.ReadUntil("found");
  base::CancelScope ctx = base::WithTimeout(Context::Background(), std::chrono::seconds(10));
  EXPECT_TRUE(server_->Shutdown(ctx).ok());
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(s->Send("late"));
  thread_.join();
  EXPECT_TRUE(served_.Is(ErrServerClosed));
}

TEST_F(ServerTest, ClientHangupClosesTheStream) {
  std::atomic<bool> closed{false};
  ASSERT_TRUE(router_
                  .Handle("GET /events",
                          [&](Request&, ResponseWriter& w) {
                            auto s = w.StartStream(200);
                            s->OnClose([&] { closed = true; });
                            s->Send("x");
                          })
                  .ok());
  StartServer();
  {
    RawClient c(address_);
    c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadUntil("x");
  }
  for (int i = 0; i < 2000 && !closed; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(closed.load());
}

TEST_F(ServerTest, ShutdownGivesUpOnAHandlerThatNeverEnds) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  ASSERT_TRUE(router_
                  .Handle("GET /stuck",
                          [&](Request&, ResponseWriter& w) {
                            entered = true;
                            while (!release)
                              std::this_thread::sleep_for(std::chrono::milliseconds(5));
                            w.Write(200, "late");
                          })
                  .ok());
  StartServer();
  RawClient c(address_);
  c.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  base::CancelScope ctx = base::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  EXPECT_TRUE(server_->Shutdown(ctx).Is(base::ErrDeadlineExceeded));
  release = true;
  thread_.join();
  server_.reset();
}

TEST(ListenTest, Addresses) {
  EXPECT_TRUE(Listen("localhost:80").Is(ErrListen));
  EXPECT_TRUE(Listen("127.0.0.1").Is(ErrListen));
  EXPECT_TRUE(Listen("127.0.0.1:99999").Is(ErrListen));
  auto v6 = Listen("[::1]:0");
  if (v6.ok()) {
    EXPECT_EQ(v6->Address().substr(0, 6), "[::1]:");
  }
}

}  // namespace
}  // namespace quorvel::httpserver
