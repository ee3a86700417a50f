// The strict YAML reader on arbitrary bytes: every input is either refused with the
// reader's error or read into a value whose canonical JSON is valid stored JSON.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/context.h"
#include "control/configuration/errors.h"
#include "control/configuration/yaml.h"
#include "storage/corestore/stored_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cfg = quorvel::configuration;
  static const quorvel::base::Context ctx = quorvel::base::Context::Background();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto json = cfg::ParseSourceYAML(ctx, text, "fuzz.yaml");
  if (json.ok()) {
    if (!quorvel::corestore::sourceJSONValid(*json)) std::abort();
  } else if (!json.error().Is(cfg::ErrSourceYAML) && !json.error().Is(cfg::ErrSourceBundle)) {
    std::abort();
  }
  return 0;
}
