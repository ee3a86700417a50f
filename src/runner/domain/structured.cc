#include "runner/domain/structured.h"

#include <algorithm>
#include <cmath>

#include "runner/domain/internal/json.h"

namespace quorvel::domain {

base::Result<Value> structuredWithLimits(const v1::StructuredValue* value, int depth,
                                         int64_t* counter, bool doubles_allowed, int max_depth,
                                         int64_t max_nodes) {
  ++*counter;
  if (value == nullptr || depth > max_depth || *counter > max_nodes) return ErrInvalid;
  switch (value->value_case()) {
    case v1::StructuredValue::kNullValue:
      if (!value->null_value()) return ErrInvalid;
      return Value::Null();
    case v1::StructuredValue::kBoolean:
      return Value::Bool(value->boolean());
    case v1::StructuredValue::kText:
      return Value::View(value->text());
    case v1::StructuredValue::kSignedInteger:
      return Value::I64(value->signed_integer());
    case v1::StructuredValue::kUnsignedInteger:
      return Value::U64(value->unsigned_integer());
    case v1::StructuredValue::kDoubleValue:
      if (!doubles_allowed || !std::isfinite(value->double_value())) return ErrInvalid;
      return Value::Float(value->double_value());
    case v1::StructuredValue::kArray: {
      const auto& values = value->array().values();
      if (values.size() > max_nodes) return ErrInvalid;
      Array out;
      out.reserve(static_cast<size_t>(values.size()));
      for (const auto& e : values) {
        QUORVEL_ASSIGN_OR_RETURN(Value v, structuredWithLimits(&e, depth + 1, counter,
                                                               doubles_allowed, max_depth,
                                                               max_nodes));
        out.push_back(std::move(v));
      }
      return Value::Arr(std::move(out));
    }
    case v1::StructuredValue::kObject: {
      const auto& entries = value->object().entries();
      if (entries.size() > max_nodes) return ErrInvalid;
      Object out;
      out.members.reserve(static_cast<size_t>(entries.size()));
      for (const auto& entry : entries) {
        const v1::StructuredValue* child = entry.has_value() ? &entry.value() : nullptr;
        QUORVEL_ASSIGN_OR_RETURN(Value v, structuredWithLimits(child, depth + 1, counter,
                                                               doubles_allowed, max_depth,
                                                               max_nodes));
        out.members.push_back(Member{entry.key(), std::move(v)});
      }
      std::sort(out.members.begin(), out.members.end(),
                [](const Member& a, const Member& b) { return a.key < b.key; });
      for (size_t i = 1; i < out.members.size(); ++i) {
        if (out.members[i].key == out.members[i - 1].key) return ErrInvalid;
      }
      return Value::Obj(std::move(out));
    }
    case v1::StructuredValue::VALUE_NOT_SET:
      break;
  }
  return ErrInvalid;
}

base::Result<std::string> StructuredJSON(const v1::StructuredValue* value) {
  int64_t counter = 0;
  QUORVEL_ASSIGN_OR_RETURN(Value v, structuredWithLimits(value, 0, &counter, true,
                                                         kStructuredMaxDepth,
                                                         kStructuredMaxNodes));
  auto out = WriteValue(v);
  if (!out.ok() || out->size() > kStructuredMaxBytes) return ErrInvalid;
  return out;
}

std::optional<uint16_t> hexQuad(std::string_view bytes, size_t pos) {
  if (pos + 4 > bytes.size()) return std::nullopt;
  uint16_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = bytes[pos + i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = static_cast<uint16_t>(v << 4 | d);
  }
  return v;
}

bool validJSONSurrogates(std::string_view bytes) {
  bool in_string = false;
  size_t i = 0;
  while (i < bytes.size()) {
    char c = bytes[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= bytes.size()) return false;
    if (bytes[i + 1] != 'u') {
      i += 2;
      continue;
    }
    auto q = hexQuad(bytes, i + 2);
    if (!q) return false;
    if (*q >= 0xDC00 && *q <= 0xDFFF) return false;
    if (*q >= 0xD800 && *q <= 0xDBFF) {
      if (i + 7 >= bytes.size() || bytes[i + 6] != '\\' || bytes[i + 7] != 'u') return false;
      auto lo = hexQuad(bytes, i + 8);
      if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return false;
      i += 12;
      continue;
    }
    i += 6;
  }
  return !in_string;
}

base::Result<v1::StructuredValue> parseStructuredValueLimits(base::json::Reader& reader,
                                                             base::json::Token first, int depth,
                                                             int64_t* counter, int max_depth,
                                                             int64_t max_nodes) {
  using base::json::Token;
  ++*counter;
  if (depth > max_depth || *counter > max_nodes) return ErrInvalid;
  v1::StructuredValue out;
  switch (first) {
    case Token::kNull:
      out.set_null_value(true);
      return out;
    case Token::kTrue:
      out.set_boolean(true);
      return out;
    case Token::kFalse:
      out.set_boolean(false);
      return out;
    case Token::kString:
      out.set_text(base::json::Unescape(reader.text()));
      return out;
    case Token::kNumber: {
      QUORVEL_ASSIGN_OR_RETURN(internal::Number n, internal::ReadNumber(reader.text()));
      if (n.index() == 0) {
        out.set_signed_integer(std::get<int64_t>(n));
      } else if (n.index() == 1) {
        out.set_unsigned_integer(std::get<uint64_t>(n));
      } else {
        out.set_double_value(std::get<double>(n));
      }
      return out;
    }
    case Token::kBeginArray: {
      auto* array = out.mutable_array();
      for (;;) {
        Token t = reader.Next();
        if (t == Token::kEndArray) break;
        if (t == Token::kError || t == Token::kEnd) return ErrInvalid;
        QUORVEL_ASSIGN_OR_RETURN(v1::StructuredValue e,
                                 parseStructuredValueLimits(reader, t, depth + 1, counter,
                                                            max_depth, max_nodes));
        *array->add_values() = std::move(e);
      }
      return out;
    }
    case Token::kBeginObject: {
      auto* object = out.mutable_object();
      for (;;) {
        Token t = reader.Next();
        if (t == Token::kEndObject) break;
        if (t != Token::kKey) return ErrInvalid;
        std::string key = base::json::Unescape(reader.text());
        Token vt = reader.Next();
        if (vt == Token::kError || vt == Token::kEnd) return ErrInvalid;
        QUORVEL_ASSIGN_OR_RETURN(v1::StructuredValue v,
                                 parseStructuredValueLimits(reader, vt, depth + 1, counter,
                                                            max_depth, max_nodes));
        auto* entry = object->add_entries();
        entry->set_key(std::move(key));
        *entry->mutable_value() = std::move(v);
      }
      auto* entries = object->mutable_entries();
      std::sort(entries->begin(), entries->end(),
                [](const v1::StructuredEntry& a, const v1::StructuredEntry& b) {
                  return a.key() < b.key();
                });
      for (int i = 1; i < entries->size(); ++i) {
        if (entries->Get(i).key() == entries->Get(i - 1).key()) return ErrInvalid;
      }
      return out;
    }
    default:
      return ErrInvalid;
  }
}

namespace internal {

// Shared by the general and the full-profile parsers.
base::Result<v1::StructuredValue> ParseStructured(std::string_view bytes, size_t max_bytes,
                                                  int max_depth, int64_t max_nodes) {
  if (bytes.empty() || bytes.size() > max_bytes || !ValidUTF8(bytes) ||
      !validJSONSurrogates(bytes)) {
    return ErrInvalid;
  }
  // The reader counts open containers; a container at level max_depth is the
  // (max_depth + 1)th one open.
  base::json::Reader reader(bytes, max_depth + 1);
  base::json::Token first = reader.Next();
  if (first == base::json::Token::kError) return ErrInvalid;
  int64_t counter = 0;
  QUORVEL_ASSIGN_OR_RETURN(v1::StructuredValue value,
                           parseStructuredValueLimits(reader, first, 0, &counter, max_depth,
                                                      max_nodes));
  if (reader.Next() != base::json::Token::kEnd) return ErrInvalid;
  return value;
}

}  // namespace internal

base::Result<v1::StructuredValue> ParseStructuredJSON(std::string_view bytes) {
  QUORVEL_ASSIGN_OR_RETURN(v1::StructuredValue value,
                           internal::ParseStructured(bytes, kStructuredMaxBytes,
                                                     kStructuredMaxDepth, kStructuredMaxNodes));
  QUORVEL_RETURN_IF_ERROR(StructuredJSON(&value).status());
  return value;
}

}  // namespace quorvel::domain
