#include "httpclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "httpclient/internal/session.h"
#include "testing/http_server.h"

namespace quorvel::httpclient {
namespace {

using testing::HTTPReply;
using testing::HTTPRequest;
using testing::HTTPServer;
using testing::HTTPServerOptions;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every request a server saw: (connection, sequence on it).
class Seen {
 public:
  void Add(const HTTPRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
  }
  std::vector<HTTPRequest> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<HTTPRequest> requests_;
};

// A keep-alive server that answers the first request of each connection and reads and drops
// any later one.
HTTPServer::RequestHandler DropSecond(Seen* seen) {
  return [seen](const HTTPRequest& r) {
    seen->Add(r);
    HTTPReply reply(200, R"({"ok":true})");
    reply.drop = r.sequence > 1;
    return reply;
  };
}

Request Post(const std::string& url) {
  Request req;
  req.method = "POST";
  req.url = url;
  req.body = R"({"a":1})";
  req.has_body = true;
  req.headers = {{"Content-Type", "application/json"}};
  return req;
}

std::string Testdata(const std::string& name) {
  return std::string(QUORVEL_TEST_SOURCE_DIR) + "/src/httpclient/testdata/" + name;
}

TEST(HTTPClient, BodyLimitIsExact) {
  std::string body(1000, 'x');
  testing::HTTPServer server([&](const std::string&, const std::string&) {
    return testing::HTTPReply{200, body, "text/plain"};
  });
  Request req;
  req.url = server.URL() + "/";
  req.body_limit = 1000;
  auto got = Do(base::Context::Background(), req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->body.size(), 1000u);
  req.body_limit = 999;
  EXPECT_TRUE(Do(base::Context::Background(), req).Is(ErrBodyLimit));
}

// The declared length alone refuses the body: the server announces more than the limit,
// sends a little and then keeps the connection open, so a client that waited for the rest
// would run into its time limit instead.
TEST(HTTPClient, RefusesADeclaredLengthAboveTheLimitBeforeReading) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<int> conn{-1};
  std::thread peer([&] {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    (void)::read(c, buf, sizeof buf);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\nabc";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    conn = c;
  });
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  req.body_limit = 4999999;
  auto got = Do(base::Context::Background(), req);
  peer.join();
  ::close(conn);
  ::close(fd);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.Is(ErrBodyLimit)) << got.error().message();
  EXPECT_TRUE(StateOf(got.error()).dispatched);
  EXPECT_EQ(StateOf(got.error()).status, 200);
}

TEST(HTTPClient, SendsMethodHeadersAndBodyAndFollowsNoRedirect) {
  std::string seen_head, seen_body;
  testing::HTTPServer server([&](const std::string& head, const std::string& b) {
    seen_head = head;
    seen_body = b;
    return testing::HTTPReply{302, "", "text/plain"};
  });
  Request req;
  req.method = "POST";
  req.url = server.URL() + "/api/v1/x";
  req.headers = {{"Authorization", "Bearer t"}};
  req.body = R"({"a":1})";
  req.has_body = true;
  auto got = Do(base::Context::Background(), req);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 302);
  EXPECT_TRUE(got->dispatched);
  EXPECT_EQ(seen_head.rfind("POST /api/v1/x HTTP/1.1", 0), 0u);
  EXPECT_NE(seen_head.find("Authorization: Bearer t"), std::string::npos);
  EXPECT_EQ(seen_body, R"({"a":1})");
}

TEST(HTTPClient, RefusedConnectionAndEndedContextAreNotDispatched) {
  Request req;
  req.url = "http://127.0.0.1:1/";
  auto refused = Do(base::Context::Background(), req);
  EXPECT_TRUE(refused.Is(ErrTransport));
  EXPECT_TRUE(refused.Is(ErrDial));
  EXPECT_FALSE(StateOf(refused.error()).dispatched);
  base::CancelScope ended = base::WithCancel(base::Context::Background());
  ended.Cancel();
  auto cancelled = Do(ended, req);
  EXPECT_TRUE(cancelled.Is(base::ErrCanceled));
  EXPECT_FALSE(StateOf(cancelled.error()).dispatched);
}

TEST(HTTPClient, APostReadAndDroppedArrivesOnceAndIsDispatched) {
  Seen seen;
  HTTPServer server(
      [&](const HTTPRequest& r) {
        seen.Add(r);
        HTTPReply reply;
        reply.drop = true;
        return reply;
      },
      HTTPServerOptions{});
  auto got = Do(base::Context::Background(), Post(server.URL() + "/x"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.Is(ErrTransport));
  EXPECT_FALSE(got.Is(ErrDial));
  EXPECT_TRUE(StateOf(got.error()).dispatched);
  EXPECT_EQ(seen.All().size(), 1u);
}

TEST(HTTPClient, TheRequestsOwnTimeLimitIsATimeoutNotATransportFailure) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  HTTPServer server(
      [&](const HTTPRequest&) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return released; });
        return HTTPReply(200, "{}");
      },
      HTTPServerOptions{});
  Request req = Post(server.URL() + "/slow");
  req.timeout = std::chrono::milliseconds(200);
  auto got = Do(base::Context::Background(), req);
  {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.Is(ErrTimeout));
  EXPECT_FALSE(got.Is(ErrTransport));
  EXPECT_TRUE(StateOf(got.error()).dispatched);
}

TEST(HTTPClient, EveryExchangeUsesItsOwnConnection) {
  Seen seen;
  HTTPServer server(DropSecond(&seen), HTTPServerOptions{});
  for (int i = 0; i < 2; ++i) {
    auto got = Do(base::Context::Background(), Post(server.URL() + "/x"));
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  auto all = seen.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].connection, all[1].connection);
  EXPECT_EQ(all[0].sequence, 1);
  EXPECT_EQ(all[1].sequence, 1);
}

// With reuse switched on, libcurl sends the second request on the kept connection, sees it
// closed after the server read it, and would send it again on a new one. The guard refuses
// that second send: the server sees the request once and the exchange fails as dispatched.
TEST(HTTPClient, NeverSendsOneRequestTwice) {
  Seen seen;
  HTTPServer server(DropSecond(&seen), HTTPServerOptions{});
  internal::Session session(/*reuse_connections=*/true);
  auto first = session.Perform(base::Context::Background(), Post(server.URL() + "/x"));
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto second = session.Perform(base::Context::Background(), Post(server.URL() + "/x"));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.Is(ErrTransport));
  EXPECT_TRUE(StateOf(second.error()).dispatched);
  EXPECT_NE(second.error().message().find("aborted by an application callback"),
            std::string::npos)
      << second.error().message();
  auto all = seen.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].connection, all[0].connection);
  EXPECT_EQ(all[1].sequence, 2);
}

TEST(HTTPClient, LoopbackIsNeverProxied) {
  Seen at_proxy;
  HTTPServer proxy(
      [&](const HTTPRequest& r) {
        at_proxy.Add(r);
        return HTTPReply(200, "proxied", "text/plain");
      },
      HTTPServerOptions{});
  HTTPServer server([](const HTTPRequest&) { return HTTPReply(200, "direct", "text/plain"); },
                    HTTPServerOptions{});
  ScopedEnv http_proxy("http_proxy", proxy.URL());
  ScopedEnv all_proxy("ALL_PROXY", proxy.URL());
  ScopedEnv no_proxy("no_proxy", "");
  const std::string port = std::to_string(server.port());
  const struct {
    std::string url;
    std::string want;
  } kCases[] = {
      {"http://127.0.0.1:" + port + "/api/v1/transport/state", "direct"},
      {"http://localhost:" + port + "/x", "direct"},
      {"http://127.9.8.7:" + port + "/x", ""},  // loopback, but nobody listens there
      // Other hosts keep the environment's proxy.
      {"http://bot-api.example/x", "proxied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    size_t before = at_proxy.All().size();
    auto got = Do(base::Context::Background(), Post(c.url));
    if (c.want.empty()) {
      EXPECT_TRUE(got.Is(ErrTransport));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->body, c.want);
    }
    EXPECT_EQ(at_proxy.All().size(), before + (c.want == "proxied" ? 1 : 0));
  }
}

// Certificates in testdata/: a test CA, a server certificate it signed for the address
// 127.0.0.1 only, and an unrelated CA (openssl req -x509 / x509 -req, EC P-256, 100 years);
// certs/ holds the test CA under its subject hash.
TEST(HTTPClient, VerifiesTLSPeersAgainstTheConfiguredCertificates) {
  HTTPServerOptions options;
  options.tls_certificate_file = Testdata("server.pem");
  options.tls_key_file = Testdata("server.key");
  HTTPServer server([](const HTTPRequest&) { return HTTPReply(200, "secure", "text/plain"); },
                    options);
  const std::string port = std::to_string(server.port());
  const struct {
    const char* name;
    std::string cert_file;
    std::string cert_dir;
    std::string host;
    bool ok;
  } kCases[] = {
      {"unknown CA", Testdata("other_ca.pem"), "", "127.0.0.1", false},
      {"another host name", Testdata("ca.pem"), "", "localhost", false},
      {"test CA file", Testdata("ca.pem"), "", "127.0.0.1", true},
      {"test CA directory", Testdata("other_ca.pem"), Testdata("certs"), "127.0.0.1", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
    Request req;
    req.url = "https://" + c.host + ":" + port + "/";
    auto got = Do(base::Context::Background(), req);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->body, "secure");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.Is(ErrTransport));
      EXPECT_FALSE(StateOf(got.error()).dispatched);
      EXPECT_EQ(got.error().message().find(port), std::string::npos);  // no URL in the text
    }
  }
}

TEST(HTTPClient, StreamsARequestBody) {
  Seen seen;
  HTTPServer server(
      [&](const HTTPRequest& r) {
        seen.Add(r);
        return HTTPReply(200, "ok", "text/plain");
      },
      HTTPServerOptions{});
  // 300,000 bytes in pieces of varying size, never all in memory at once.
  std::string want;
  for (size_t i = 0; i < 300000; ++i) want.push_back(static_cast<char>('a' + i % 26));
  size_t sent = 0;
  Request req = Post(server.URL() + "/upload");
  req.body_source = [&](char* buf, size_t cap) -> base::Result<size_t> {
    size_t n = std::min({cap, want.size() - sent, size_t{7777}});
    std::copy_n(want.data() + sent, n, buf);
    sent += n;
    return n;
  };
  auto got = Do(base::Context::Background(), req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto all = seen.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].chunked);
  EXPECT_EQ(all[0].body, want);
  EXPECT_FALSE(all[0].Header("Expect").has_value()) << all[0].head;

  // A source that fails part-way ends the exchange after the head went out.
  static const base::Sentinel kBroken("broken source");
  int calls = 0;
  req.body_source = [&](char* buf, size_t cap) -> base::Result<size_t> {
    if (++calls > 1) return base::Error(kBroken);
    size_t n = std::min<size_t>(cap, 10);
    std::fill_n(buf, n, 'x');
    return n;
  };
  auto failed = Do(base::Context::Background(), req);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.Is(ErrTransport));
  EXPECT_TRUE(failed.Is(kBroken));
  EXPECT_TRUE(StateOf(failed.error()).dispatched);
}

}  // namespace
}  // namespace quorvel::httpclient
