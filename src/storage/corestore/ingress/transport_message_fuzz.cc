// The transport message and media decoders on arbitrary bytes: every input is refused with
// the event error or decoded into a valid envelope whose typed form decodes to the same
// envelope.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::corestore;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = DecodeTransportMessage(text);
  if (!message.ok()) {
    if (!message.error().Is(ErrConversationEvent)) std::abort();
    return 0;
  }
  if (!message->valid()) std::abort();
  auto typed = message->SourceTypedJSON();
  if (!typed.ok()) std::abort();
  auto again = DecodeTransportMessage(*typed);
  if (!again.ok() || !(*again == *message)) std::abort();
  (void)decodeTransportMedia(text, 0);
  return 0;
}
