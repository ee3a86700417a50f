#include <google/protobuf/descriptor.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/json_reader.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/wire/codec.h"
#include "runner/wire/internal/scan.h"

namespace quorvel::wire {

const base::Sentinel invalid("invalid or unsupported preview protobuf envelope");

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// How a value of a field is read and checked.
enum class Kind : uint8_t {
  kNone,  // the number is not declared
  kBool,
  kInt32,
  kEnum,
  kUint32,  // uint32 and sint32: the raw varint must fit 32 bits
  kAny64,   // int64, uint64, sint64
  kFixed64,
  kFixed32,
  kString,
  kBytes,
  kMessage,
};

constexpr uint8_t kWireVarint = 0;
constexpr uint8_t kWireFixed64 = 1;
constexpr uint8_t kWireBytes = 2;
constexpr uint8_t kWireFixed32 = 5;

struct MessageTable;

struct FieldInfo {
  Kind kind = Kind::kNone;
  uint8_t wire_type = 0;
  bool repeated = false;
  bool packable = false;
  uint8_t slot = 0;      // position among the message's fields
  int8_t oneof = -1;     // index of the containing oneof (synthetic ones included)
  const MessageTable* child = nullptr;
  const std::vector<bool>* enum_values = nullptr;  // declared numbers, from 0
};

struct MessageTable {
  const Descriptor* descriptor = nullptr;
  std::vector<FieldInfo> by_number;  // indexed by field number
  int field_count = 0;
};

struct Tables {
  const google::protobuf::FileDescriptor* file = nullptr;
  std::vector<MessageTable> messages;        // by message index in the file
  std::vector<std::vector<bool>> enums;      // by enum index in the file
};

Kind KindOf(const FieldDescriptor* f, uint8_t* wire_type) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      *wire_type = kWireFixed64;
      return Kind::kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      *wire_type = kWireFixed32;
      return Kind::kFixed32;
    case FieldDescriptor::TYPE_STRING:
      *wire_type = kWireBytes;
      return Kind::kString;
    case FieldDescriptor::TYPE_BYTES:
      *wire_type = kWireBytes;
      return Kind::kBytes;
    case FieldDescriptor::TYPE_MESSAGE:
      *wire_type = kWireBytes;
      return Kind::kMessage;
    case FieldDescriptor::TYPE_BOOL:
      *wire_type = kWireVarint;
      return Kind::kBool;
    case FieldDescriptor::TYPE_ENUM:
      *wire_type = kWireVarint;
      return Kind::kEnum;
    case FieldDescriptor::TYPE_INT32:
      *wire_type = kWireVarint;
      return Kind::kInt32;
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_SINT32:
      *wire_type = kWireVarint;
      return Kind::kUint32;
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_SINT64:
      *wire_type = kWireVarint;
      return Kind::kAny64;
    case FieldDescriptor::TYPE_GROUP:
      break;
  }
  return Kind::kNone;  // groups are refused like undeclared fields
}

// Built once, on first use, from the compiled schema; read-only afterwards.
const Tables& SchemaTables() {
  static const Tables* tables = [] {
    auto* t = new Tables;
    t->file = experiment::runner::v1::Authority::descriptor()->file();
    for (int i = 0; i < t->file->enum_type_count(); ++i) {
      const auto* e = t->file->enum_type(i);
      int max = 0;
      for (int v = 0; v < e->value_count(); ++v) max = std::max(max, e->value(v)->number());
      std::vector<bool> declared(static_cast<size_t>(max) + 1, false);
      for (int v = 0; v < e->value_count(); ++v) {
        if (e->value(v)->number() >= 0) declared[static_cast<size_t>(e->value(v)->number())] = true;
      }
      t->enums.push_back(std::move(declared));
    }
    t->messages.resize(static_cast<size_t>(t->file->message_type_count()));
    for (int i = 0; i < t->file->message_type_count(); ++i) {
      const Descriptor* d = t->file->message_type(i);
      MessageTable& m = t->messages[static_cast<size_t>(i)];
      m.descriptor = d;
      m.field_count = d->field_count();
      // The per-level bit sets hold 64 fields and oneofs; the schema stays far below.
      if (d->field_count() > 64 || d->oneof_decl_count() > 64) std::abort();
      int max_number = 0;
      for (int k = 0; k < d->field_count(); ++k) max_number = std::max(max_number, d->field(k)->number());
      m.by_number.resize(static_cast<size_t>(max_number) + 1);
      for (int k = 0; k < d->field_count(); ++k) {
        const FieldDescriptor* f = d->field(k);
        FieldInfo& info = m.by_number[static_cast<size_t>(f->number())];
        info.kind = KindOf(f, &info.wire_type);
        info.repeated = f->is_repeated();
        info.packable = f->is_repeated() && info.wire_type != kWireBytes;
        info.slot = static_cast<uint8_t>(k);
        info.oneof = f->containing_oneof() ? static_cast<int8_t>(f->containing_oneof()->index()) : -1;
        if (f->type() == FieldDescriptor::TYPE_ENUM) {
          if (f->enum_type()->file() != t->file) std::abort();
          info.enum_values = &t->enums[static_cast<size_t>(f->enum_type()->index())];
        }
      }
    }
    for (auto& m : t->messages) {
      for (int k = 0; k < m.descriptor->field_count(); ++k) {
        const FieldDescriptor* f = m.descriptor->field(k);
        if (f->type() != FieldDescriptor::TYPE_MESSAGE) continue;
        if (f->message_type()->file() != t->file) std::abort();
        m.by_number[static_cast<size_t>(f->number())].child =
            &t->messages[static_cast<size_t>(f->message_type()->index())];
      }
    }
    return t;
  }();
  return *tables;
}

const MessageTable* TableOf(const Descriptor* d) {
  if (d == nullptr) return nullptr;
  const Tables& t = SchemaTables();
  if (d->file() != t.file || d->containing_type() != nullptr) return nullptr;
  return &t.messages[static_cast<size_t>(d->index())];
}

// Reads one varint at *p (before end). False when truncated or longer than ten bytes, or
// when the tenth byte carries more than the top bit of a 64-bit value.
inline bool ReadVarint(const uint8_t** p, const uint8_t* end, uint64_t* out) {
  const uint8_t* q = *p;
  if (q < end && *q < 0x80) {
    *out = *q;
    *p = q + 1;
    return true;
  }
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (q >= end) return false;
    uint8_t b = *q++;
    if (i == 9 && b > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      *out = v;
      *p = q;
      return true;
    }
  }
  return false;
}

// Reads and checks one non-length-delimited value of `info`.
inline bool Scalar(const uint8_t** p, const uint8_t* end, const FieldInfo& info) {
  switch (info.kind) {
    case Kind::kFixed64:
      if (end - *p < 8) return false;
      *p += 8;
      return true;
    case Kind::kFixed32:
      if (end - *p < 4) return false;
      *p += 4;
      return true;
    case Kind::kBool:
    case Kind::kInt32:
    case Kind::kEnum:
    case Kind::kUint32:
    case Kind::kAny64: {
      uint64_t v;
      if (!ReadVarint(p, end, &v)) return false;
      switch (info.kind) {
        case Kind::kBool:
          return v <= 1;
        case Kind::kInt32: {
          int64_t s = static_cast<int64_t>(v);
          return s >= INT32_MIN && s <= INT32_MAX;
        }
        case Kind::kEnum: {
          int64_t s = static_cast<int64_t>(v);
          return s >= 0 && s <= INT32_MAX && static_cast<uint64_t>(s) < info.enum_values->size() &&
                 (*info.enum_values)[static_cast<size_t>(s)];
        }
        case Kind::kUint32:
          return v < (uint64_t{1} << 32);
        default:
          return true;
      }
    }
    default:
      return false;  // length-delimited kinds never reach here
  }
}

struct Frame {
  const MessageTable* table;
  const uint8_t* end;
  uint64_t seen;         // field slots seen (non-repeated fields)
  uint64_t oneofs_seen;  // oneof indexes seen
  size_t counts_at;      // this level's element counts in the shared arena
};

base::Status ScanTree(const uint8_t* begin, const uint8_t* end, const MessageTable* top) {
  int64_t budget = kFieldBudget;
  std::vector<Frame> stack;
  std::vector<uint64_t> counts;  // element counts of repeated fields, per level
  stack.reserve(16);
  counts.reserve(64);
  stack.push_back(Frame{top, end, 0, 0, 0});
  counts.resize(static_cast<size_t>(top->field_count), 0);
  const uint8_t* p = begin;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (p == f.end) {
      counts.resize(f.counts_at);
      stack.pop_back();
      continue;
    }
    if (--budget < 0) return invalid;
    uint64_t tag;
    if (!ReadVarint(&p, f.end, &tag)) return invalid;
    uint64_t number = tag >> 3;
    uint8_t wire_type = static_cast<uint8_t>(tag & 7);
    if (number < 1 || number > 536870911) return invalid;
    const auto& by_number = f.table->by_number;
    if (number >= by_number.size()) return invalid;
    const FieldInfo& info = by_number[number];
    if (info.kind == Kind::kNone) return invalid;
    uint64_t bit = uint64_t{1} << info.slot;
    if (!info.repeated) {
      if (f.seen & bit) return invalid;
      f.seen |= bit;
    }
    if (info.oneof >= 0) {
      uint64_t obit = uint64_t{1} << info.oneof;
      if (f.oneofs_seen & obit) return invalid;
      f.oneofs_seen |= obit;
    }
    uint64_t elements = 1;
    if (wire_type == info.wire_type) {
      if (wire_type == kWireBytes) {
        uint64_t len;
        if (!ReadVarint(&p, f.end, &len)) return invalid;
        if (len > static_cast<uint64_t>(f.end - p)) return invalid;
        const uint8_t* value_end = p + len;
        if (info.kind == Kind::kMessage) {
          if (info.repeated) {
            uint64_t& c = counts[f.counts_at + info.slot];
            if (++c > kMaxRepeatedElements) return invalid;
          }
          if (stack.size() > static_cast<size_t>(kMaxNestingDepth)) return invalid;
          size_t at = counts.size();
          counts.resize(at + static_cast<size_t>(info.child->field_count), 0);
          stack.push_back(Frame{info.child, value_end, 0, 0, at});
          continue;  // the nested level is scanned from p on
        }
        if (info.kind == Kind::kString &&
            !base::json::ValidUTF8(std::string_view(reinterpret_cast<const char*>(p), len))) {
          return invalid;
        }
        p = value_end;
      } else if (!Scalar(&p, f.end, info)) {
        return invalid;
      }
    } else if (wire_type == kWireBytes && info.packable) {
      uint64_t len;
      if (!ReadVarint(&p, f.end, &len)) return invalid;
      if (len > static_cast<uint64_t>(f.end - p)) return invalid;
      const uint8_t* packed_end = p + len;
      elements = 0;
      while (p < packed_end) {
        if (--budget < 0) return invalid;
        if (!Scalar(&p, packed_end, info)) return invalid;
        if (++elements > kMaxRepeatedElements) return invalid;
      }
    } else {
      return invalid;
    }
    if (info.repeated) {
      uint64_t& c = counts[f.counts_at + info.slot];
      c += elements;
      if (c > kMaxRepeatedElements) return invalid;
    }
  }
  return base::Status::Ok();
}

}  // namespace

bool IsProtocolMessage(const google::protobuf::Descriptor* descriptor) {
  return TableOf(descriptor) != nullptr;
}

base::Status scan(std::string_view bytes, const google::protobuf::Descriptor* descriptor) {
  const MessageTable* top = TableOf(descriptor);
  if (top == nullptr) return invalid;
  const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
  return ScanTree(begin, begin + bytes.size(), top);
}

}  // namespace quorvel::wire
