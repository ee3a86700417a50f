// The two strict codecs of the runner protocol and the schema digest.
//
// Both codecs write the standard protobuf encoding, so any protobuf decoder reads their
// output; but before a message is accepted, or after it is written, its bytes are scanned
// against the message's schema and refused unless they are a well-formed, exactly
// schema-conformant encoding within fixed limits: no undeclared field, no repeated
// singular field, no second member of a oneof, no wrong wire type, no undeclared
// enumeration number, no invalid UTF-8 in a string, nothing nested deeper than 512 levels,
// at most 8,388,608 records and packed elements over the whole tree, at most 4,194,304
// elements in one repeated field of one message. Every such refusal is the one error
// "invalid or unsupported preview protobuf envelope"; the reason is not reported.
//
// Only messages of the runner schema are accepted; any other message is refused the same
// way. The codecs hold no state; all functions here are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace quorvel::wire {

// The largest encoded message of either codec.
inline constexpr size_t kMaxEncodedBytes = 33554432;
// The larger limit of the managed legacy codec for the legacy tool result request.
inline constexpr size_t kMaxLegacyToolResultBytes = 268435456;
// Levels of nested messages below the top message (which is level 0).
inline constexpr int kMaxNestingDepth = 512;
// Records plus packed elements over one whole message tree.
inline constexpr int64_t kFieldBudget = 8388608;
// Elements of one repeated field of one message.
inline constexpr uint64_t kMaxRepeatedElements = 4194304;

// The codec of the stored full-profile messages (start requests, run events, receipts,
// results, failures) and of checks that encode a message and discard the bytes.
class FullCodec {
 public:
  // The encoded bytes of `message`: refused when the encoding would be larger than
  // 33,554,432 bytes or does not pass the scan.
  base::Result<std::string> Marshal(const google::protobuf::Message& message) const;
  // Replaces the content of `*target` with the decoding of `bytes`. When the scan refuses
  // the bytes, `*target` is left untouched.
  base::Status Unmarshal(std::string_view bytes, google::protobuf::Message* target) const;
};

// The codec forced on every call to a runner worker. Identical to FullCodec except that
// the legacy tool result request ("quorvel.experiment.runner.v1.
// LegacyExecutionSubmitToolResultRequest") may take up to 268,435,456 bytes.
class ManagedLegacyCodec {
 public:
  // The codec's name, which is also the content subtype the peer sees.
  static constexpr std::string_view Name() { return "proto"; }
  base::Result<std::string> Marshal(const google::protobuf::Message& message) const;
  base::Status Unmarshal(std::string_view bytes, google::protobuf::Message* target) const;
};

// Ok when `bytes` are an acceptable encoding of a message of type `descriptor` under the
// standard limits (at most 33,554,432 bytes).
base::Status ValidateFull(std::string_view bytes, const google::protobuf::Descriptor* descriptor);

// The schema digest: the SHA-256 of the descriptor set with source information that this
// build embeds. Computed once while the program starts and constant afterwards; no copy of
// it is written anywhere, so a changed schema file, comments included, changes it.
const std::array<uint8_t, 32>& DescriptorSHA256();
// The same as 64 lower-case hexadecimal characters.
const std::string& DescriptorSHA256Hex();

}  // namespace quorvel::wire
