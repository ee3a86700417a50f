// Load for the HTTP benchmarks: keep-alive connections on loopback, each with one request in
// flight, sent again as soon as its answer is complete (epoll clients, no HTTP library in
// the way).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::bench {

struct LoadResult {
  uint64_t per_second = 0;  // complete answers per second while measured
  uint64_t not_ok = 0;      // answers measured whose status was not the expected one
  int refused = 0;          // connections that could not be made
};

// Sends `request` (a whole HTTP/1.1 request) over `connections` connections to
// 127.0.0.1:`port`, spread over `threads` client threads; counts the answers of the
// `measure` span that follows a `warmup` span. Returns once every connection is closed.
LoadResult KeepAliveLoad(uint16_t port, const std::string& request, int connections, int threads,
                         std::chrono::milliseconds warmup, std::chrono::milliseconds measure);

// The whole HTTP/1.1 request that connection `connection` (0 to connections - 1) sends as its
// `sent`-th request (from 0). Called on the client threads, for one connection at a time.
using RequestMaker = std::function<std::string(int connection, uint64_t sent)>;

// As above, each request made by `next`; an answer counts as ok when its status is `ok_status`.
LoadResult KeepAliveLoad(uint16_t port, const RequestMaker& next, int connections, int threads,
                         std::chrono::milliseconds warmup, std::chrono::milliseconds measure,
                         int ok_status);

struct BatchResult {
  uint64_t answered = 0;  // complete answers
  uint64_t not_ok = 0;    // answers whose status was not the expected one
  int refused = 0;        // connections that could not be made
  std::chrono::nanoseconds elapsed{0};              // from the first request to the last answer
  std::vector<std::chrono::nanoseconds> latencies;  // of every answer, from its request's send
};

// A fixed amount of work: each connection sends the requests `next` makes until it returns an
// empty string, then closes. Returns once every connection is done.
BatchResult KeepAliveBatch(uint16_t port, const RequestMaker& next, int connections, int threads,
                           int ok_status);

}  // namespace quorvel::bench
