// The Beast-based server. Every connection is a session on its own strand; the I/O threads
// only read, parse and write. A parsed request goes to a worker pool (the ordinary one or the
// probes'), its handler writes into an `Exchange`, and the answer comes back to the
// session's strand to be written.
// clang-format off
#include <utility>  // before the Asio headers (g++ 12)
// clang-format on

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "httpserver/http.h"

namespace quorvel::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using base::Status;

const base::Sentinel ErrServerClosed("http: Server closed");
const base::Sentinel ErrListen("listen refused");
const base::Sentinel ErrRequest("malformed HTTP request");

namespace {

// The request a handler sees, from a parsed message.
Request FromMessage(http::request<http::string_body>& msg) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  return req;
}

}  // namespace

Result<Request> ParseRequest(std::string_view raw, const Limits& limits) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  parser.eager(true);
  beast::error_code ec;
  size_t used = parser.put(asio::buffer(raw.data(), raw.size()), ec);
  (void)used;
  if (ec || !parser.is_done()) return Error(ErrRequest);
  Request req = FromMessage(parser.get());
  if (req.path.empty() || req.path[0] != '/') return Error(ErrRequest);
  return req;
}

std::string_view StatusText(int status) {
  auto s = http::obsolete_reason(static_cast<http::status>(status));
  return std::string_view(s.data(), s.size());
}

// ---------------------------------------------------------------------------------------
// Listener

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), address_(std::move(o.address_)) {}
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    address_ = std::move(o.address_);
  }
  return *this;
}
Listener::~Listener() { Close(); }
void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}
int Listener::Release() { return std::exchange(fd_, -1); }

Result<Listener> Listen(std::string_view address) {
  std::string host;
  std::string port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return Error(ErrListen).Wrap("malformed address");
    }
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Error(ErrListen).Wrap("malformed address");
    host = std::string(address.substr(0, colon));
    port = std::string(address.substr(colon + 1));
  }
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535) {
    return Error(ErrListen).Wrap("malformed address");
  }
  tcp::endpoint ep(ip, static_cast<uint16_t>(std::stoi(port)));
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(ErrListen).Wrap(std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, 4096) != 0) {
    int err = errno;
    ::close(fd);
    return Error(ErrListen).Wrap(std::strerror(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  tcp::endpoint actual;
  std::memcpy(actual.data(), &bound, len);
  actual.resize(len);
  Listener l;
  l.fd_ = fd;
  l.address_ = actual.address().is_v6()
                   ? "[" + actual.address().to_string() + "]:" + std::to_string(actual.port())
                   : actual.address().to_string() + ":" + std::to_string(actual.port());
  return l;
}

// ---------------------------------------------------------------------------------------
// Server

namespace {

// A fixed set of threads running the jobs given to it in order. `Submit` refuses once
// `capacity` jobs wait or once stopped. `Stop` joins the threads (a running job is waited
// for) and drops the jobs still waiting; its owner calls it, never a job. Thread-safe.
//
// A worker that runs out of jobs keeps looking for a short while before it sleeps, and
// `Submit` wakes a sleeper only when no worker is looking: under a steady stream of small
// requests the hand-off then costs no futex wake-up on either side. A worker that takes a
// job while more wait wakes a sleeper, so a long job never holds up the ones behind it.
class WorkerPool {
 public:
  WorkerPool(int threads, size_t capacity) : capacity_(capacity) {
    for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { Run(); });
  }
  ~WorkerPool() { Stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool Submit(std::function<void()> job) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ || queue_.size() >= capacity_) return false;
      queue_.push_back(std::move(job));
      waiting_.store(queue_.size(), std::memory_order_release);
      wake = sleepers_ > 0;
    }
    // A looking worker re-checks the queue under the mutex before it sleeps, so a job
    // pushed above is never missed when it is not woken here.
    if (wake && looking_.load(std::memory_order_acquire) == 0) cv_.notify_one();
    return true;
  }

  void Stop() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      dropped.swap(queue_);
      waiting_.store(0, std::memory_order_release);
    }
    cv_.notify_all();
    dropped.clear();
    std::lock_guard<std::mutex> join(join_mu_);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  // How long an idle worker keeps looking for the next job before it sleeps.
  static constexpr std::chrono::microseconds kLook{50};

  void Run() {
    for (;;) {
      std::function<void()> job;
      if (!Take(job)) return;
      job();
    }
  }

  // The next job; false once stopping.
  bool Take(std::function<void()>& job) {
    Look();
    std::unique_lock<std::mutex> lock(mu_);
    ++sleepers_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --sleepers_;
    if (stopping_) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
    waiting_.store(queue_.size(), std::memory_order_release);
    if (!queue_.empty() && sleepers_ > 0) cv_.notify_one();
    return true;
  }

  // Spins until a job waits or the look ends; the caller takes the job under the mutex.
  void Look() {
    looking_.fetch_add(1, std::memory_order_acq_rel);
    auto until = std::chrono::steady_clock::now() + kLook;
    while (waiting_.load(std::memory_order_acquire) == 0 &&
           std::chrono::steady_clock::now() < until) {
    }
    looking_.fetch_sub(1, std::memory_order_acq_rel);
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  int sleepers_ = 0;                         // guarded by mu_: workers in `cv_.wait`
  std::atomic<size_t> waiting_{0};           // queue_.size(), readable without mu_
  std::atomic<int> looking_{0};              // workers in `Look`
  std::mutex join_mu_;                       // one joiner at a time
  std::vector<std::thread> threads_;
};

}  // namespace

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  Limits limits;
  LaneOf lane_of;
  std::unique_ptr<WorkerPool> work;
  std::unique_ptr<WorkerPool> probes;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  base::Context base_context = base::Context::Background();

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Session>> sessions;  // guarded by mu
  bool closing = false;                         // guarded by mu
  bool serving = false;                         // guarded by mu
  std::atomic<bool> closing_flag{false};

  std::optional<asio::steady_timer> sweeper;

  void Accept();
  void Sweep();
  void Remove(const std::shared_ptr<Session>& s);
  WorkerPool& Pool(Lane lane) { return lane == Lane::kProbe ? *probes : *work; }
  void StopWorkers() {
    work->Stop();
    probes->Stop();
  }
};

class StreamImpl;

// One request's answer as its handler writes it on a worker thread. The session reads it
// back on its strand once the handler has returned; a stream, started by the handler, is
// handed to the session at once (posted to its strand, so it precedes whatever the stream
// sends).
class Exchange : public ResponseWriter {
 public:
  Exchange(std::weak_ptr<Session> session, asio::any_io_executor executor)
      : session_(std::move(session)), executor_(std::move(executor)) {}
  void SetHeader(std::string name, std::string value) override {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void Write(int s, std::string b) override {
    if (answered) return;
    answered = true;
    status = s;
    body = std::move(b);
  }
  std::shared_ptr<Stream> StartStream(int status) override;
  void Drop() override {
    if (answered) return;
    answered = true;
    dropped = true;
  }

  bool answered = false;
  bool streamed = false;
  bool dropped = false;
  int status = 500;
  Headers headers;
  std::string body;

 private:
  std::weak_ptr<Session> session_;
  asio::any_io_executor executor_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)), deadline_(0) {}

  void Start() {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    WaitRequest();
  }

  // Posted by Shutdown: closes the connection when it is between requests or streaming.
  void Stop(bool force) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
      if (force || self->idle_) {
        self->Close();
      } else if (self->stream_out_) {
        self->CloseStream();
      }
    });
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  // Sets the limit of the current phase.
  void Arm(std::chrono::milliseconds d) {
    deadline_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    (std::chrono::steady_clock::now() + d).time_since_epoch())
                    .count();
  }
  void Disarm() { deadline_ = 0; }
  bool Expired(int64_t now) const {
    int64_t d = deadline_.load();
    return d != 0 && d < now;
  }
  // Closes the connection from the sweeper (a phase ran past its limit).
  void Expire() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Called on the strand by the stream.
  void QueueStreamData(std::string data);
  void CloseStream();
  // Called on the strand once a handler has started a stream.
  void BeginStream(int status, Headers headers, std::shared_ptr<StreamImpl> stream);

 private:
  friend class StreamImpl;

  void WaitRequest() {
    idle_ = true;
    if (server_->closing_flag) return Close();
    if (!first_ && buffer_.size() == 0) {
      // Between keep-alive requests: wait for the next bytes up to the idle limit; the
      // read-header limit starts once they are here.
      Arm(server_->limits.idle_timeout);
      stream_.async_read_some(buffer_.prepare(4096),
                              [self = shared_from_this()](beast::error_code ec, size_t n) {
                                if (ec) return self->Close();
                                self->buffer_.commit(n);
                                self->ReadHeader();
                              });
      return;
    }
    ReadHeader();
  }

  void ReadHeader() {
    first_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_->limits.max_header_bytes));
    parser_->body_limit(server_->limits.max_body_bytes);
    Arm(server_->limits.read_header_timeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    idle_ = false;
    if (ec) return Refuse(ec);
    if (parser_->is_done()) return Dispatch();
    Arm(server_->limits.body_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Refuse(ec);
                       self->Dispatch();
                     });
  }

  void Refuse(beast::error_code ec) {
    if (ec == http::error::header_limit) return WriteError(431, "Request Header Fields Too Large");
    if (ec == http::error::body_limit) {
      // The client is most likely still sending the body: read and drop the rest after the
      // answer, so that closing does not reset the connection before the client reads it.
      linger_ = true;
      return WriteError(413, "Request Entity Too Large");
    }
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == http::error::partial_message) {
      return Close();
    }
    WriteError(400, "Bad Request");
  }

  void WriteError(int status, std::string_view text) {
    keep_alive_ = false;
    status_ = status;
    headers_ = {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}};
    body_ = std::to_string(status) + " " + std::string(text);
    head_ = false;
    Send();
  }

  void Dispatch() {
    auto& msg = parser_->get();
    bool keep_alive = msg.keep_alive();
    auto request = std::make_shared<Request>(FromMessage(msg));
    request->context = server_->base_context;
    request->remote = remote_;
    keep_alive_ = keep_alive && !server_->closing_flag;
    head_ = request->method == "HEAD";
    headers_.clear();
    body_.clear();
    status_ = 500;
    if (request->path.empty() || request->path[0] != '/') {
      return WriteError(400, "Bad Request");
    }
    Lane lane = server_->lane_of ? server_->lane_of(*request) : Lane::kWork;
    // A handler has no time limit of its own; the phases around it keep theirs.
    Disarm();
    bool queued = server_->Pool(lane).Submit([self = shared_from_this(), request] {
      auto exchange = std::make_shared<Exchange>(self, self->executor());
      try {
        self->server_->handler(*request, *exchange);
      } catch (...) {
        // Our handlers do not throw; a dependency that does must not take the server down.
        if (!exchange->streamed) {
          exchange->answered = true;
          exchange->status = 500;
          exchange->headers = {{"Content-Type", "text/plain; charset=utf-8"}};
          exchange->body = "Internal Server Error\n";
        }
      }
      asio::post(self->executor(), [self, exchange] { self->Finish(*exchange); });
    });
    if (!queued) WriteError(503, "Service Unavailable");
  }

  // On the strand, once the handler has returned.
  void Finish(Exchange& exchange) {
    if (exchange.streamed || closed_) return;
    if (exchange.dropped) return Close();
    status_ = exchange.answered ? exchange.status : 500;
    headers_ = std::move(exchange.headers);
    if (exchange.answered) body_ = std::move(exchange.body);
    Send();
  }

  void Send() {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status_));
    for (auto& [k, v] : headers_) res->insert(k, v);
    res->keep_alive(keep_alive_);
    size_t length = body_.size();
    if (!head_) res->body() = std::move(body_);
    res->content_length(length);
    if (head_) {
      // A HEAD answer carries the length of the body it leaves out.
      auto header = std::make_shared<http::response<http::empty_body>>(
          http::response<http::empty_body>(std::move(res->base())));
      auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*header);
      sr->split(true);
      Arm(server_->limits.write_timeout);
      http::async_write_header(
          stream_, *sr, [self = shared_from_this(), header, sr](beast::error_code ec, size_t) {
            self->AfterWrite(ec);
          });
      return;
    }
    Arm(server_->limits.write_timeout);
    http::async_write(
        stream_, *res,
        [self = shared_from_this(), res](beast::error_code ec, size_t) { self->AfterWrite(ec); });
  }

  void AfterWrite(beast::error_code ec) {
    if (!ec && linger_) return Linger();
    if (ec || !keep_alive_ || server_->closing_flag) return Close();
    WaitRequest();
  }

  // After an early answer: stops sending and discards what the client still sends, until it
  // closes its side or the body limit of time runs out (the sweeper then closes).
  void Linger() {
    linger_ = false;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    Arm(server_->limits.body_timeout);
    Drain();
  }
  void Drain() {
    buffer_.clear();
    stream_.socket().async_read_some(buffer_.prepare(65536),
                                     [self = shared_from_this()](beast::error_code ec, size_t) {
                                       if (ec || self->closed_) return self->Close();
                                       self->Drain();
                                     });
  }

  void StartStreaming();
  void WriteNextChunk();
  void WatchHangup();

  void Close() {
    if (closed_) return;
    closed_ = true;
    deadline_ = 0;
    if (stream_out_) CloseStream();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    server_->Remove(shared_from_this());
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Server::Impl> server_;
  // When the current phase must have ended (steady-clock nanoseconds; 0: no limit). The
  // server's sweeper closes connections past it, so no operation arms a timer of its own.
  std::atomic<int64_t> deadline_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remote_;
  bool first_ = true;
  bool idle_ = true;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  bool linger_ = false;  // drain the request's rest after the answer, then close
  int status_ = 500;
  Headers headers_;
  std::string body_;

  std::shared_ptr<StreamImpl> stream_out_;
  std::deque<std::string> pending_;
  bool writing_ = false;
  bool stream_ending_ = false;
  bool watching_hangup_ = false;
  char hangup_buf_[256];
};

class StreamImpl : public Stream {
 public:
  explicit StreamImpl(std::weak_ptr<Session> session, asio::any_io_executor ex)
      : session_(std::move(session)), ex_(std::move(ex)) {}

  bool Send(std::string data) override {
    if (closed_.load()) return false;
    asio::post(ex_, [s = session_, data = std::move(data)]() mutable {
      if (auto session = s.lock()) session->QueueStreamData(std::move(data));
    });
    return true;
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    asio::post(ex_, [s = session_] {
      if (auto session = s.lock()) session->CloseStream();
    });
    Fire();
  }
  bool Closed() const override { return closed_.load(); }
  void OnClose(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!fired_) {
        listeners_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }
  void MarkClosed() {
    closed_.store(true);
    Fire();
  }

 private:
  void Fire() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (fired_) return;
      fired_ = true;
      fns.swap(listeners_);
    }
    for (auto& fn : fns) fn();
  }
  std::weak_ptr<Session> session_;
  asio::any_io_executor ex_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  bool fired_ = false;
  std::vector<std::function<void()>> listeners_;
};

std::shared_ptr<Stream> Exchange::StartStream(int s) {
  if (answered) return nullptr;
  answered = true;
  streamed = true;
  auto stream = std::make_shared<StreamImpl>(session_, executor_);
  asio::post(executor_, [session = session_, s, headers = headers, stream]() mutable {
    if (auto live = session.lock()) {
      live->BeginStream(s, std::move(headers), stream);
    } else {
      stream->MarkClosed();
    }
  });
  return stream;
}

void Session::BeginStream(int status, Headers headers, std::shared_ptr<StreamImpl> stream) {
  if (closed_) {
    stream->MarkClosed();
    return;
  }
  status_ = status;
  headers_ = std::move(headers);
  stream_out_ = std::move(stream);
  StartStreaming();
}

void Session::StartStreaming() {
  keep_alive_ = false;
  std::string head =
      "HTTP/1.1 " + std::to_string(status_) + " " + std::string(StatusText(status_)) + "\r\n";
  for (auto& [k, v] : headers_) head += k + ": " + v + "\r\n";
  head += "Connection: close\r\n\r\n";
  pending_.push_front(std::move(head));
  if (server_->closing_flag) stream_out_->Close();
  WriteNextChunk();
}

void Session::QueueStreamData(std::string data) {
  if (closed_ || stream_ending_) return;
  pending_.push_back(std::move(data));
  WriteNextChunk();
}

void Session::CloseStream() {
  if (!stream_out_) return;
  stream_out_->MarkClosed();
  stream_ending_ = true;
  if (!writing_ && pending_.empty()) Close();
}

void Session::WriteNextChunk() {
  if (writing_ || closed_) return;
  if (pending_.empty()) {
    if (stream_ending_) Close();
    return;
  }
  writing_ = true;
  auto chunk = std::make_shared<std::string>(std::move(pending_.front()));
  pending_.pop_front();
  Arm(server_->limits.write_timeout);
  asio::async_write(stream_, asio::buffer(*chunk),
                    [self = shared_from_this(), chunk](beast::error_code ec, size_t) {
                      self->writing_ = false;
                      self->Disarm();  // a stream waits for its producer without a limit
                      if (ec) return self->Close();
                      self->WriteNextChunk();
                    });
  // A streaming client sends nothing more; a read that ends tells that it hung up.
  if (!watching_hangup_) {
    watching_hangup_ = true;
    WatchHangup();
  }
}

void Session::WatchHangup() {
  stream_.socket().async_read_some(
      asio::buffer(hangup_buf_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
        if (ec) return self->Close();
        self->WatchHangup();
      });
}

void Server::Impl::Remove(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu);
  sessions.erase(s);
  cv.notify_all();
}

void Server::Impl::Sweep() {
  sweeper->expires_after(std::chrono::milliseconds(100));
  sweeper->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    std::vector<std::shared_ptr<Session>> expired;
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      for (const auto& s : self->sessions) {
        if (s->Expired(now)) expired.push_back(s);
      }
      done = self->closing && self->sessions.empty();
    }
    for (auto& s : expired) s->Expire();
    // Once shut down with every connection gone, the loop may run out of work and end.
    if (!done) self->Sweep();
  });
}

void Server::Impl::Accept() {
  acceptor->async_accept(
      asio::make_strand(ioc),
      [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
        if (ec) {
          // Out of descriptors and the like: wait a little instead of spinning.
          auto timer =
              std::make_shared<asio::steady_timer>(self->ioc, std::chrono::milliseconds(10));
          timer->async_wait([self, timer](boost::system::error_code) {
            if (self->acceptor->is_open()) self->Accept();
          });
          return;
        }
        std::shared_ptr<Session> session;
        {
          std::lock_guard<std::mutex> lock(self->mu);
          if (!self->closing && self->sessions.size() < self->limits.max_connections) {
            session = std::make_shared<Session>(std::move(socket), self);
            self->sessions.insert(session);
          }
        }
        if (session) {
          asio::post(session->executor(), [session] { session->Start(); });
        }
        self->Accept();
      });
}

Server::Server(Handler handler, Limits limits, LaneOf lane_of) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->limits = limits;
  impl_->lane_of = std::move(lane_of);
  if (impl_->limits.threads < 1) impl_->limits.threads = 1;
  // A connection has at most one request waiting or running, so this bound is never the one
  // that refuses.
  impl_->work = std::make_unique<WorkerPool>(limits.workers, limits.max_connections);
  impl_->probes = std::make_unique<WorkerPool>(limits.probe_workers, limits.max_connections);
}

Server::~Server() {
  // The owner lets `Serve` return first; this only releases what is left.
  base::CancelScope ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  (void)Shutdown(ctx);
  impl_->StopWorkers();
}

Status Server::Serve(Listener listener, const base::Context& base_context) {
  std::shared_ptr<Impl> impl = impl_;
  if (!listener.valid()) return Error(ErrListen).Wrap("no listener");
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
  tcp protocol = addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (impl->closing) return Error(ErrServerClosed);
    if (impl->serving) return Error(ErrListen).Wrap("already serving");
    impl->serving = true;
    impl->base_context = base_context;
    impl->acceptor.emplace(impl->ioc);
    boost::system::error_code ec;
    int fd = listener.Release();
    impl->acceptor->assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return Error(ErrListen).Wrap(ec.message());
    }
  }
  impl->Accept();
  impl->sweeper.emplace(impl->ioc);
  impl->Sweep();
  std::vector<std::thread> threads;
  for (int i = 1; i < impl->limits.threads; ++i) {
    threads.emplace_back([impl] { impl->ioc.run(); });
  }
  impl->ioc.run();
  for (auto& t : threads) t.join();
  impl->StopWorkers();
  return Error(ErrServerClosed);
}

Status Server::Shutdown(const base::Context& ctx) {
  std::shared_ptr<Impl> impl = impl_;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->closing = true;
    impl->closing_flag = true;
    sessions.assign(impl->sessions.begin(), impl->sessions.end());
    if (impl->acceptor) {
      asio::post(impl->ioc, [impl] {
        boost::system::error_code ec;
        if (impl->acceptor->is_open()) impl->acceptor->close(ec);
      });
    }
  }
  for (auto& s : sessions) s->Stop(false);
  sessions.clear();
  std::unique_lock<std::mutex> lock(impl->mu);
  Status waited = base::WaitUntil(ctx, lock, impl->cv, [&] { return impl->sessions.empty(); });
  if (waited.ok()) return Status();
  sessions.assign(impl->sessions.begin(), impl->sessions.end());
  lock.unlock();
  for (auto& s : sessions) s->Stop(true);
  // Handlers that never return must not keep the server's threads: stop the loop.
  impl->ioc.stop();
  return waited;
}

}  // namespace quorvel::httpserver
