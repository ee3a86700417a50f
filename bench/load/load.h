// Load for the HTTP benchmarks: keep-alive connections on loopback, each with one request in
// flight, sent again as soon as its answer is complete (epoll clients, no HTTP library in
// the way).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::bench {

struct LoadResult {
  uint64_t per_second = 0;  // complete answers per second while measured
  uint64_t not_ok = 0;      // answers measured whose status was not 200
  int refused = 0;          // connections that could not be made
};

// Sends `request` (a whole HTTP/1.1 request) over `connections` connections to
// 127.0.0.1:`port`, spread over `threads` client threads; counts the answers of the
// `measure` span that follows a `warmup` span. Returns once every connection is closed.
LoadResult KeepAliveLoad(uint16_t port, const std::string& request, int connections, int threads,
                         std::chrono::milliseconds warmup, std::chrono::milliseconds measure);

}  // namespace quorvel::bench
