#include "runner/wire/codec.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "base/sha256.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/proto/descriptor_set.h"
#include "runner/wire/internal/scan.h"
#include "testing/temp_dir.h"

namespace quorvel::wire {
namespace {

namespace v1 = experiment::runner::v1;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// --- Hand-written encodings --------------------------------------------------------------

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Tag(uint64_t number, int wire_type) { return Varint(number << 3 | wire_type); }
std::string Len(uint64_t number, const std::string& payload) {
  return Tag(number, 2) + Varint(payload.size()) + payload;
}
std::string VarintField(uint64_t number, uint64_t v) { return Tag(number, 0) + Varint(v); }

// A StructuredValue nested `levels` message levels below the top one (array and value
// messages alternate), with an empty value at the bottom.
std::string NestedStructured(int levels) {
  std::string inner;  // the innermost message, empty
  for (int depth = levels; depth > 0; --depth) {
    // The message at depth-1 holds the one at depth: a value holds an array in field 6,
    // an array holds values in field 1. The top (depth 0) is a value.
    bool parent_is_value = (depth - 1) % 2 == 0;
    inner = Len(parent_is_value ? 6 : 1, inner);
  }
  return inner;
}

// --- Fully populated messages of every type ----------------------------------------------

// Sets every field of `m` (every member of the first oneof alternative only) to a
// non-default value, recursing into message fields down to `depth` levels.
void Fill(Message* m, int depth) {
  const Descriptor* d = m->GetDescriptor();
  const auto* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const auto* oneof = f->real_containing_oneof();
    if (oneof != nullptr && oneof->field(0) != f) continue;
    int copies = f->is_repeated() ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          f->is_repeated() ? r->AddInt32(m, f, -5 - c) : r->SetInt32(m, f, -5);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          f->is_repeated() ? r->AddInt64(m, f, -7) : r->SetInt64(m, f, -7);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          f->is_repeated() ? r->AddUInt32(m, f, 4000000000u + c) : r->SetUInt32(m, f, 4000000000u);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          f->is_repeated() ? r->AddUInt64(m, f, 1ull << 60) : r->SetUInt64(m, f, 1ull << 60);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          f->is_repeated() ? r->AddDouble(m, f, -0.5) : r->SetDouble(m, f, -0.5);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          f->is_repeated() ? r->AddBool(m, f, true) : r->SetBool(m, f, true);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          int last = f->enum_type()->value(f->enum_type()->value_count() - 1)->number();
          f->is_repeated() ? r->AddEnumValue(m, f, last) : r->SetEnumValue(m, f, last);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string v = f->type() == FieldDescriptor::TYPE_BYTES ? std::string("\xff\x00\x01", 3)
                                                                   : std::string("grüße ") + f->name();
          f->is_repeated() ? r->AddString(m, f, v) : r->SetString(m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE: {
          Message* child = f->is_repeated() ? r->AddMessage(m, f) : r->MutableMessage(m, f);
          if (depth > 0) Fill(child, depth - 1);
          break;
        }
      }
    }
  }
}

TEST(Codecs, EveryMessageTypeRoundTrips) {
  const auto* file = v1::Authority::descriptor()->file();
  FullCodec full;
  ManagedLegacyCodec managed;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->full_name());
    std::unique_ptr<Message> m(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
    Fill(m.get(), 3);
    auto a = full.Marshal(*m);
    ASSERT_TRUE(a.ok()) << a.error().message();
    auto b = managed.Marshal(*m);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, m->SerializeAsString());  // plain protobuf reads it as well
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(full.Unmarshal(*a, back.get()).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back));
    back->Clear();
    ASSERT_TRUE(managed.Unmarshal(*b, back.get()).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back));
    EXPECT_TRUE(ValidateFull(*a, d).ok());
  }
}

TEST(Codecs, EmptyMessagesAndEmptyBytes) {
  FullCodec full;
  v1::StartRequest empty;
  auto bytes = full.Marshal(empty);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 0u);
  v1::StartRequest target;
  target.set_request_digest("x");
  ASSERT_TRUE(full.Unmarshal("", &target).ok());
  EXPECT_EQ(target.ByteSizeLong(), 0u);  // replaced, not merged
}

// --- Hostile inputs ---------------------------------------------------------------------

struct Hostile {
  const char* name;
  const Descriptor* type;
  std::string bytes;
  bool accepted;
};

std::vector<Hostile> HostileInputs() {
  const Descriptor* authority = v1::Authority::descriptor();
  const Descriptor* value = v1::StructuredValue::descriptor();
  const Descriptor* input = v1::ContextInputRef::descriptor();
  std::string packed_many;  // 4,194,304 one-byte elements
  packed_many.assign(4194304, '\x01');
  std::string array_budget;  // 4,194,304 values, each holding boolean true: 2 units each
  {
    std::string element = Len(1, VarintField(2, 1));
    array_budget.reserve(element.size() * 4194304);
    for (int i = 0; i < 4194304; ++i) array_budget += element;
  }
  return {
      {"valid authority", authority, Len(1, "r") + Len(2, "c") + Len(3, "d"), true},
      {"undeclared field number", authority, Len(1, "r") + Len(9, "x"), false},
      {"field number 0", authority, Len(0, "x"), false},
      {"field number above the largest", authority, Len(536870912, "x"), false},
      {"singular field twice", authority, Len(1, "r") + Len(1, "r"), false},
      {"two members of one oneof", value, Len(3, "t") + VarintField(2, 1), false},
      {"the same oneof member twice", value, VarintField(2, 1) + VarintField(2, 0), false},
      {"string sent as varint", authority, VarintField(1, 7), false},
      {"varint sent as fixed32", v1::ControlAck::descriptor(), Tag(3, 5) + "\x01\0\0\0", false},
      {"group wire type", authority, Tag(1, 3) + Tag(1, 4), false},
      {"declared enum number", v1::ControlAck::descriptor(), VarintField(3, 2), true},
      {"undeclared enum number", v1::ControlAck::descriptor(), VarintField(3, 3), false},
      {"negative enum number", v1::ControlAck::descriptor(),
       VarintField(3, static_cast<uint64_t>(-1)), false},
      {"undeclared enum number in a packed list", v1::NegotiateResponse::descriptor(),
       Len(2, "\x01\x02\x19"), false},
      {"declared enum numbers packed and unpacked", v1::NegotiateResponse::descriptor(),
       Len(2, "\x01\x02") + VarintField(2, 24), true},
      {"bool holding 2", value, VarintField(2, 2), false},
      {"uint32 holding 2^32", v1::StartCandidate::descriptor(), VarintField(1, 1ull << 32), false},
      {"uint32 holding 2^32-1", v1::StartCandidate::descriptor(),
       VarintField(1, (1ull << 32) - 1), true},
      {"int32 holding -1", v1::ManagementMutationError::descriptor(),
       VarintField(1, static_cast<uint64_t>(-1)), true},
      {"int32 holding 2^31", v1::ManagementMutationError::descriptor(), VarintField(1, 1ull << 31),
       false},
      {"invalid UTF-8 in a string", authority, Len(1, "\xff\xfe"), false},
      {"the same bytes in a bytes field", v1::PngObservation::descriptor(), Len(1, "\xff\xfe"), true},
      {"truncated varint", authority, Tag(1, 2) + "\x80", false},
      {"eleven-byte varint", v1::TokenUsage::descriptor(),
       Tag(1, 0) + std::string(10, '\x80') + "\x01", false},
      {"ten-byte varint overflowing 64 bits", v1::TokenUsage::descriptor(),
       Tag(1, 0) + std::string(9, '\xff') + "\x02", false},
      {"ten-byte varint of the largest value", v1::TokenUsage::descriptor(),
       Tag(1, 0) + std::string(9, '\xff') + "\x01", true},
      {"length past the end", authority, Tag(1, 2) + Varint(5) + "abc", false},
      {"nested message past its parent", v1::StartRequest::descriptor(),
       Tag(3, 2) + Varint(2) + Tag(1, 2) + Varint(3) + "abc", false},
      {"fixed64 cut short", value, Tag(8, 1) + "\0\0\0", false},
      {"undeclared field inside a nested message", v1::StartRequest::descriptor(),
       Len(3, Len(7, "x")), false},
      {"nested 512 levels below the top", value, NestedStructured(512), true},
      {"nested 513 levels below the top", value, NestedStructured(513), false},
      {"packed list of 4,194,304 elements", input, Len(6, packed_many), true},
      {"packed list of 4,194,304 plus one unpacked", input, Len(6, packed_many) + VarintField(6, 1),
       false},
      {"field budget used up exactly", v1::StructuredArray::descriptor(), array_budget, true},
      {"field budget exceeded by one", value, Len(6, array_budget), false},
  };
}

TEST(Codecs, RefuseHostileInputs) {
  FullCodec full;
  ManagedLegacyCodec managed;
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const Hostile& c : HostileInputs()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidateFull(c.bytes, c.type).ok(), c.accepted);
    for (int codec = 0; codec < 2; ++codec) {
      std::unique_ptr<Message> target(factory->GetPrototype(c.type)->New());
      Fill(target.get(), 0);
      std::string before = target->SerializeAsString();
      base::Status s = codec == 0 ? full.Unmarshal(c.bytes, target.get())
                                  : managed.Unmarshal(c.bytes, target.get());
      EXPECT_EQ(s.ok(), c.accepted) << (codec == 0 ? "full" : "managed");
      if (!s.ok()) {
        EXPECT_TRUE(s.Is(invalid));
        EXPECT_EQ(s.message(), "invalid or unsupported preview protobuf envelope");
        EXPECT_EQ(target->SerializeAsString(), before);  // untouched
      }
    }
  }
}

TEST(Codecs, ADecoderRefusalLeavesTheTargetUntouched) {
  // A length written as a ten-byte varint passes the scan but not the protobuf decoder;
  // the decoder's refusal must not leave a half-decoded message behind.
  const auto* file = v1::Authority::descriptor()->file();
  const Descriptor* type = nullptr;
  for (int i = 0; i < file->message_type_count() && type == nullptr; ++i) {
    const auto* field = file->message_type(i)->FindFieldByNumber(9);
    if (field != nullptr && field->type() == google::protobuf::FieldDescriptor::TYPE_STRING) {
      type = file->message_type(i);
    }
  }
  ASSERT_NE(type, nullptr);
  const std::string bytes("\x4a\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00", 11);
  EXPECT_TRUE(ValidateFull(bytes, type).ok());
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  std::unique_ptr<Message> target(factory->GetPrototype(type)->New());
  Fill(target.get(), 0);
  const std::string before = target->SerializeAsString();
  base::Status s = FullCodec().Unmarshal(bytes, target.get());
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.Is(invalid));  // the decoder's own refusal
  EXPECT_EQ(target->SerializeAsString(), before);
}

TEST(Codecs, SizeLimits) {
  FullCodec full;
  ManagedLegacyCodec managed;
  // A PngObservation whose png takes the rest: tag 1 byte, length 4 bytes.
  auto exactly = [](size_t total) {
    v1::PngObservation png;
    png.set_png(std::string(total - 5, 'x'));
    return png;
  };
  v1::PngObservation at_limit = exactly(kMaxEncodedBytes);
  ASSERT_EQ(at_limit.ByteSizeLong(), kMaxEncodedBytes);
  v1::PngObservation over = exactly(kMaxEncodedBytes + 1);
  for (int codec = 0; codec < 2; ++codec) {
    SCOPED_TRACE(codec == 0 ? "full" : "managed");
    auto ok = codec == 0 ? full.Marshal(at_limit) : managed.Marshal(at_limit);
    ASSERT_TRUE(ok.ok());
    v1::PngObservation back;
    EXPECT_TRUE((codec == 0 ? full.Unmarshal(*ok, &back) : managed.Unmarshal(*ok, &back)).ok());
    auto refused = codec == 0 ? full.Marshal(over) : managed.Marshal(over);
    EXPECT_TRUE(refused.Is(invalid));
    std::string raw = over.SerializeAsString();
    EXPECT_TRUE((codec == 0 ? full.Unmarshal(raw, &back) : managed.Unmarshal(raw, &back)).Is(invalid));
  }
  // The legacy tool result request may be larger under the managed codec only.
  v1::LegacyExecutionSubmitToolResultRequest big;
  big.mutable_prepared_observation()->set_text(std::string(kMaxEncodedBytes, 'a'));
  EXPECT_TRUE(full.Marshal(big).Is(invalid));
  auto bytes = managed.Marshal(big);
  ASSERT_TRUE(bytes.ok());
  v1::LegacyExecutionSubmitToolResultRequest back;
  EXPECT_TRUE(managed.Unmarshal(*bytes, &back).ok());
  EXPECT_TRUE(full.Unmarshal(*bytes, &back).Is(invalid));
  std::string too_big(kMaxLegacyToolResultBytes + 1, '\0');
  EXPECT_TRUE(managed.Unmarshal(too_big, &back).Is(invalid));
}

TEST(Codecs, RefuseMessagesOutsideTheSchema) {
  FullCodec full;
  ManagedLegacyCodec managed;
  google::protobuf::FileDescriptorProto other;
  other.set_name("x.proto");
  EXPECT_TRUE(full.Marshal(other).Is(invalid));
  EXPECT_TRUE(managed.Marshal(other).Is(invalid));
  EXPECT_TRUE(full.Unmarshal("", &other).Is(invalid));
  EXPECT_TRUE(managed.Unmarshal("", &other).Is(invalid));
  EXPECT_TRUE(ValidateFull("", other.GetDescriptor()).Is(invalid));
  EXPECT_TRUE(ValidateFull("", nullptr).Is(invalid));
}

TEST(Codecs, MarshalRefusesInvalidUTF8) {
  FullCodec full;
  v1::Authority a;
  a.set_run_id("\xc3\x28");
  EXPECT_FALSE(full.Marshal(a).ok());
}

TEST(SchemaDigest, IsTheSHA256OfTheEmbeddedDescriptorSet) {
  EXPECT_EQ(DescriptorSHA256(), base::Sha256(v1::EmbeddedDescriptorSet()));
  EXPECT_EQ(DescriptorSHA256Hex(), base::Sha256Hex(v1::EmbeddedDescriptorSet()));
  EXPECT_EQ(&DescriptorSHA256(), &DescriptorSHA256());  // computed once
}

// The schema compiler reproduces the embedded bytes from the schema file, so every build
// of the same schema has the same digest.
TEST(SchemaDigest, IsReproducibleFromTheSchemaFile) {
  const char* source = std::getenv("QUORVEL_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "QUORVEL_SOURCE_DIR not set";
  testing::TempDir dir;
  std::string out = dir.Join("set.pb");
  std::string command = std::string("/usr/bin/protoc -I '") + source +
                        "/src/runner/proto' --include_source_info --descriptor_set_out='" + out +
                        "' quorvel/experiment/runner/v1/runner.proto";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  EXPECT_EQ(base::Sha256Hex(buffer.str()), DescriptorSHA256Hex());
}

}  // namespace
}  // namespace quorvel::wire
