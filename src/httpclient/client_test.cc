#include "httpclient/client.h"

#include <gtest/gtest.h>

#include "testing/http_server.h"

namespace quorvel::httpclient {
namespace {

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
  EXPECT_EQ(seen_head.rfind("POST /api/v1/x HTTP/1.1", 0), 0u);
  EXPECT_NE(seen_head.find("Authorization: Bearer t"), std::string::npos);
  EXPECT_EQ(seen_body, R"({"a":1})");
}

TEST(HTTPClient, RefusedConnectionAndEndedContext) {
  Request req;
  req.url = "http://127.0.0.1:1/";
  EXPECT_TRUE(Do(base::Context::Background(), req).Is(ErrTransport));
  base::CancelScope ended = base::WithCancel(base::Context::Background());
  ended.Cancel();
  EXPECT_TRUE(Do(ended, req).Is(base::ErrCanceled));
}

}  // namespace
}  // namespace quorvel::httpclient
