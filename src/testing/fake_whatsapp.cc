#include "testing/fake_whatsapp.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel::testing {

FakeWhatsApp::FakeWhatsApp(std::string socket_path) : path_(std::move(socket_path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) std::abort();
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0 ||
      ::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0) {
    std::perror("fake WhatsApp transport");
    std::abort();
  }
  acceptor_ = std::thread([this] { Accept(); });
}

FakeWhatsApp::~FakeWhatsApp() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    holding_ = false;
  }
  cv_.notify_all();
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void FakeWhatsApp::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

void FakeWhatsApp::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  holding_ = true;
}

void FakeWhatsApp::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
  }
  cv_.notify_all();
}

std::vector<std::string> FakeWhatsApp::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

base::Result<std::vector<std::string>> FakeWhatsApp::WaitRequests(const base::Context& ctx,
                                                                  size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, cv_, [&] { return requests_.size() >= n; }));
  return requests_;
}

void FakeWhatsApp::Accept() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeWhatsApp::Serve(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buffer, static_cast<size_t>(n));
  }
  if (size_t nl = request.find('\n'); nl != std::string::npos) request.resize(nl);
  if (request.empty()) {  // a client that hung up before writing: no request
    ::close(fd);
    return;
  }
  std::optional<std::string> reply;
  {
    std::unique_lock<std::mutex> lock(mu_);
    requests_.push_back(request);
    const size_t number = requests_.size();
    cv_.notify_all();
    cv_.wait(lock, [this] { return !holding_ || stopping_; });
    if (handler_) {
      Handler handler = handler_;
      lock.unlock();
      reply = handler(request);
    } else {
      reply = R"({"ok":true,"value":{"id":"wa-)" + std::to_string(number) + "\"}}\n";
    }
  }
  if (reply) {
    size_t sent = 0;
    while (sent < reply->size()) {
      ssize_t n = ::send(fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

}  // namespace quorvel::testing
