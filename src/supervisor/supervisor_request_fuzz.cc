// Feeds arbitrary bodies to the Supervisor's request decoder: it must refuse with its one
// failure or return a request whose method is one of the six and whose fields fit it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "supervisor/errors.h"
#include "supervisor/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::supervisor;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto req = decodeRequest(body);
  if (!req.ok()) {
    if (!req.error().Is(ErrProtocol)) std::abort();
    return 0;
  }
  const std::string& m = req->method;
  if (m != "status" && m != "shutdown" && m != "local_work_status" && m != "reconcile" &&
      m != "restart_role" && m != "acquire_local_work") {
    std::abort();
  }
  if (m == "acquire_local_work" && !IsLocalWorkKind(req->kind)) std::abort();
  if (m == "reconcile" && req->config.empty()) std::abort();
  return 0;
}
