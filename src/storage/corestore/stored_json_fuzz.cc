// Stored JSON validation and the canonical writer on arbitrary bytes: every input is either
// refused or written canonically, canonical text is valid and canonical again, and the
// member readers never crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/corestore/stored_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = quorvel::corestore::sourceJSONValid(text);
  auto canonical = quorvel::corestore::CanonicalStoredJSON(text);
  if (canonical.has_value() != (valid && !text.empty())) std::abort();
  if (canonical) {
    if (!quorvel::corestore::sourceJSONValid(*canonical)) std::abort();
    auto again = quorvel::corestore::CanonicalStoredJSON(*canonical);
    if (!again || *again != *canonical) std::abort();
    if (!quorvel::corestore::canonicalProducerValue(*canonical).ok()) std::abort();
  }
  (void)quorvel::corestore::sourceFields(text, {{"a", false}, {"b", true}});
  (void)quorvel::corestore::taskFields(text, "a", "b c");
  (void)quorvel::corestore::decodeApprovalObject(text);
  (void)quorvel::corestore::decodeText(text);
  return 0;
}
