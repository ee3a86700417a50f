#include "runner/closedjson/closedjson.h"

#include <charconv>
#include <limits>
#include <set>

#include "base/json_reader.h"

namespace quorvel::closedjson {

using base::Error;
using base::Result;
using base::Status;
namespace json = base::json;

const base::Sentinel ErrCapacity("bridge packet capacity");
const base::Sentinel ErrValue("invalid bridge JSON value");
const base::Sentinel ErrTrailing("trailing JSON");
const base::Sentinel ErrDepth("bridge JSON depth");
const base::Sentinel ErrDuplicate("duplicate bridge field");
const base::Sentinel ErrUnknown("unknown exact bridge field");
const base::Sentinel ErrMissing("required exact bridge field missing");
const base::Sentinel ErrNull("null bridge field");
const base::Sentinel ErrArrayLength("bridge array length");
const base::Sentinel ErrObject("bridge object required");

namespace {

// The reader's own nesting limit sits above ours so that our depth error, not its
// generic one, answers a text that is too deep.
constexpr int kReaderDepth = kMaxDepth + 2;

class Parser {
 public:
  explicit Parser(std::string_view text) : reader_(text, kReaderDepth) {}

  Status Top(Value* out) {
    json::Token t = reader_.Next();
    QUORVEL_RETURN_IF_ERROR(Read(t, 0, out));
    json::Token end = reader_.Next();
    if (end != json::Token::kEnd) return Error(ErrTrailing);
    return Status();
  }

 private:
  Status Read(json::Token t, int depth, Value* out) {
    if (++count_ > kMaxValues) return Error(ErrValue);
    switch (t) {
      case json::Token::kNull:
        out->kind = Value::Kind::kNull;
        return Status();
      case json::Token::kTrue:
      case json::Token::kFalse:
        out->kind = Value::Kind::kBool;
        out->boolean = t == json::Token::kTrue;
        return Status();
      case json::Token::kNumber:
        out->kind = Value::Kind::kNumber;
        out->text = std::string(reader_.text());
        return Status();
      case json::Token::kString:
        out->kind = Value::Kind::kString;
        out->text = json::Unescape(reader_.text());
        return Status();
      case json::Token::kBeginArray: {
        if (depth + 1 > kMaxDepth) return Error(ErrDepth);
        out->kind = Value::Kind::kArray;
        for (;;) {
          json::Token n = reader_.Next();
          if (n == json::Token::kEndArray) return Status();
          Value item;
          QUORVEL_RETURN_IF_ERROR(Read(n, depth + 1, &item));
          out->items.push_back(std::move(item));
        }
      }
      case json::Token::kBeginObject: {
        if (depth + 1 > kMaxDepth) return Error(ErrDepth);
        out->kind = Value::Kind::kObject;
        std::set<std::string, std::less<>> seen;
        for (;;) {
          json::Token n = reader_.Next();
          if (n == json::Token::kEndObject) return Status();
          if (n != json::Token::kKey) return Error(ErrValue);
          std::string key = json::Unescape(reader_.text());
          if (!seen.insert(key).second) return Error(ErrDuplicate);
          Value member;
          QUORVEL_RETURN_IF_ERROR(Read(reader_.Next(), depth + 1, &member));
          out->members.emplace_back(std::move(key), std::move(member));
        }
      }
      default:
        return Error(ErrValue);
    }
  }

  json::Reader reader_;
  size_t count_ = 0;
};

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool UnsignedIn(const std::string& literal, uint64_t max) {
  if (!Digits(literal)) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  return ec == std::errc() && p == literal.data() + literal.size() && v <= max;
}

bool SignedIn(const std::string& literal, int64_t min, int64_t max) {
  std::string_view s = literal;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (!Digits(s)) return false;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  return ec == std::errc() && p == literal.data() + literal.size() && v >= min && v <= max;
}

}  // namespace

Result<Value> Parse(std::string_view text, size_t max_size) {
  if (max_size == 0 || text.size() > max_size) return Error(ErrCapacity);
  if (text.empty() || !json::ValidUTF8(text)) return Error(ErrValue);
  Value v;
  Parser parser(text);
  Status s = parser.Top(&v);
  if (!s.ok()) return std::move(s).error();
  return v;
}

Shape Shape::List(Shape element) {
  Shape s(Kind::kList);
  s.element_ = std::make_shared<const Shape>(std::move(element));
  return s;
}

Shape Shape::Fixed(size_t n, Shape element) {
  Shape s(Kind::kFixed);
  s.length_ = n;
  s.element_ = std::make_shared<const Shape>(std::move(element));
  return s;
}

Shape Shape::Record(std::vector<Field> fields) {
  Shape s(Kind::kRecord);
  s.fields_ = std::make_shared<const std::vector<Field>>(std::move(fields));
  return s;
}

Status Check(const Value& value, const Shape& shape) {
  using K = Value::Kind;
  if (value.kind == K::kNull) {
    // Null stands for an empty list; everywhere else it is refused.
    if (shape.kind_ == Shape::Kind::kList) return Status();
    return Error(ErrNull);
  }
  switch (shape.kind_) {
    case Shape::Kind::kBool:
      return value.kind == K::kBool ? Status() : Status(ErrValue);
    case Shape::Kind::kString:
      return value.kind == K::kString ? Status() : Status(ErrValue);
    case Shape::Kind::kUint32:
      return value.kind == K::kNumber && UnsignedIn(value.text, UINT32_MAX) ? Status()
                                                                            : Status(ErrValue);
    case Shape::Kind::kUint64:
      return value.kind == K::kNumber && UnsignedIn(value.text, UINT64_MAX) ? Status()
                                                                            : Status(ErrValue);
    case Shape::Kind::kInt32:
      return value.kind == K::kNumber && SignedIn(value.text, INT32_MIN, INT32_MAX)
                 ? Status()
                 : Status(ErrValue);
    case Shape::Kind::kList:
    case Shape::Kind::kFixed:
      if (value.kind != K::kArray) return Error(ErrValue);
      if (shape.kind_ == Shape::Kind::kFixed && value.items.size() != shape.length_) {
        return Error(ErrArrayLength);
      }
      for (const Value& item : value.items) {
        QUORVEL_RETURN_IF_ERROR(Check(item, *shape.element_));
      }
      return Status();
    case Shape::Kind::kRecord: {
      if (value.kind != K::kObject) return Error(ErrObject);
      for (const auto& field : *shape.fields_) {
        if (value.Find(field.key) == nullptr) return Error(ErrMissing);
      }
      for (const auto& [key, member] : value.members) {
        const Shape* want = nullptr;
        for (const auto& field : *shape.fields_) {
          if (field.key == key) want = &field.shape;
        }
        if (want == nullptr) return Error(ErrUnknown);
        QUORVEL_RETURN_IF_ERROR(Check(member, *want));
      }
      return Status();
    }
  }
  return Error(ErrValue);
}

Result<Value> Decode(std::string_view text, const Shape& shape, size_t max_size) {
  QUORVEL_ASSIGN_OR_RETURN(Value v, Parse(text, max_size));
  QUORVEL_RETURN_IF_ERROR(Check(v, shape));
  return v;
}

uint64_t AsUint(const Value& value) {
  uint64_t v = 0;
  std::from_chars(value.text.data(), value.text.data() + value.text.size(), v);
  return v;
}

int64_t AsInt(const Value& value) {
  int64_t v = 0;
  std::from_chars(value.text.data(), value.text.data() + value.text.size(), v);
  return v;
}

}  // namespace quorvel::closedjson
