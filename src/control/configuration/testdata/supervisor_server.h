// Test support: a Supervisor socket server on a real Unix socket in a temporary directory.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "supervisorproto/frame.h"
#include "testing/temp_dir.h"

namespace quorvel::configuration::testsupervisor {

inline int Listen(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A Supervisor socket server on a real Unix socket: each connection gets one reply (a raw
// wire text, header included) computed from the request body.
class TestServer {
 public:
  using Reply = std::function<std::string(const std::string& request)>;
  explicit TestServer(Reply reply) : path_(dir_.Join("supervisor.sock")), reply_(std::move(reply)) {
    fd_ = Listen(path_);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TestServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  static std::string Frame(const std::string& body) {
    return *supervisorproto::EncodeFrame(body);
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      auto body = supervisorproto::ReadFrame(c);
      if (body.ok()) {
        {
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back(*body);
        }
        std::string wire = reply_(*body);
        ssize_t n = ::send(c, wire.data(), wire.size(), MSG_NOSIGNAL);
        (void)n;
      }
      ::close(c);
    }
  }

  testing::TempDir dir_;
  std::string path_;
  Reply reply_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};


}  // namespace quorvel::configuration::testsupervisor
