// The lifecycle record decoder on arbitrary bytes: every input is refused with the event
// error or gives a record with every identifier and the kind not blank, a time in the store's
// range and details that are valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/timestamps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::corestore;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto l = DecodeTransportLifecycle(text);
  if (!l.ok()) {
    if (!l.error().Is(ErrConversationEvent)) std::abort();
    return 0;
  }
  for (const std::string* field : {&l->EventID, &l->AccountID, &l->ChatID,
                                   &l->TargetTransportID, &l->Kind}) {
    if (quorvel::base::TrimSpace(*field).empty()) std::abort();
  }
  if (!validStoreTime(l->Timestamp) || !sourceJSONValid(l->Details)) std::abort();
  return 0;
}
