// The transport text decoder on arbitrary bytes: the input is a message object and an event
// object separated by a line feed. Every refusal is one of the two decoder errors, and an
// accepted event is the store's own: its value, posted again for the same message, decodes
// to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::corestore;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  if (cut == std::string_view::npos) return 0;
  auto message = DecodeTransportMessage(input.substr(0, cut));
  if (!message.ok()) return 0;
  const std::string_view raw = input.substr(cut + 1);
  auto decoded = DecodeTransportText(raw, *message);
  (void)transportNeedsParts(raw);
  if (!decoded.ok()) {
    if (!decoded.error().Is(ErrConversationEvent) && !decoded.error().Is(ErrPendingControl)) {
      std::abort();
    }
    return 0;
  }
  auto value = decoded->Event.ValueJSON();
  if (!value.ok()) std::abort();
  auto again = DecodeTransportText(*value, *message);
  if (!again.ok()) std::abort();
  auto second = again->Event.ValueJSON();
  if (!second.ok() || CanonicalStoredJSON(*second) != CanonicalStoredJSON(*value)) std::abort();
  return 0;
}
