#include "runner/domain/provider_json.h"

#include "base/json_reader.h"
#include "runner/domain/canonical.h"
#include "runner/domain/internal/json.h"
#include "runner/domain/structured.h"

namespace quorvel::domain {
namespace {

using base::json::Token;

base::Status CheckInput(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kProviderMaxBytes || !ValidUTF8(bytes) ||
      !validJSONSurrogates(bytes)) {
    return ErrInvalid;
  }
  return base::Status::Ok();
}

base::Result<ProviderValue> parseNativeProviderValue(base::json::Reader& reader, Token t,
                                                     int64_t* nodes) {
  if (++*nodes > kProviderMaxNodes) return ErrInvalid;
  switch (t) {
    case Token::kNull:
      return ProviderValue();
    case Token::kTrue:
      return ProviderValue::Bool(true);
    case Token::kFalse:
      return ProviderValue::Bool(false);
    case Token::kString:
      return ProviderValue::Text(base::json::Unescape(reader.text()));
    case Token::kNumber:
      QUORVEL_RETURN_IF_ERROR(internal::ReadNumber(reader.text()).status());
      return ProviderValue::Number(std::string(reader.text()));
    case Token::kBeginArray: {
      ProviderList list;
      for (;;) {
        Token e = reader.Next();
        if (e == Token::kEndArray) break;
        if (e == Token::kError || e == Token::kEnd) return ErrInvalid;
        base::Result<ProviderValue> v = parseNativeProviderValue(reader, e, nodes);
        if (!v.ok()) return std::move(v).error();
        list.push_back(std::move(v).value());
      }
      return ProviderValue::List(std::move(list));
    }
    case Token::kBeginObject: {
      ProviderMap map;
      for (;;) {
        Token k = reader.Next();
        if (k == Token::kEndObject) break;
        if (k != Token::kKey) return ErrInvalid;
        std::string key = base::json::Unescape(reader.text());
        Token vt = reader.Next();
        if (vt == Token::kError || vt == Token::kEnd) return ErrInvalid;
        QUORVEL_ASSIGN_OR_RETURN(ProviderValue v, parseNativeProviderValue(reader, vt, nodes));
        map[std::move(key)] = std::move(v);
      }
      return ProviderValue::Map(std::move(map));
    }
    default:
      return ErrInvalid;
  }
}

base::Result<Value> mapNativeProviderValue(const ProviderValue& value, int level, int64_t* nodes) {
  if (++*nodes > kProviderMaxNodes) return ErrInvalid;
  const auto& v = value.variant();
  switch (v.index()) {
    case 0:
      return Value::Null();
    case 1:
      return Value::Bool(std::get<bool>(v));
    case 2:
      return Value::View(std::get<std::string>(v));
    case 3: {
      QUORVEL_ASSIGN_OR_RETURN(internal::Number n,
                               internal::ReadNumber(std::get<ProviderValue::NumberText>(v).text));
      if (n.index() == 0) return Value::I64(std::get<int64_t>(n));
      if (n.index() == 1) return Value::U64(std::get<uint64_t>(n));
      return Value::Float(std::get<double>(n));
    }
    case 4:
      return Value::I64(std::get<int64_t>(v));
    case 5:
      return Value::U64(std::get<uint64_t>(v));
    case 6:
      return Value::U32(std::get<uint32_t>(v));
    case 7:
      return Value::Float(std::get<double>(v));
    case 8: {
      const auto& list = std::get<ProviderList>(v);
      if (level >= kProviderMaxDepth || list.size() > static_cast<size_t>(kProviderMaxNodes)) {
        return ErrInvalid;
      }
      Array out;
      out.reserve(list.size());
      for (const auto& e : list) {
        QUORVEL_ASSIGN_OR_RETURN(Value m, mapNativeProviderValue(e, level + 1, nodes));
        out.push_back(std::move(m));
      }
      return Value::Arr(std::move(out));
    }
    case 9: {
      const auto& map = std::get<ProviderMap>(v);
      if (level >= kProviderMaxDepth || map.size() > static_cast<size_t>(kProviderMaxNodes)) {
        return ErrInvalid;
      }
      Object out;
      out.members.reserve(map.size());
      for (const auto& [key, e] : map) {  // std::map keeps byte order
        QUORVEL_ASSIGN_OR_RETURN(Value m, mapNativeProviderValue(e, level + 1, nodes));
        out.Add(key, std::move(m));
      }
      return Value::Obj(std::move(out));
    }
  }
  return ErrInvalid;
}

}  // namespace

base::Result<ProviderValue> ParseNativeProviderJSON(std::string_view bytes) {
  QUORVEL_RETURN_IF_ERROR(CheckInput(bytes));
  base::json::Reader reader(bytes, kProviderMaxDepth);
  Token first = reader.Next();
  if (first == Token::kError) return ErrInvalid;
  int64_t nodes = 0;
  base::Result<ProviderValue> v = parseNativeProviderValue(reader, first, &nodes);
  if (v.ok() && reader.Next() != Token::kEnd) return ErrInvalid;
  return v;
}

base::Result<std::string> EncodeNativeProviderValue(const ProviderValue& value) {
  int64_t nodes = 0;
  QUORVEL_ASSIGN_OR_RETURN(Value v, mapNativeProviderValue(value, 0, &nodes));
  return WriteValue(v);
}

base::Result<std::string> CanonicalNativeProviderJSON(std::string_view bytes) {
  QUORVEL_ASSIGN_OR_RETURN(ProviderValue v, ParseNativeProviderJSON(bytes));
  return EncodeNativeProviderValue(v);
}

namespace internal {

base::Status validateNativeProviderJSON(std::string_view bytes) {
  QUORVEL_RETURN_IF_ERROR(CheckInput(bytes));
  base::json::Reader reader(bytes, kProviderMaxDepth);
  int64_t nodes = 0;
  for (;;) {
    Token t = reader.Next();
    switch (t) {
      case Token::kError:
        return ErrInvalid;
      case Token::kEnd:
        return base::Status::Ok();
      case Token::kEndArray:
      case Token::kEndObject:
      case Token::kKey:
        continue;
      case Token::kNumber:
        QUORVEL_RETURN_IF_ERROR(ReadNumber(reader.text()).status());
        [[fallthrough]];
      default:
        if (++nodes > kProviderMaxNodes) return ErrInvalid;
    }
  }
}

base::Status validateSourceRequestJSON(std::string_view raw, bool sorted_keys) {
  if (raw.empty() || raw.size() > 8388608 || !ValidUTF8(raw) || !validJSONSurrogates(raw)) {
    return ErrInvalid;
  }
  base::json::Reader reader(raw, 127);
  size_t cursor = 0;
  // Per open container: whether it is an object, whether a member was read, the last key.
  struct Open {
    bool object;
    bool any = false;      // an element or member was read
    bool has_key = false;  // last_key holds the previous key of this object
    std::string last_key;
  };
  std::vector<Open> open;
  std::string expected;
  auto token_start = [&](Token t) -> size_t {
    switch (t) {
      case Token::kString:
      case Token::kKey:
        return static_cast<size_t>(reader.text().data() - raw.data()) - 1;
      case Token::kNumber:
        return static_cast<size_t>(reader.text().data() - raw.data());
      case Token::kTrue:
      case Token::kNull:
        return reader.offset() - 4;
      case Token::kFalse:
        return reader.offset() - 5;
      default:
        return reader.offset() - 1;
    }
  };
  auto expect_at = [&](size_t start, std::string_view text) {
    if (start != cursor || raw.substr(cursor, text.size()) != text) return false;
    cursor += text.size();
    return true;
  };
  auto separator = [&]() {
    // Before each element or member after the first of its container.
    if (open.empty()) return true;
    if (open.back().any) {
      if (cursor >= raw.size() || raw[cursor] != ',') return false;
      ++cursor;
    }
    open.back().any = true;
    return true;
  };
  for (;;) {
    Token t = reader.Next();
    if (t == Token::kError) return ErrInvalid;
    if (t == Token::kEnd) break;
    size_t start = token_start(t);
    switch (t) {
      case Token::kEndArray:
      case Token::kEndObject:
        if (open.empty() || open.back().object != (t == Token::kEndObject)) return ErrInvalid;
        open.pop_back();
        if (!expect_at(start, t == Token::kEndArray ? "]" : "}")) return ErrInvalid;
        continue;
      case Token::kKey: {
        if (!separator()) return ErrInvalid;
        std::string key = base::json::Unescape(reader.text());
        expected.clear();
        if (!appendString(&expected, key).ok() || !expect_at(start, expected)) return ErrInvalid;
        if (cursor >= raw.size() || raw[cursor] != ':') return ErrInvalid;
        ++cursor;
        Open& o = open.back();
        if (sorted_keys && o.has_key && !(o.last_key < key)) return ErrInvalid;
        o.has_key = true;
        o.last_key = std::move(key);
        continue;
      }
      default:
        break;
    }
    // A value: an element of an array, the value of a member, or the top value.
    if (!open.empty() && !open.back().object && !separator()) return ErrInvalid;
    expected.clear();
    switch (t) {
      case Token::kNull:
        expected = "null";
        break;
      case Token::kTrue:
        expected = "true";
        break;
      case Token::kFalse:
        expected = "false";
        break;
      case Token::kString:
        if (!appendString(&expected, base::json::Unescape(reader.text())).ok()) return ErrInvalid;
        break;
      case Token::kNumber: {
        QUORVEL_ASSIGN_OR_RETURN(Number n, ReadNumber(reader.text()));
        expected = NumberText(n);
        break;
      }
      case Token::kBeginArray:
      case Token::kBeginObject:
        expected = t == Token::kBeginArray ? "[" : "{";
        open.push_back(Open{t == Token::kBeginObject, false, false, {}});
        break;
      default:
        return ErrInvalid;
    }
    if (!expect_at(start, expected)) return ErrInvalid;
  }
  if (cursor != raw.size()) return ErrInvalid;
  return base::Status::Ok();
}

}  // namespace internal
}  // namespace quorvel::domain
