// The one HTTP client: a single request with a whole-exchange time limit, a bounded reply
// body, no redirects followed and a fresh connection every time (nothing is kept between
// requests). Thread-safe: each call is independent.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvel::httpclient {

// The reply body passed the caller's limit.
extern const base::Sentinel ErrBodyLimit;  // "HTTP response body exceeds limit"
// The exchange did not finish within its time limit.
extern const base::Sentinel ErrTimeout;  // "HTTP request timed out"
// Connection, protocol or TLS failure.
extern const base::Sentinel ErrTransport;  // "HTTP request failed"

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
  base::Duration timeout = std::chrono::seconds(30);
  // The largest body accepted; one byte more fails with `ErrBodyLimit`.
  size_t body_limit = 1 << 20;
};

struct Response {
  int status = 0;
  std::string body;
};

// Performs one exchange under `ctx` (its end cancels the exchange with its error).
base::Result<Response> Do(const base::Context& ctx, const Request& request);

}  // namespace quorvel::httpclient
