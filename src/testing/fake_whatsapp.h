// Test support: our own stand-in for the native WhatsApp transport, listening on a Unix
// stream socket at a path the test chooses.
//
// Each connection carries one request: the fake reads until the client's line feed or the
// end of its writing side, records the request (a connection that brought no byte is none) and answers with what the handler returns
// for it (written as given, so a test can send a reply without a line feed, an oversized
// one or one that is not JSON), or closes without answering when the handler returns none.
// Without a handler every request is answered {"ok":true,"value":{"id":"wa-N"}}, N counting
// requests from 1. `Hold` keeps later requests unanswered until `Release`.
//
// Thread-safe. The destructor releases held requests, stops listening and joins every
// connection thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::testing {

class FakeWhatsApp {
 public:
  // The reply bytes for a request line (without its line feed), or none to hang up.
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  // Listens on `socket_path` (its directory must exist). Aborts the test program when the
  // socket cannot be made.
  explicit FakeWhatsApp(std::string socket_path);
  ~FakeWhatsApp();
  FakeWhatsApp(const FakeWhatsApp&) = delete;
  FakeWhatsApp& operator=(const FakeWhatsApp&) = delete;

  const std::string& path() const { return path_; }
  void SetHandler(Handler handler);
  // Requests arriving from now on wait unanswered until `Release`.
  void Hold();
  void Release();

  // Every request line so far, in arrival order.
  std::vector<std::string> Requests() const;
  // The requests once there are at least `n`, or the context's error.
  base::Result<std::vector<std::string>> WaitRequests(const base::Context& ctx, size_t n) const;

 private:
  void Accept();
  void Serve(int fd);

  const std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;                    // guarded by mu_
  bool holding_ = false;               // guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<std::thread> workers_;   // guarded by mu_
};

}  // namespace quorvel::testing
