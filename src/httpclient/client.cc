#include "httpclient/client.h"

#include <curl/curl.h>

#include <mutex>

namespace quorvel::httpclient {

const base::Sentinel ErrBodyLimit("HTTP response body exceeds limit");
const base::Sentinel ErrTimeout("HTTP request timed out");
const base::Sentinel ErrTransport("HTTP request failed");

namespace {

struct Exchange {
  const base::Context* ctx;
  std::string body;
  size_t limit;
  bool over = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->body.size() + len > ex->limit) {
    ex->over = true;
    return 0;  // aborts the transfer
  }
  ex->body.append(data, len);
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->ctx->Done() ? 1 : 0;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<Response> Do(const base::Context& ctx, const Request& request) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  GlobalInit();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return ErrTransport;
  Exchange ex{&ctx, {}, request.body_limit};
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) {
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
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
  if (request.has_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (ex.over) return ErrBodyLimit;
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return ctx.Err();
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (ctx.Done()) return ctx.Err();
    return ErrTimeout;
  }
  if (rc != CURLE_OK) return base::Error(ErrTransport).Wrap(curl_easy_strerror(rc));
  return Response{static_cast<int>(status), std::move(ex.body)};
}

}  // namespace quorvel::httpclient
