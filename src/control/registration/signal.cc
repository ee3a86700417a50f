#include "control/registration/signal.h"

namespace quorvel::registration {

void Signal::Raise() {
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (raised_) return;
    raised_ = true;
    listeners.swap(listeners_);
  }
  cv_.notify_all();
  for (auto& fn : listeners) fn();
}

bool Signal::Raised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raised_;
}

base::Status Signal::Wait(const base::Context& ctx) const {
  std::unique_lock<std::mutex> lock(mu_);
  return base::WaitUntil(ctx, lock, cv_, [this] { return raised_; });
}

void Signal::OnRaise(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!raised_) {
      listeners_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace quorvel::registration
