#include "runner/wire/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

#include <memory>

#include "base/sha256.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/proto/descriptor_set.h"
#include "runner/wire/internal/scan.h"

namespace quorvel::wire {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;

constexpr std::string_view kLegacyToolResultRequest =
    "quorvel.experiment.runner.v1.LegacyExecutionSubmitToolResultRequest";
// One more than the scan's deepest level, so that the decoder accepts whatever the scan
// accepted.
constexpr int kDecodeNestingLimit = kMaxNestingDepth + 1;

size_t LimitFor(const Descriptor* d, bool managed) {
  if (managed && d->full_name() == kLegacyToolResultRequest) return kMaxLegacyToolResultBytes;
  return kMaxEncodedBytes;
}

base::Result<std::string> Encode(const Message& message, size_t limit) {
  const Descriptor* d = message.GetDescriptor();
  if (!IsProtocolMessage(d)) return invalid;
  size_t size = message.ByteSizeLong();
  if (size > limit) return invalid;
  // The sizes are cached by ByteSizeLong, so the encoder does not walk the tree twice.
  std::string out(size, '\0');
  uint8_t* end = message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data()));
  if (end != reinterpret_cast<uint8_t*>(out.data()) + size) {
    return base::Error::Message("protobuf encoder failed for " + d->full_name());
  }
  QUORVEL_RETURN_IF_ERROR(scan(out, d));
  return out;
}

base::Status Decode(std::string_view bytes, Message* target, size_t limit) {
  if (target == nullptr) return invalid;
  const Descriptor* d = target->GetDescriptor();
  if (!IsProtocolMessage(d)) return invalid;
  if (bytes.size() > limit) return invalid;
  QUORVEL_RETURN_IF_ERROR(scan(bytes, d));
  // The decoder writes into a fresh message: the protobuf library is stricter than the scan
  // in a few corners (it refuses a length written as a ten-byte varint), and a refusal must
  // leave the caller's message as it was.
  std::unique_ptr<Message> decoded(target->New());
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  in.SetRecursionLimit(kDecodeNestingLimit);
  if (!decoded->ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return base::Error::Message("protobuf decoder failed for " + d->full_name());
  }
  target->GetReflection()->Swap(target, decoded.get());
  return base::Status::Ok();
}

}  // namespace

base::Status ValidateFull(std::string_view bytes, const Descriptor* descriptor) {
  if (bytes.size() > kMaxEncodedBytes) return invalid;
  return scan(bytes, descriptor);
}

base::Result<std::string> FullCodec::Marshal(const Message& message) const {
  return Encode(message, kMaxEncodedBytes);
}

base::Status FullCodec::Unmarshal(std::string_view bytes, Message* target) const {
  return Decode(bytes, target, kMaxEncodedBytes);
}

base::Result<std::string> ManagedLegacyCodec::Marshal(const Message& message) const {
  return Encode(message, LimitFor(message.GetDescriptor(), /*managed=*/true));
}

base::Status ManagedLegacyCodec::Unmarshal(std::string_view bytes, Message* target) const {
  if (target == nullptr) return invalid;
  return Decode(bytes, target, LimitFor(target->GetDescriptor(), /*managed=*/true));
}

const std::array<uint8_t, 32>& DescriptorSHA256() {
  static const std::array<uint8_t, 32> digest =
      base::Sha256(experiment::runner::v1::EmbeddedDescriptorSet());
  return digest;
}

const std::string& DescriptorSHA256Hex() {
  static const std::string hex = base::HexLower(DescriptorSHA256());
  return hex;
}

namespace {
// The digest is taken while the program starts, before any connection or stored message
// can need it, and the scan tables are built with it.
[[maybe_unused]] const bool kSchemaDigestAtStart =
    (DescriptorSHA256Hex(),
     IsProtocolMessage(experiment::runner::v1::Authority::descriptor()), true);
}  // namespace

}  // namespace quorvel::wire
