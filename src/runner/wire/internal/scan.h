// The strict scan behind both codecs; internal to package wire.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace quorvel::wire {

// The one failure of every limit and of the scan.
extern const base::Sentinel invalid;  // "invalid or unsupported preview protobuf envelope"

// Scans `bytes` as a message of type `descriptor` at depth 0 with a fresh field budget and
// the standard limits. Refuses a descriptor that is not of the runner schema.
base::Status scan(std::string_view bytes, const google::protobuf::Descriptor* descriptor);

// True when `descriptor` is a message type of the runner schema.
bool IsProtocolMessage(const google::protobuf::Descriptor* descriptor);

}  // namespace quorvel::wire
