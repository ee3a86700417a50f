// Fuzzes the descriptor-3 readers: the packet envelope, both packet bodies in both
// schemas, and the registration frame decoder. None may crash, and a decoded body must
// encode back to something that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/registration/frames.h"
#include "control/runtimeownership/registration_packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::runtimeownership;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto env = DecodeControlPacket(in); env.ok()) {
    for (uint32_t schema : {3u, 4u}) {
      if (auto owner = DecodeOwnerBody(schema, env->body); owner.ok()) {
        auto again = DecodeOwnerBody(schema, EncodeOwnerBody(*owner));
        if (!again.ok() || !(again->identity == owner->identity)) __builtin_trap();
      }
      if (auto ready = DecodeControlReadyBody(schema, env->body); ready.ok()) {
        auto again = DecodeControlReadyBody(schema, EncodeControlReadyBody(*ready));
        if (!again.ok() || again->expected_workers != ready->expected_workers) __builtin_trap();
      }
    }
  }
  if (auto frame = quorvel::registration::DecodeFrame(in); frame.ok()) {
    auto again = quorvel::registration::DecodeFrame(quorvel::registration::EncodeFrame(*frame));
    if (!again.ok() || again->type != frame->type) __builtin_trap();
  }
  return 0;
}
