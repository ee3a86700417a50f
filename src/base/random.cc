#include "base/random.h"

#include <errno.h>
#include <sys/random.h>

namespace quorvel::base {

const Sentinel ErrRandom("system random source unavailable");

Status RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrRandom;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Status();
}

}  // namespace quorvel::base
