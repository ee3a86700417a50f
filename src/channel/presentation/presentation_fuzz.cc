// Feeds arbitrary text to the presentation: rendering and chunking must never crash, refuse
// exactly the texts that are not UTF-8, write UTF-8, and (for text without right-to-left
// letters, which renders to itself: no direction at all, or ASCII) cut it into chunks that
// join back to the text. ASCII chunks also keep to the limit, save a CR LF pair that stands
// alone at a limit of one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "channel/presentation/presentation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  if (size == 0) return 0;
  const int64_t limit = 1 + data[0] % 64;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool valid = base::json::ValidUTF8(text);
  auto whole = presentation::UnicodeIsolates(text);
  if (whole.ok() != valid) std::abort();
  if (whole.ok() && !base::json::ValidUTF8(whole->Text)) std::abort();
  auto chunks = presentation::TransportChunks(text, limit);
  if (!valid) {
    if (chunks.ok()) std::abort();
    return 0;
  }
  if (!chunks.ok()) {
    if (!chunks.Is(presentation::ErrProtectedRegion)) std::abort();
    return 0;
  }
  if (chunks->empty()) std::abort();
  std::string joined;
  for (const auto& c : *chunks) {
    if (!base::json::ValidUTF8(c.Text)) std::abort();
    joined += c.Text;
  }
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if ((!whole->analysis.BaseDirection || ascii) && joined != text) std::abort();
  if (ascii) {
    for (const auto& c : *chunks) {
      if (static_cast<int64_t>(c.Text.size()) > std::max<int64_t>(limit, 2)) std::abort();
    }
  }
  return 0;
}
