// The strict runner codecs on arbitrary bytes. The first byte picks one message type of the
// runner schema; the rest is offered to both codecs. Whatever a codec accepts it must write
// again, and read back what it wrote to the same bytes; a refusal must leave the target untouched; the
// stand-alone check must agree with the codec.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "runner/proto/descriptor_set.h"
#include "runner/wire/codec.h"
#include "runner/wire/internal/scan.h"

namespace {

namespace pb = google::protobuf;

const std::vector<const pb::Descriptor*>& Types() {
  static const std::vector<const pb::Descriptor*> types = [] {
    std::vector<const pb::Descriptor*> out;
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(
        std::string(quorvel::experiment::runner::v1::kSchemaFileName));
    if (file == nullptr) std::abort();
    for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
    return out;
  }();
  return types;
}

template <typename Codec>
void Check(const Codec& codec, const pb::Descriptor* type, std::string_view bytes) {
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
  std::unique_ptr<pb::Message> target(prototype->New());
  quorvel::base::Status read = codec.Unmarshal(bytes, target.get());
  if (!read.ok()) {
    if (target->ByteSizeLong() != 0) std::abort();  // a refusal leaves the target untouched
    return;
  }
  auto written = codec.Marshal(*target);
  if (!written.ok()) std::abort();
  std::unique_ptr<pb::Message> again(prototype->New());
  if (!codec.Unmarshal(*written, again.get()).ok()) std::abort();
  // Compared as bytes: a decoded double may be NaN, which no field comparison equals.
  auto rewritten = codec.Marshal(*again);
  if (!rewritten.ok() || *rewritten != *written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& types = Types();
  const pb::Descriptor* type = types[data[0] % types.size()];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  Check(quorvel::wire::FullCodec(), type, bytes);
  Check(quorvel::wire::ManagedLegacyCodec(), type, bytes);
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(type);
  std::unique_ptr<pb::Message> target(prototype->New());
  quorvel::base::Status decoded = quorvel::wire::FullCodec().Unmarshal(bytes, target.get());
  bool valid = quorvel::wire::ValidateFull(bytes, type).ok();
  // The codec refuses what the check refuses; beyond that only the protobuf decoder itself
  // may refuse (it is stricter about over-long length varints), with its own error.
  if (decoded.ok() && !valid) std::abort();
  if (!decoded.ok() && valid && decoded.Is(quorvel::wire::invalid)) std::abort();
  return 0;
}
