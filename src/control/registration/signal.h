// A one-shot signal that any number of threads may raise and wait on.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::registration {

// Thread-safe.
class Signal {
 public:
  // Raises the signal once; later calls change nothing. Listeners run on this thread.
  void Raise();
  bool Raised() const;
  // Ok once raised; the context's error when the context ends first.
  base::Status Wait(const base::Context& ctx) const;
  // Runs `fn` once when the signal is raised (at once, on this thread, when it already is).
  // `fn` must be short and must not raise this signal.
  void OnRaise(std::function<void()> fn);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  std::vector<std::function<void()>> listeners_;
};

}  // namespace quorvel::registration
