// The chat surface contract's readers on arbitrary bytes: snapshots, surface events, content
// parts and context snapshots are refused or normalised, and a normal text normalises to
// itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/chat/surface_events.h"
#include "storage/corestore/context/snapshot.h"
#include "storage/corestore/conversation/content_parts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::corestore;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = DecodeChatSurfaceSnapshot(text);
  if (snapshot.ok()) {
    auto again = DecodeChatSurfaceSnapshot(*snapshot);
    if (!again.ok() || *again != *snapshot) std::abort();
    (void)ValidateChatSurfaceSnapshot(*snapshot);
  }
  auto event = DecodeSurfaceEvent(text);
  if (event.ok()) {
    auto again = DecodeSurfaceEvent(*event);
    if (!again.ok() || *again != *event) std::abort();
    (void)surfaceEventIdentity(*event);
  }
  auto part = normalizeContentPart(text);
  if (part.ok()) {
    auto again = normalizeContentPart(*part);
    if (!again.ok() || *again != *part) std::abort();
    (void)contentText({*part});
  }
  auto context = dtoNormalize(text, "context_snapshot");
  if (context.ok()) {
    auto again = dtoNormalize(*context, "context_snapshot");
    if (!again.ok() || *again != *context) std::abort();
    (void)validateContextSnapshot(*context, dtoMap(*context));
  }
  (void)dtoItems(text);
  (void)summaryText(text);
  return 0;
}
