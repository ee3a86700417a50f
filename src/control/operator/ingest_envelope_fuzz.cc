// The ingest envelope on arbitrary bytes: every refusal carries one of the statuses the
// endpoint answers with, and an accepted body's event is the store's own, decoding again to
// the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/operator/transport_ingress.h"
#include "storage/corestore/stored_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto text = operator_::DecodeIngestEnvelope(body);
  if (!text.ok()) {
    const auto* refusal = text.error().As<operator_::IngestRefusal>();
    if (refusal == nullptr ||
        (refusal->status != 400 && refusal->status != 422 && refusal->status != 503)) {
      std::abort();
    }
    return 0;
  }
  auto value = text->Event.ValueJSON();
  if (!value.ok()) std::abort();
  auto again = corestore::DecodeTransportText(*value, text->Message);
  if (!again.ok()) std::abort();
  auto second = again->Event.ValueJSON();
  if (!second.ok() || corestore::CanonicalStoredJSON(*second) != corestore::CanonicalStoredJSON(*value)) {
    std::abort();
  }
  return 0;
}
