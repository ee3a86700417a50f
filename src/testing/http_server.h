// Test support: a real HTTP/1.1 server on 127.0.0.1 that serves each connection on its own
// thread. Request bodies may come with a Content-Length or chunked. A server made with
// options keeps a connection open for further requests unless the reply or the client asks
// to close it, can serve TLS with a given certificate and key, and can stop and resume
// listening on its port while open connections carry on. The handler may close a
// connection after reading a request without answering it, which is how tests show a
// request that arrived but whose answer was lost.
//
// The handler runs on the connection threads, possibly several at once; it must be
// thread-safe when clients may open more than one connection at a time. The destructor
// closes every connection and joins every thread; a handler that blocks must be released
// by its owner first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct HTTPRequest {
  std::string head;  // request line and headers, without the blank line after them
  std::string method;
  std::string target;
  std::string body;      // decoded when it came chunked
  bool chunked = false;  // the body came with Transfer-Encoding: chunked
  uint64_t connection = 0;  // 1, 2, ... in the order connections were accepted
  int sequence = 0;         // 1 for the first request on its connection
  // The value of the first header `name` (compared without regard to case), trimmed.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HTTPReply {
  HTTPReply() = default;
  HTTPReply(int status, std::string body, std::string content_type = "application/json")
      : status(status), body(std::move(body)), content_type(std::move(content_type)) {}
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // written after Content-Type
  bool close = false;  // close the connection after this reply
  bool drop = false;   // close the connection without answering
};

struct HTTPServerOptions {
  int port = 0;  // 0: an ephemeral port
  bool keep_alive = true;
  // Both set: the server speaks TLS with this PEM certificate (chain) and key.
  std::string tls_certificate_file;
  std::string tls_key_file;
};

class HTTPServer {
 public:
  // `handler` gets the request's head (request line and headers) and body. Each connection
  // is closed after its reply.
  using Handler = std::function<HTTPReply(const std::string& head, const std::string& body)>;
  using RequestHandler = std::function<HTTPReply(const HTTPRequest& request)>;
  explicit HTTPServer(Handler handler);
  // Listens on 127.0.0.1:`port` instead; aborts when the port is taken.
  HTTPServer(Handler handler, int port);
  // Aborts when the port is taken or the TLS files cannot be loaded.
  HTTPServer(RequestHandler handler, HTTPServerOptions options);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Closes the listening socket: new connections are refused; open ones carry on.
  void StopListening();
  // Listens on the same port again; aborts when it is taken meanwhile.
  void ResumeListening();

 private:
  struct TLS;
  void Listen();
  void Accept(int listen_fd);
  void Serve(int fd, uint64_t number);

  RequestHandler handler_;
  HTTPServerOptions options_;
  std::unique_ptr<TLS> tls_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex listen_mu_;  // guards listen_fd_ and accept_thread_
  int listen_fd_ = -1;
  std::thread accept_thread_;
  std::mutex mu_;  // guards the fields below
  std::set<int> open_;
  std::vector<std::thread> connections_;
  uint64_t accepted_ = 0;
};

}  // namespace quorvel::testing
