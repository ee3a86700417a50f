// Test support: a real HTTP/1.1 server on 127.0.0.1 port 0 that answers every request with
// what the handler returns, one connection at a time, closing each after its reply.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace quorvel::testing {

struct HTTPReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class HTTPServer {
 public:
  // `handler` gets the request's head (request line and headers) and body.
  using Handler = std::function<HTTPReply(const std::string& head, const std::string& body)>;
  explicit HTTPServer(Handler handler);
  // Listens on 127.0.0.1:`port` instead; aborts when the port is taken.
  HTTPServer(Handler handler, int port);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve();
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quorvel::testing
