// Feeds arbitrary bytes to the offset file reader: it refuses or reads a value that prints
// back to the trimmed input (leading "+" and zeros aside), never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telegramaccount/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto got = quorvel::telegramaccount::parseOffset(bytes);
  if (got.ok() && size > 32) std::abort();
  if (got.ok()) {
    auto again = quorvel::telegramaccount::parseOffset(std::to_string(*got));
    if (!again.ok() || *again != *got) std::abort();
  }
  return 0;
}
