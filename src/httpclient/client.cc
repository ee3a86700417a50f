#include "httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/secret.h"
#include "httpclient/internal/session.h"

namespace quorvel::httpclient {

const base::Sentinel ErrBodyLimit("HTTP response body exceeds limit");
const base::Sentinel ErrTimeout("HTTP request timed out");
const base::Sentinel ErrTransport("HTTP request failed");
const base::Sentinel ErrDial("HTTP request failed: connection not established", ErrTransport);

namespace {

struct Exchange {
  const base::Context* ctx = nullptr;
  const Request* request = nullptr;
  std::string body;
  bool over = false;
  // Times the request was about to be sent; more than once within one exchange is refused.
  std::atomic<int> sends{0};
  bool resend_refused = false;
  std::optional<base::Error> source_error;
};

// Appends to a body that may be refused later: when the buffer must grow, the old one is
// overwritten before it is released, so no stray copy of the bytes stays behind.
void AppendWiping(std::string* body, const char* data, size_t len) {
  if (body->size() + len > body->capacity()) {
    std::string grown;
    grown.reserve(std::max(body->size() + len, 2 * body->capacity()));
    grown.assign(*body);
    base::SecureZero(body->data(), body->size());
    body->swap(grown);
  }
  body->append(data, len);
}

void Wipe(std::string* body) {
  base::SecureZero(body->data(), body->size());
  body->clear();
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (len > ex->request->body_limit - ex->body.size()) {
    ex->over = true;
    return 0;  // aborts the transfer
  }
  AppendWiping(&ex->body, data, len);
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t cap = size * n;
  base::Result<size_t> got = ex->request->body_source(buf, cap);
  if (!got.ok()) {
    ex->source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got > cap) {
    ex->source_error = base::Error::Message("request body source overran its buffer");
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// Called once the connection is up and the request is about to be written. libcurl calls it
// again when it re-sends a request on a new connection after a reused one failed; a second
// send within one exchange is refused, so the server sees the request at most once.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->sends.fetch_add(1) > 0) {
    ex->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->Done() ? 1 : 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// 127.0.0.0/8, ::1 (also as an IPv4-mapped loopback address) and "localhost".
bool LoopbackHost(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  char* host = nullptr;
  bool loopback = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in_addr v4{};
    in6_addr v6{};
    if (strcasecmp(h.c_str(), "localhost") == 0) {
      loopback = true;
    } else if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
      loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
      loopback = IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
  }
  curl_free(host);
  curl_url_cleanup(u);
  return loopback;
}

const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

base::Error WithState(base::Error error, bool dispatched, long status) {
  return error.Attach(ExchangeState{dispatched, static_cast<int>(status)});
}

}  // namespace

namespace internal {

Session::Session(bool reuse_connections) : reuse_(reuse_connections) {
  GlobalInit();
  curl_ = curl_easy_init();
}

Session::~Session() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

base::Result<Response> Session::Perform(const base::Context& ctx, const Request& request) {
  if (auto s = ctx.Err(); !s.ok()) return WithState(s.error(), false, 0);
  if (curl_ == nullptr) return WithState(ErrTransport, false, 0);
  CURL* curl = static_cast<CURL*>(curl_);
  // Options only; a kept connection survives the reset.
  curl_easy_reset(curl);
  Exchange ex;
  ex.ctx = &ctx;
  ex.request = &request;
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  // libcurl would otherwise wait up to a second for a "100 Continue" that many servers never
  // send before it writes a larger body.
  headers = curl_slist_append(headers, "Expect:");
  long timeout_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count());
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - ctx.clock().Now());
    if (left.count() < timeout_ms) timeout_ms = std::max<long>(1, left.count());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body_source) {
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
  } else if (request.has_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  if (!reuse_) {
    // A fresh connection per exchange: on a reused connection that the server closed after
    // reading the request, libcurl re-sends the request on a new one and may report success
    // for a request the server received twice.
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty proxy overrides the environment's proxy variables.
  if (LoopbackHost(request.url)) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = NonEmptyEnv("SSL_CERT_FILE")) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = NonEmptyEnv("SSL_CERT_DIR")) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  bool dispatched = ex.sends.load() > 0;
  if (rc != CURLE_OK) Wipe(&ex.body);
  if (ex.over || rc == CURLE_FILESIZE_EXCEEDED) return WithState(ErrBodyLimit, true, status);
  if (ex.resend_refused) {
    return WithState(base::Error(ErrTransport).Wrap(curl_easy_strerror(rc)), true, status);
  }
  if (ex.source_error) {
    // The head was written before the body was pulled.
    return WithState(base::Error::Opaque("HTTP request failed: request body source failed",
                                         {base::Error(ErrTransport), *ex.source_error}),
                     true, status);
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) {
    return WithState(ctx.Err().error(), dispatched, status);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (ctx.Done()) return WithState(ctx.Err().error(), dispatched, status);
    return WithState(ErrTimeout, dispatched, status);
  }
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
      rc == CURLE_COULDNT_RESOLVE_PROXY) {
    return WithState(base::Error(ErrDial).Wrap(curl_easy_strerror(rc)), dispatched, status);
  }
  if (rc != CURLE_OK) {
    return WithState(base::Error(ErrTransport).Wrap(curl_easy_strerror(rc)), dispatched, status);
  }
  return Response{static_cast<int>(status), std::move(ex.body), dispatched};
}

}  // namespace internal

base::Result<Response> Do(const base::Context& ctx, const Request& request) {
  internal::Session session(false);
  return session.Perform(ctx, request);
}

void AppendPathEscaped(std::string* out, std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~:@!$&'()*+,;=").find(static_cast<char>(c)) !=
                     std::string_view::npos ||
                 (keep_slash && c == '/');
    if (plain) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    }
  }
}

ExchangeState StateOf(const base::Error& error) {
  const auto* state = error.As<ExchangeState>();
  return state != nullptr ? *state : ExchangeState{};
}

}  // namespace quorvel::httpclient
