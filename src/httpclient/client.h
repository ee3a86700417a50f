// The one HTTP client: a single HTTP/1.1 request with a whole-exchange time limit, a bounded
// reply body, no redirects followed and a fresh connection every time (nothing is kept
// between requests, so a request is never re-sent by the library on a second connection).
//
// Every exchange tells whether its request may have reached the server: the flag is set once
// the connection (TLS included) is up, just before the request head is written, and comes
// back with the response and with every failure. Setting it early is safe for a caller that
// retries only what was provably not sent; setting it late would not be.
//
// Loopback hosts (127.0.0.0/8, ::1, "localhost") are never reached through a proxy; other
// hosts follow libcurl's reading of `http_proxy`, `https_proxy`, `ALL_PROXY` and `no_proxy`.
// TLS peers and host names are always verified; `SSL_CERT_FILE` and `SSL_CERT_DIR`, when set,
// name the trusted certificates. Error texts never carry the URL, which may hold a credential.
//
// Thread-safe: each call is independent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvel::httpclient {

// The reply body passed the caller's limit, or its declared length did.
extern const base::Sentinel ErrBodyLimit;  // "HTTP response body exceeds limit"
// The exchange did not finish within its time limit.
extern const base::Sentinel ErrTimeout;  // "HTTP request timed out"
// Connection, protocol or TLS failure, or a failing request body source.
extern const base::Sentinel ErrTransport;  // "HTTP request failed"
// The connection could not be made: nothing listens (refused), or the host or proxy name
// does not resolve. A refinement of `ErrTransport`; never dispatched.
extern const base::Sentinel ErrDial;  // "HTTP request failed: connection not established"

// What every failure of `Do` carries (read with `As<ExchangeState>()`).
struct ExchangeState {
  // The request head may have been written: the server may have acted on it.
  bool dispatched = false;
  // The response status when a response head arrived, else 0.
  int status = 0;
};

// Fills `buf` with at most `cap` further bytes of a streamed request body and returns their
// count, 0 at the end of the body. An error ends the exchange as a dispatched
// `ErrTransport`. Called on the calling thread while the request is being sent.
using BodySource = std::function<base::Result<size_t>(char* buf, size_t cap)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
  // A body pulled while it is sent (chunked), so it never has to be held in memory; used
  // instead of `body` when set.
  BodySource body_source;
  base::Duration timeout = std::chrono::seconds(30);
  // The largest body accepted; one byte more, or a larger declared length, fails with
  // `ErrBodyLimit`. Bytes of a refused body are overwritten before they are released.
  size_t body_limit = 1 << 20;
};

struct Response {
  int status = 0;
  std::string body;
  bool dispatched = false;  // set whenever a response arrived
};

// Performs one exchange under `ctx` (its end cancels the exchange with its error). Failures:
// ErrTransport (ErrDial when no connection was made), ErrTimeout (the request's own
// `timeout` ran out), ErrBodyLimit or the context's error, each carrying `ExchangeState`.
base::Result<Response> Do(const base::Context& ctx, const Request& request);

// Appends `text` escaped for a URL path: bytes outside the unreserved and sub-delimiter
// characters (and "/" when `keep_slash`) as %XX, so the text reaches the server unchanged.
void AppendPathEscaped(std::string* out, std::string_view text, bool keep_slash = false);

// The state a failure of `Do` carries; a failure without one was not dispatched.
ExchangeState StateOf(const base::Error& error);

}  // namespace quorvel::httpclient
