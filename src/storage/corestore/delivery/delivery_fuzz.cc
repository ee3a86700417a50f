// The decoders of delivery actions and transport health reports on arbitrary bytes: every
// input is refused or decoded, a normalised action normalises to itself, and a health record
// writes a form that reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/corestore/delivery/action.h"
#include "storage/corestore/delivery/transport_health.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::corestore;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto action = decodeDeliveryAction(text);
  if (action.ok()) {
    auto again = decodeDeliveryAction(action->JSON);
    if (!again.ok() || again->JSON != action->JSON || again->Effect != action->Effect ||
        again->SupersessionKey != action->SupersessionKey ||
        again->ApprovalID != action->ApprovalID) {
      std::abort();
    }
  }
  auto health = DecodeTransportHealth(text);
  if (health.ok()) {
    auto written = health->SourceJSON();
    if (!written.ok()) std::abort();
    auto back = DecodeTransportHealth(*written);
    if (!back.ok() || !(*back == *health)) std::abort();
  }
  return 0;
}
