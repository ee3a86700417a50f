#include "storage/corestore/internal/embedded.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#define QUORVEL_EMBEDDED(name)                              \
  extern "C" const char quorvel_corestore_##name##_start[]; \
  extern "C" const char quorvel_corestore_##name##_end[];
QUORVEL_EMBEDDED(registry)
QUORVEL_EMBEDDED(browser)
QUORVEL_EMBEDDED(configuration_migration)
QUORVEL_EMBEDDED(conversation)
QUORVEL_EMBEDDED(fleet)
QUORVEL_EMBEDDED(job)
QUORVEL_EMBEDDED(learning)
QUORVEL_EMBEDDED(operator)
QUORVEL_EMBEDDED(sentinel_status)
QUORVEL_EMBEDDED(social)
QUORVEL_EMBEDDED(web_image)
QUORVEL_EMBEDDED(workspace)
#undef QUORVEL_EMBEDDED

namespace quorvel::corestore::internal {

std::string_view embeddedDocument(std::string_view name) {
#define QUORVEL_DOCUMENT(n)                                                                \
  if (name == #n) {                                                                        \
    return std::string_view(                                                               \
        quorvel_corestore_##n##_start,                                                     \
        static_cast<size_t>(quorvel_corestore_##n##_end - quorvel_corestore_##n##_start)); \
  }
  QUORVEL_DOCUMENT(registry)
  QUORVEL_DOCUMENT(browser)
  QUORVEL_DOCUMENT(configuration_migration)
  QUORVEL_DOCUMENT(conversation)
  QUORVEL_DOCUMENT(fleet)
  QUORVEL_DOCUMENT(job)
  QUORVEL_DOCUMENT(learning)
  QUORVEL_DOCUMENT(operator)
  QUORVEL_DOCUMENT(sentinel_status)
  QUORVEL_DOCUMENT(social)
  QUORVEL_DOCUMENT(web_image)
  QUORVEL_DOCUMENT(workspace)
#undef QUORVEL_DOCUMENT
  stop("unknown embedded Core document");
}

void stop(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

}  // namespace quorvel::corestore::internal
