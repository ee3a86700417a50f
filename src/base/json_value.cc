#include "base/json_value.h"

#include <algorithm>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace quorvel::base::json {

const Sentinel ErrJSONValue("invalid JSON value");

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  return v;
}
Value Value::Number(std::string literal) {
  Value v;
  v.kind = Kind::kNumber;
  v.text = std::move(literal);
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::kString;
  v.text = std::move(s);
  return v;
}
Value Value::Array(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kArray;
  v.items = std::move(items);
  return v;
}
Value Value::Object(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.kind = Kind::kObject;
  v.members = std::move(members);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  if (kind != Kind::kObject) return nullptr;
  for (const auto& [k, v] : members) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

// Builds the value whose first token is `t`; the reader has accepted every token so far.
bool Build(Reader& r, Token t, Value* out) {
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
      *out = Value::String(Unescape(r.text()));
      return true;
    case Token::kBeginArray: {
      *out = Value::Array();
      for (;;) {
        Token n = r.Next();
        if (n == Token::kEndArray) return true;
        Value item;
        if (!Build(r, n, &item)) return false;
        out->items.push_back(std::move(item));
      }
    }
    case Token::kBeginObject: {
      *out = Value::Object();
      for (;;) {
        Token n = r.Next();
        if (n == Token::kEndObject) return true;
        if (n != Token::kKey) return false;
        std::string key = Unescape(r.text());
        Value member;
        if (!Build(r, r.Next(), &member)) return false;
        out->members.emplace_back(std::move(key), std::move(member));
      }
    }
    default:
      return false;
  }
}

void AppendString(std::string* out, std::string_view s, bool escape_html) {
  if (!escape_html) {
    AppendQuoted(out, s);
    return;
  }
  std::string quoted;
  AppendQuoted(&quoted, s);
  AppendHTMLSafe(out, quoted);
}

void EncodeTo(std::string* out, const Value& v, const EncodeOptions& o) {
  switch (v.kind) {
    case Value::Kind::kNull:
      out->append("null");
      return;
    case Value::Kind::kBool:
      out->append(v.boolean ? "true" : "false");
      return;
    case Value::Kind::kNumber:
      out->append(v.text);
      return;
    case Value::Kind::kString:
      AppendString(out, v.text, o.escape_html);
      return;
    case Value::Kind::kArray: {
      out->push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out->push_back(',');
        EncodeTo(out, v.items[i], o);
      }
      out->push_back(']');
      return;
    }
    case Value::Kind::kObject: {
      std::vector<const std::pair<std::string, Value>*> members;
      for (const auto& m : v.members) members.push_back(&m);
      if (o.sort_keys) {
        std::stable_sort(members.begin(), members.end(),
                         [](auto* a, auto* b) { return a->first < b->first; });
      }
      out->push_back('{');
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out->push_back(',');
        AppendString(out, members[i]->first, o.escape_html);
        out->push_back(':');
        EncodeTo(out, members[i]->second, o);
      }
      out->push_back('}');
      return;
    }
  }
}

}  // namespace

Result<Value> Parse(std::string_view text, int max_depth) {
  Reader r(text, max_depth);
  Value v;
  if (!Build(r, r.Next(), &v)) return ErrJSONValue;
  if (r.Next() != Token::kEnd) return ErrJSONValue;
  return v;
}

Result<Value> ParseFirst(std::string_view text, int max_depth) {
  Reader r(text, max_depth);
  Token first = r.Next();
  std::string_view raw;
  if (first == Token::kError || first == Token::kEnd || !r.SkipValue(first, &raw)) {
    return ErrJSONValue;
  }
  return Parse(raw, max_depth);
}

std::string Encode(const Value& v, EncodeOptions options) {
  std::string out;
  EncodeTo(&out, v, options);
  return out;
}

}  // namespace quorvel::base::json
