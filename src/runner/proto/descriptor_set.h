// The runner schema as this build compiled it.
#pragma once

#include <string_view>

namespace quorvel::experiment::runner::v1 {

// The serialized FileDescriptorSet of "quorvel/experiment/runner/v1/runner.proto" with its
// source information (comments included), exactly as protoc produced it for this build.
// The bytes are part of the program image and live as long as it. Thread-safe.
std::string_view EmbeddedDescriptorSet();

// The name of the one file in the set.
inline constexpr std::string_view kSchemaFileName = "quorvel/experiment/runner/v1/runner.proto";

}  // namespace quorvel::experiment::runner::v1
