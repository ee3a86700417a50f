// Feeds arbitrary bytes to the Supervisor frame reader: it must refuse or return a body
// within the frame limit, never read past the input, and give back what EncodeFrame wrote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "supervisorproto/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::supervisorproto;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t used = 0;
  auto body = ParseFrame(bytes, &used);
  if (body.ok()) {
    if (body->empty() || body->size() > kMaxFrameBytes || used > size) std::abort();
    auto again = EncodeFrame(*body);
    if (!again.ok() || std::string_view(*again) != bytes.substr(0, used)) std::abort();
  }
  return 0;
}
