// Fuzzes the front of every operator route: the HTTP request parser with the server's
// limits, then the request frame (header reading, the session cookie, bearer and session
// authentication with and without CSRF). Nothing may crash, and a request authenticates
// only with the bearer token or the one live session.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "control/operator/auth.h"
#include "httpserver/http.h"

namespace {

using namespace quorvel;

class OneSession : public operator_::SessionReader {
 public:
  base::Result<std::optional<operator_::OperatorSession>> AdminSessionByHash(
      const base::Context&, std::string_view hash, std::chrono::system_clock::time_point) override {
    if (hash == operator_::TokenHash("live-session")) {
      return std::optional<operator_::OperatorSession>(
          operator_::OperatorSession{"s1", "csrf-token", std::string("alice")});
    }
    return std::optional<operator_::OperatorSession>();
  }
};

const operator_::Authenticator& Auth() {
  static const auto* auth = [] {
    auto running = configuration::Running::New(
        R"({"accounts":{},"agents":{"main":{}},"owners":{"alice":{"display_name":"Alice"},"bob":{"display_name":"Bob"}},"primary_agent_id":"main","primary_owner_id":"alice","routing":{}})",
        1);
    auto runtime = configuration::Runtime::New(*running);
    std::shared_ptr<const configuration::Runtime> shared(std::move(*runtime));
    auto a = operator_::Authenticator::New(std::make_shared<OneSession>(), shared,
                                           base::Secret("admin-token"));
    return new operator_::Authenticator(*a);
  }();
  return *auth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  httpserver::Limits limits;
  limits.max_header_bytes = 16 * 1024;
  limits.max_body_bytes = 16 * 1024;
  auto request = httpserver::ParseRequest(raw, limits);
  if (!request.ok()) return 0;
  (void)operator_::headerValue(*request, "Authorization");
  (void)operator_::sessionCookie(*request);
  for (bool mutation : {false, true}) {
    auto owner = Auth().authenticate(base::Context::Background(), *request, mutation, false);
    if (!owner.ok()) continue;
    auto authorization = operator_::headerValue(*request, "Authorization");
    bool bearer = authorization && *authorization == "Bearer admin-token";
    auto cookie = operator_::sessionCookie(*request);
    bool session = cookie && *cookie == "live-session";
    if (!bearer && !session) __builtin_trap();
    if (owner->IsBearer() != bearer) __builtin_trap();
  }
  return 0;
}
