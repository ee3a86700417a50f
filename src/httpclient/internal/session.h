// One libcurl handle that runs exchanges one after another. `Do` makes a fresh session per
// call with connection reuse off; only the tests of the once-per-exchange guard switch
// reuse on, to show that a request is never sent twice even when libcurl would retry it on
// a new connection. Owned by one thread.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"

namespace quorvel::httpclient::internal {

class Session {
 public:
  explicit Session(bool reuse_connections);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // As `Do`. Null handle (libcurl could not make one): ErrTransport, not dispatched.
  base::Result<Response> Perform(const base::Context& ctx, const Request& request);

 private:
  void* curl_;  // CURL*; the libcurl header stays out of this header
  bool reuse_;
};

}  // namespace quorvel::httpclient::internal
