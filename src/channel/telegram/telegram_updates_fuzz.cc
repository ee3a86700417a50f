// Feeds arbitrary bytes to the getUpdates batch check: it must refuse or admit without
// crashing, admit a batch only when every element passes alone, and keep every admitted
// message member a well-formed message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "channel/telegram/internal/native_shapes.h"
#include "channel/telegram/native.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::telegram;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto batch = decodeUpdateBatch(bytes);
  if (batch.ok()) {
    for (const Update& u : *batch) {
      for (const std::string* m : {&u.Message, &u.EditedMessage}) {
        if (!m->empty() && *m != "null" && !nativeMessage(*m, 0).ok()) std::abort();
        if (!m->empty()) (void)DecodeTextMessage(*m);
      }
    }
  }
  if (nativeUpdate(bytes).ok()) {
    auto alone = decodeUpdateBatch("[" + std::string(bytes) + "]");
    if (!alone.ok() || alone->size() != 1) std::abort();
  }
  return 0;
}
