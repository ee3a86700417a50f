#include "testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvel::testing {

namespace {

constexpr size_t kMaxHead = 1 << 20;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<std::string> FindHeader(std::string_view head, std::string_view name) {
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
      return std::string(Trim(line.substr(colon + 1)));
    }
    pos = end;
  }
  return std::nullopt;
}

// One accepted connection, plain or TLS.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Appends what arrives next to `in`; false at the end of the stream or on an error.
  bool ReadMore(std::string* in) {
    char buf[65536];
    ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    in->append(buf, static_cast<size_t>(n));
    return true;
  }
  void WriteAll(std::string_view out) {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ssl_ != nullptr
                      ? SSL_write(ssl_, out.data() + done, static_cast<int>(out.size() - done))
                      : ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one chunked body from `in` (refilled from `conn`) starting at `pos`; the decoded
// bytes go to `body` and `pos` moves past the final CRLF. False on a malformed or cut body.
bool ReadChunked(Conn& conn, std::string* in, size_t* pos, std::string* body) {
  auto line = [&](std::string* out) {
    size_t end;
    while ((end = in->find("\r\n", *pos)) == std::string::npos) {
      if (!conn.ReadMore(in)) return false;
    }
    *out = in->substr(*pos, end - *pos);
    *pos = end + 2;
    return true;
  };
  for (;;) {
    std::string size_line;
    if (!line(&size_line)) return false;
    char* end = nullptr;
    unsigned long long size = std::strtoull(size_line.c_str(), &end, 16);
    if (end == size_line.c_str()) return false;
    if (size == 0) {
      std::string trailer;
      do {
        if (!line(&trailer)) return false;
      } while (!trailer.empty());
      return true;
    }
    while (in->size() < *pos + size + 2) {
      if (!conn.ReadMore(in)) return false;
    }
    body->append(*in, *pos, size);
    *pos += size + 2;
  }
}

HTTPServerOptions LegacyOptions(int port) {
  HTTPServerOptions o;
  o.port = port;
  o.keep_alive = false;
  return o;
}

}  // namespace

std::optional<std::string> HTTPRequest::Header(std::string_view name) const {
  return FindHeader(head, name);
}

struct HTTPServer::TLS {
  SSL_CTX* ctx = nullptr;
  ~TLS() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

HTTPServer::HTTPServer(Handler handler) : HTTPServer(std::move(handler), 0) {}

HTTPServer::HTTPServer(Handler handler, int port)
    : HTTPServer(
          [h = std::move(handler)](const HTTPRequest& r) { return h(r.head, r.body); },
          LegacyOptions(port)) {}

HTTPServer::HTTPServer(RequestHandler handler, HTTPServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  if (!options_.tls_certificate_file.empty()) {
    // A client that gives up mid-handshake must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    tls_ = std::make_unique<TLS>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_->ctx, options_.tls_certificate_file.c_str()) !=
            1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, options_.tls_key_file.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      std::abort();  // the test's own files are broken
    }
  }
  port_ = options_.port;
  Listen();
}

HTTPServer::~HTTPServer() {
  stop_ = true;
  StopListening();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

void HTTPServer::Listen() {
  std::lock_guard<std::mutex> lock(listen_mu_);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    std::abort();  // a test host without loopback cannot run these tests at all
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
  accept_thread_ = std::thread([this, fd] { Accept(fd); });
}

void HTTPServer::StopListening() {
  std::lock_guard<std::mutex> lock(listen_mu_);
  if (listen_fd_ < 0) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  accept_thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void HTTPServer::ResumeListening() {
  {
    std::lock_guard<std::mutex> lock(listen_mu_);
    if (listen_fd_ >= 0) return;
  }
  Listen();
}

void HTTPServer::Accept(int listen_fd) {
  for (;;) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_) {
      ::close(c);
      return;
    }
    open_.insert(c);
    uint64_t number = ++accepted_;
    connections_.emplace_back([this, c, number] { Serve(c, number); });
  }
}

void HTTPServer::Serve(int fd, uint64_t number) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_->ctx);
    ready = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  {
    Conn conn(fd, ssl);
    std::string in;
    int sequence = 0;
    while (ready && !stop_) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos && in.size() < kMaxHead) {
        if (!conn.ReadMore(&in)) break;
      }
      if (head_end == std::string::npos) break;
      HTTPRequest req;
      req.head = in.substr(0, head_end);
      req.connection = number;
      req.sequence = ++sequence;
      size_t sp1 = req.head.find(' ');
      size_t sp2 = req.head.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        req.method = req.head.substr(0, sp1);
        req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      size_t pos = head_end + 4;
      auto te = req.Header("Transfer-Encoding");
      if (te && strcasecmp(te->c_str(), "chunked") == 0) {
        req.chunked = true;
        if (!ReadChunked(conn, &in, &pos, &req.body)) break;
      } else if (auto cl = req.Header("Content-Length")) {
        size_t want = std::strtoull(cl->c_str(), nullptr, 10);
        while (in.size() < pos + want) {
          if (!conn.ReadMore(&in)) break;
        }
        if (in.size() < pos + want) break;
        req.body = in.substr(pos, want);
        pos += want;
      }
      in.erase(0, pos);
      HTTPReply reply = handler_(req);
      if (reply.drop) break;
      auto connection = req.Header("Connection");
      bool close = !options_.keep_alive || reply.close ||
                   (connection && strcasecmp(connection->c_str(), "close") == 0);
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: " +
                        reply.content_type + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      if (close) out += "Connection: close\r\n";
      out += "\r\n";
      conn.WriteAll(out);
      conn.WriteAll(reply.body);
      if (close) break;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace quorvel::testing
