#include "runner/proto/descriptor_set.h"

extern "C" {
extern const char quorvel_runner_descriptor_set_start[];
extern const char quorvel_runner_descriptor_set_end[];
}

namespace quorvel::experiment::runner::v1 {

std::string_view EmbeddedDescriptorSet() {
  return std::string_view(quorvel_runner_descriptor_set_start,
                          static_cast<size_t>(quorvel_runner_descriptor_set_end -
                                              quorvel_runner_descriptor_set_start));
}

}  // namespace quorvel::experiment::runner::v1
