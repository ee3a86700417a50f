// The one HTTP server stack of the system: an HTTP/1.1 server on few threads that keeps
// many connections and server-sent event streams open, a method-and-pattern router, and
// the request and response forms the handlers see. The transport underneath (Boost.Beast)
// stays inside this package.
//
// The I/O threads only read and write. Handlers run on worker threads the server owns, so a
// handler may block (a store read, a lock other work holds) without holding up other
// connections; probes (liveness and readiness) run on workers of their own, so ordinary
// routes that are slow or stuck never delay them.
//
// Bad input at the edge is bounded and refused without disturbing other connections:
// oversized headers (431) and bodies (413), malformed requests (400), clients that never
// finish their header (read-header limit) or body (body limit), idle keep-alive
// connections (idle limit) and readers that never drain a response (write limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::httpserver {

extern const base::Sentinel ErrServerClosed;  // "http: Server closed"
extern const base::Sentinel ErrPattern;       // "invalid or conflicting route pattern"
extern const base::Sentinel ErrListen;        // "listen refused"

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as a handler sees it. Owned by the server for the duration of the call.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?"
  std::string query;   // after "?", without it
  Headers headers;     // in the order received, names as sent
  std::string body;
  std::map<std::string, std::string> params;  // "{name}" segments of the matched pattern
  base::Context context = base::Context::Background();
  std::string remote;  // peer address "ip:port"

  // Every value of a header, matched without regard to case, in order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // The first value, or null.
  const std::string* Header(std::string_view name) const;
  const std::string& Param(const std::string& name) const;
};

// A server-sent stream: bytes written as they come, until either side closes it. Safe to
// use from any thread; `Send` never blocks on the network.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues `data`; false once the stream is closed (the client went away, the server is
  // shutting down, or the stream was closed).
  virtual bool Send(std::string data) = 0;
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Called once when the stream ends for any reason (on a server thread; keep it short).
  virtual void OnClose(std::function<void()> fn) = 0;
};

// Where a handler writes its answer. Exactly one of `Write` or `StartStream` per request;
// a handler that does neither answers 500.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string name, std::string value) = 0;
  // A complete response with this status and body.
  virtual void Write(int status, std::string body) = 0;
  // Starts a streamed response (no length; the connection closes when the stream ends).
  virtual std::shared_ptr<Stream> StartStream(int status) = 0;
  // Closes the connection once the handler returns, without any answer: the client sees
  // its request read and the connection end. Counts as this request's one answer; writers
  // that are not connected to a network (test captures) ignore it.
  virtual void Drop() {}
};

using Handler = std::function<void(Request& request, ResponseWriter& response)>;

// Which workers run a request's handler: the ordinary pool, or the probes' own.
enum class Lane { kWork, kProbe };
using LaneOf = std::function<Lane(const Request& request)>;

// Routes "METHOD /path/{param}/..." patterns (or "/path" for every method). A pattern
// ending in "/" matches every path below it; "{name...}" as the last segment takes the
// rest of the path. GET patterns also answer HEAD. The most specific match wins (more
// literal segments; a method over none). Unmatched paths answer 404, a matched path with
// another method 405. Register before serving; then read-only and thread-safe.
class Router {
 public:
  // ErrPattern for a malformed pattern or one already registered. `lane` is where the
  // handler runs (see `LaneOf`).
  base::Status Handle(std::string_view pattern, Handler handler, Lane lane = Lane::kWork);
  void Serve(Request& request, ResponseWriter& response) const;
  bool Has(std::string_view pattern) const;
  // The lane of the route `request` matches; kWork when none does. For the server's
  // `LaneOf`.
  Lane LaneOf(const Request& request) const;

 private:
  struct Route {
    std::string method;  // empty: every method
    std::vector<std::string> segments;
    bool subtree = false;
    bool rest = false;
    std::string text;
    Handler handler;
    Lane lane = Lane::kWork;
  };
  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool path_matched = false;
    std::string allow;  // the methods of routes whose path matched
  };
  Match Find(const Request& request) const;
  std::vector<Route> routes_;
};

struct Limits {
  size_t max_header_bytes = 64 * 1024;
  size_t max_body_bytes = 1 << 20;
  std::chrono::milliseconds read_header_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds write_timeout{30000};
  size_t max_connections = 16384;
  int threads = 2;        // I/O threads
  int workers = 8;        // threads running the handlers of ordinary routes
  int probe_workers = 2;  // threads running the handlers of probes
};

// A bound, listening TCP socket.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // "ip:port" as bound ("[::1]:8080" for IPv6).
  const std::string& Address() const { return address_; }
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Close();
  int Release();

 private:
  friend base::Result<Listener> Listen(std::string_view address);
  int fd_ = -1;
  std::string address_;
};

// Listens on "ip:port" (an IP literal, IPv6 in brackets; port 0 picks one). ErrListen
// wrapped with the system's reason.
base::Result<Listener> Listen(std::string_view address);

// Thread-safe: `Serve` runs on one thread; `Shutdown` from any other. A connection has at
// most one request in its handler at a time, so the requests waiting for a worker never
// outnumber the connections (`max_connections`).
class Server {
 public:
  // `lane_of` picks each request's workers (for example `Router::LaneOf`); without it
  // every request runs on the ordinary pool.
  Server(Handler handler, Limits limits = {}, LaneOf lane_of = nullptr);
  // Shuts down (waiting at most 1 s), then joins the workers.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `listener` until `Shutdown`; returns ErrServerClosed after an orderly shutdown
  // and the error otherwise, once every handler has returned and the workers are joined.
  // The listener is closed on return. Call once.
  base::Status Serve(Listener listener, const base::Context& base_context);
  // Stops accepting, closes idle connections and streams, lets requests in progress
  // finish, then waits for every connection to end; connections still open when `ctx`
  // ends are closed and the context's error is returned. Safe to call more than once and
  // before `Serve`.
  base::Status Shutdown(const base::Context& ctx);

  struct Impl;  // the transport's state, defined where the transport is

 private:
  std::shared_ptr<Impl> impl_;
};

extern const base::Sentinel ErrRequest;  // "malformed HTTP request"

// Parses one request from `raw` with the server's parser and limits: ErrRequest for a
// malformed or incomplete request, one whose header or body exceeds the limits, or a
// target that is not an absolute path.
base::Result<Request> ParseRequest(std::string_view raw, const Limits& limits = {});

// The reason phrase of a status code ("OK", "Not Found", ...).
std::string_view StatusText(int status);

}  // namespace quorvel::httpserver
