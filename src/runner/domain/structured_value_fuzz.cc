// The structured value reader on arbitrary JSON text: a text is either refused or read into
// a tree whose canonical JSON reads back to the same canonical JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/domain/structured.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = quorvel::domain::ParseStructuredJSON(text);
  if (!tree.ok()) return 0;
  auto json = quorvel::domain::StructuredJSON(&*tree);
  if (!json.ok()) return 0;  // e.g. a tree within the reader's limits but over the writer's
  auto again = quorvel::domain::ParseStructuredJSON(*json);
  if (!again.ok()) std::abort();
  auto json_again = quorvel::domain::StructuredJSON(&*again);
  if (!json_again.ok() || *json_again != *json) std::abort();
  return 0;
}
