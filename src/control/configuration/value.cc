#include "control/configuration/value.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "control/configuration/errors.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::configuration {

Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

Value Value::Null() { return Value(); }

Value Value::NewList() {
  Value v;
  v.kind_ = Kind::kList;
  return v;
}

Value Value::NewMap() {
  Value v;
  v.kind_ = Kind::kMap;
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::String(std::string text) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(text);
  return v;
}

Value Value::NewList(List items) {
  Value v;
  v.kind_ = Kind::kList;
  v.list_ = std::move(items);
  return v;
}

namespace {

Value::Map::const_iterator LowerBound(const Value::Map& m, std::string_view key) {
  return std::lower_bound(m.begin(), m.end(), key,
                          [](const Member& a, std::string_view k) { return a.key < k; });
}

}  // namespace

const Value* Value::Find(std::string_view key) const {
  auto it = LowerBound(map_, key);
  if (it == map_.end() || it->key != key) return nullptr;
  return &it->value;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

Value& Value::Set(std::string key, Value v) {
  if (map_.empty() || map_.back().key < key) {
    map_.push_back(Member{std::move(key), std::move(v)});
    return map_.back().value;
  }
  auto pos = map_.begin() + (LowerBound(map_, key) - map_.cbegin());
  if (pos != map_.end() && pos->key == key) {
    pos->value = std::move(v);
    return pos->value;
  }
  return map_.insert(pos, Member{std::move(key), std::move(v)})->value;
}

bool Value::Insert(std::string key, Value v) {
  if (map_.empty() || map_.back().key < key) {
    map_.push_back(Member{std::move(key), std::move(v)});
    return true;
  }
  auto pos = map_.begin() + (LowerBound(map_, key) - map_.cbegin());
  if (pos != map_.end() && pos->key == key) return false;
  map_.insert(pos, Member{std::move(key), std::move(v)});
  return true;
}

bool Value::Erase(std::string_view key) {
  auto pos = map_.begin() + (LowerBound(map_, key) - map_.cbegin());
  if (pos == map_.end() || pos->key != key) return false;
  map_.erase(pos);
  return true;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.bool_ == b.bool_;
    case Value::Kind::kNumber:
    case Value::Kind::kString:
      return a.text_ == b.text_;
    case Value::Kind::kList:
      return a.list_ == b.list_;
    case Value::Kind::kMap:
      if (a.map_.size() != b.map_.size()) return false;
      for (size_t i = 0; i < a.map_.size(); ++i) {
        if (a.map_[i].key != b.map_[i].key || a.map_[i].value != b.map_[i].value) return false;
      }
      return true;
  }
  return false;
}

namespace {

// Reads one value whose first token is `t`. False on a malformed text.
bool ReadValue(base::json::Reader& r, base::json::Token t, Value* out) {
  using base::json::Token;
  switch (t) {
    case Token::kNull:
      *out = Value::Null();
      return true;
    case Token::kTrue:
      *out = Value::Bool(true);
      return true;
    case Token::kFalse:
      *out = Value::Bool(false);
      return true;
    case Token::kNumber:
      *out = Value::Number(std::string(r.text()));
      return true;
    case Token::kString:
      *out = Value::String(r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text()));
      return true;
    case Token::kBeginArray: {
      Value list = Value::NewList();
      for (;;) {
        Token n = r.Next();
        if (n == Token::kEndArray) break;
        Value item;
        if (!ReadValue(r, n, &item)) return false;
        list.list().push_back(std::move(item));
      }
      *out = std::move(list);
      return true;
    }
    case Token::kBeginObject: {
      Value map = Value::NewMap();
      for (;;) {
        Token n = r.Next();
        if (n == Token::kEndObject) break;
        if (n != Token::kKey) return false;
        std::string key = r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
        Value item;
        if (!ReadValue(r, r.Next(), &item)) return false;
        map.Set(std::move(key), std::move(item));
      }
      *out = std::move(map);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

base::Result<Value> configurationRaw(std::string_view json) {
  // The reader's own nesting limit is far above anything a configuration may hold; the
  // stored JSON check of the callers bounds it to 127 first.
  base::json::Reader r(json, 10000);
  Value v;
  if (!ReadValue(r, r.Next(), &v)) return ErrConfigurationType;
  if (r.Next() != base::json::Token::kEnd) return ErrConfigurationType;
  return v;
}

base::Result<Value> DecodeFirstJSONValue(std::string_view json) {
  // The reader insists on a single value, so the first value is cut out first.
  base::json::Reader probe(json, 10000);
  base::json::Token first = probe.Next();
  std::string_view raw;
  if (first == base::json::Token::kError || first == base::json::Token::kEnd ||
      !probe.SkipValue(first, &raw)) {
    return base::Error::Message("invalid JSON value");
  }
  base::json::Reader r(raw, 10000);
  Value v;
  if (!ReadValue(r, r.Next(), &v)) return base::Error::Message("invalid JSON value");
  return v;
}

void AppendJSON(const Value& v, std::string* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out->append("null");
      return;
    case Value::Kind::kBool:
      out->append(v.boolean() ? "true" : "false");
      return;
    case Value::Kind::kNumber:
      out->append(v.text());
      return;
    case Value::Kind::kString:
      base::json::AppendQuoted(out, v.text());
      return;
    case Value::Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const Value& item : v.list()) {
        if (!first) out->push_back(',');
        first = false;
        AppendJSON(item, out);
      }
      out->push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out->push_back('{');
      bool first = true;
      for (const Member& m : v.map()) {
        if (!first) out->push_back(',');
        first = false;
        base::json::AppendQuoted(out, m.key);
        out->push_back(':');
        AppendJSON(m.value, out);
      }
      out->push_back('}');
      return;
    }
  }
}

namespace {

// True when `t` is a number in JSON's grammar.
bool JSONNumber(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  } else {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t d = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == d) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t d = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == d) return false;
  }
  return i == t.size();
}

bool CanonicalNumber(std::string_view lit, std::string* out) {
  if (!JSONNumber(lit)) return false;
  if (lit.find_first_of(".eE") == std::string_view::npos && lit != "-0") {
    size_t digits = lit.size() - (lit[0] == '-' ? 1 : 0);
    bool fits = digits <= 18;
    if (!fits) {
      const char* b = lit.data();
      const char* e = b + lit.size();
      if (lit[0] == '-') {
        int64_t v;
        auto r = std::from_chars(b, e, v);
        fits = r.ec == std::errc() && r.ptr == e;
      } else {
        uint64_t v;
        auto r = std::from_chars(b, e, v);
        fits = r.ec == std::errc() && r.ptr == e;
      }
    }
    if (fits) {
      out->append(lit);
      return true;
    }
  }
  std::string copy(lit);
  double d = std::strtod(copy.c_str(), nullptr);
  return corestore::AppendSourceFloat(d, out);
}

bool WriteCanonical(const Value& v, int depth, std::string* out) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out->append("null");
      return true;
    case Value::Kind::kBool:
      out->append(v.boolean() ? "true" : "false");
      return true;
    case Value::Kind::kNumber:
      return CanonicalNumber(v.text(), out);
    case Value::Kind::kString:
      return corestore::sourceString(v.text(), out);
    case Value::Kind::kList: {
      if (depth + 1 > 127) return false;
      out->push_back('[');
      bool first = true;
      for (const Value& item : v.list()) {
        if (!first) out->push_back(',');
        first = false;
        if (!WriteCanonical(item, depth + 1, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case Value::Kind::kMap: {
      if (depth + 1 > 127) return false;
      out->push_back('{');
      bool first = true;
      for (const Member& m : v.map()) {
        if (!first) out->push_back(',');
        first = false;
        if (!corestore::sourceString(m.key, out)) return false;
        out->push_back(':');
        if (!WriteCanonical(m.value, depth + 1, out)) return false;
      }
      out->push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> CanonicalValueJSON(const Value& v) {
  std::string out;
  if (!WriteCanonical(v, 0, &out) || out.size() > corestore::kStoredJSONMax) return std::nullopt;
  return out;
}

std::string marshalConfigurationValue(const Value& v) {
  std::string out;
  AppendJSON(v, &out);
  return out;
}

}  // namespace quorvel::configuration
