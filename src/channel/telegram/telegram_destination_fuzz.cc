// Feeds arbitrary text to the chat address parser: a text without ":topic:" comes back
// whole; a topic address splits into a non-empty chat part and a thread that reads back as
// the text after the last marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "channel/telegram/internal/native_shapes.h"
#include "channel/telegram/native.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::telegram;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kTopic = ":topic:";
  size_t at = text.rfind(kTopic);
  auto got = Destination(text);
  if (at == std::string_view::npos) {
    if (!got.ok() || got->ChatID != text || got->Thread) std::abort();
    return 0;
  }
  if (!got.ok()) return 0;
  if (got->ChatID.empty() || got->ChatID != text.substr(0, at) || !got->Thread) std::abort();
  if (parseSigned(text.substr(at + kTopic.size())) != got->Thread) std::abort();
  return 0;
}
