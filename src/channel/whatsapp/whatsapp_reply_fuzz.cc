// Feeds arbitrary bytes to the reader of a WhatsApp transport reply: it must never crash,
// every refusal must say that the request may have arrived, and an accepted value must be
// canonical stored JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "channel/whatsapp/client.h"
#include "channel/whatsapp/internal/reply.h"
#include "storage/corestore/stored_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto value = whatsapp::decodeReply(bytes);
  if (value.ok()) {
    if (corestore::CanonicalStoredJSON(*value) != *value) std::abort();
  } else {
    const whatsapp::Failure* f = value.error().As<whatsapp::Failure>();
    if (f == nullptr || !f->Dispatched) std::abort();
  }
  return 0;
}
