// An owned stream connection of the Supervisor socket with an overall deadline: when the
// deadline passes the connection is shut down, which ends any blocked read or write on it
// (a client that stalls mid-frame cannot hold a handler). Thread-safe: the deadline timer
// and the owner may act at once; reads and writes belong to one thread.
#pragma once

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"

namespace quorvel::supervisor {

class Conn {
 public:
  explicit Conn(int fd, base::Clock& clock = base::Clock::Real());
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const;
  // Replaces the deadline by `now + d`; a passed deadline shuts the connection down.
  void SetDeadline(base::Duration d);
  // Removes the deadline.
  void ClearDeadline();
  // Shuts both directions down (a blocked peer and reader see the end); idempotent.
  void Shutdown();
  // Closes the descriptor; later calls do nothing.
  void Close();
  // Shuts the connection down when `ctx` ends, for as long as the returned hook lives.
  base::HookRegistration CloseWhenDone(const base::Context& ctx);

 private:
  struct State {
    std::mutex mu;
    int fd = -1;  // GUARDED_BY(mu); -1 once closed
    bool shut = false;
  };
  base::Clock& clock_;
  std::shared_ptr<State> state_;
  uint64_t timer_ = 0;
};

}  // namespace quorvel::supervisor
