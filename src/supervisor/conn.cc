#include "supervisor/conn.h"

#include <sys/socket.h>
#include <unistd.h>

namespace quorvel::supervisor {

Conn::Conn(int fd, base::Clock& clock) : clock_(clock), state_(std::make_shared<State>()) {
  state_->fd = fd;
}

Conn::~Conn() {
  ClearDeadline();
  Close();
}

int Conn::fd() const {
  std::lock_guard<std::mutex> l(state_->mu);
  return state_->fd;
}

void Conn::SetDeadline(base::Duration d) {
  ClearDeadline();
  std::weak_ptr<State> weak = state_;
  timer_ = clock_.Schedule(clock_.Now() + d, [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> l(s->mu);
      if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
      s->shut = true;
    }
  });
}

void Conn::ClearDeadline() {
  if (timer_ != 0) {
    clock_.Unschedule(timer_);
    timer_ = 0;
  }
}

void Conn::Shutdown() {
  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->fd >= 0) ::shutdown(state_->fd, SHUT_RDWR);
  state_->shut = true;
}

void Conn::Close() {
  std::lock_guard<std::mutex> l(state_->mu);
  if (state_->fd >= 0) ::close(state_->fd);
  state_->fd = -1;
}

base::HookRegistration Conn::CloseWhenDone(const base::Context& ctx) {
  std::weak_ptr<State> weak = state_;
  return base::AfterFunc(ctx, [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> l(s->mu);
      if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
      s->shut = true;
    }
  });
}

}  // namespace quorvel::supervisor
