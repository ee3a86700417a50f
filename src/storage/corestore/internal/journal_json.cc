#include "storage/corestore/internal/journal_json.h"

#include <charconv>
#include <limits>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `text` with every byte that does not belong to a valid UTF-8 sequence replaced by U+FFFD.
std::string ValidText(std::string_view text) {
  if (base::json::ValidUTF8(text)) return std::string(text);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    base::NextCodePoint(text, &pos);
    std::string_view piece = text.substr(start, pos - start);
    if (base::json::ValidUTF8(piece)) {
      out.append(piece);
    } else {
      for (size_t i = 0; i < piece.size(); ++i) out.append(kReplacement);
    }
  }
  return out;
}

}  // namespace

JournalWriter& JournalWriter::Begin() {
  w_.BeginObject();
  return *this;
}
JournalWriter& JournalWriter::End() {
  w_.EndObject();
  return *this;
}
JournalWriter& JournalWriter::BeginArray() {
  w_.BeginArray();
  return *this;
}
JournalWriter& JournalWriter::EndArray() {
  w_.EndArray();
  return *this;
}
JournalWriter& JournalWriter::Key(std::string_view key) {
  w_.Key(key);
  return *this;
}
JournalWriter& JournalWriter::Text(std::string_view text) {
  w_.String(ValidText(text));
  return *this;
}
JournalWriter& JournalWriter::I64(int64_t v) {
  w_.Int(v);
  return *this;
}
JournalWriter& JournalWriter::U64(uint64_t v) {
  w_.Uint(v);
  return *this;
}
JournalWriter& JournalWriter::Bool(bool v) {
  w_.Bool(v);
  return *this;
}
JournalWriter& JournalWriter::Null() {
  w_.Null();
  return *this;
}
JournalWriter& JournalWriter::Time(base::Time t) {
  if (!validStoreTime(t)) {
    failed_ = true;
    w_.Null();
    return *this;
  }
  w_.String(base::FormatRFC3339(t));
  return *this;
}
JournalWriter& JournalWriter::Bytes(std::string_view bytes) {
  if (bytes.empty()) {
    w_.Null();
  } else {
    w_.String(base::Base64Encode(bytes));
  }
  return *this;
}
JournalWriter& JournalWriter::OptionalText(const std::optional<std::string>& text) {
  return text ? Text(*text) : Null();
}

base::Result<std::string> JournalWriter::Finish() {
  if (failed_) return ErrRunJournal;
  std::string out;
  out.reserve(w_.str().size());
  base::json::AppendHTMLSafe(&out, w_.str());
  return out;
}

JournalFields::JournalFields(const base::json::Value* value) : value_(value) {
  if (value_ == nullptr || !value_->is_object()) {
    failed_ = true;
    return;
  }
  std::set<std::string_view> seen;
  for (const auto& member : value_->members) {
    if (!seen.insert(member.first).second) failed_ = true;
  }
}

const base::json::Value* JournalFields::Find(std::string_view name) {
  used_.insert(std::string(name));
  if (failed_) return nullptr;
  const base::json::Value* v = value_->Find(name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

bool JournalFields::Present(std::string_view name) const {
  if (value_ == nullptr || !value_->is_object()) return false;
  const base::json::Value* v = value_->Find(name);
  return v != nullptr && !v->is_null();
}

std::string JournalFields::Text(std::string_view name) {
  const base::json::Value* v = Find(name);
  if (v == nullptr) return {};
  if (!v->is_string()) failed_ = true;
  return v->text;
}

std::optional<std::string> JournalFields::OptionalText(std::string_view name) {
  const base::json::Value* v = Find(name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) failed_ = true;
  return v->text;
}

uint64_t JournalFields::U64(std::string_view name) {
  const base::json::Value* v = Find(name);
  if (v == nullptr) return 0;
  std::optional<uint64_t> n;
  if (v->kind == base::json::Value::Kind::kNumber) n = journalUnsigned(v->text);
  if (!n) failed_ = true;
  return n.value_or(0);
}

uint32_t JournalFields::U32(std::string_view name) {
  uint64_t n = U64(name);
  if (n > std::numeric_limits<uint32_t>::max()) {
    failed_ = true;
    return 0;
  }
  return static_cast<uint32_t>(n);
}

int64_t JournalFields::I64(std::string_view name) {
  const base::json::Value* v = Find(name);
  if (v == nullptr) return 0;
  std::optional<int64_t> n;
  if (v->kind == base::json::Value::Kind::kNumber) n = journalSigned(v->text);
  if (!n) failed_ = true;
  return n.value_or(0);
}

std::optional<int64_t> JournalFields::OptionalI64(std::string_view name) {
  if (Find(name) == nullptr) return std::nullopt;
  return I64(name);
}

bool JournalFields::Bool(std::string_view name) {
  const base::json::Value* v = Find(name);
  if (v == nullptr) return false;
  if (v->kind != base::json::Value::Kind::kBool) failed_ = true;
  return v->boolean;
}

std::string JournalFields::Bytes(std::string_view name) {
  const base::json::Value* v = Find(name);
  if (v == nullptr) return {};
  std::optional<std::string> bytes;
  if (v->is_string()) bytes = base::Base64Decode(v->text);
  if (!bytes) failed_ = true;
  return bytes.value_or(std::string());
}

base::Time JournalFields::Time(std::string_view name) {
  const base::json::Value* v = Find(name);
  if (v == nullptr) {
    failed_ = true;  // a time is always written
    return {};
  }
  std::optional<base::Time> t;
  if (v->is_string()) t = parseStoredTime(v->text);
  if (!t) failed_ = true;
  return t.value_or(base::Time{});
}

const base::json::Value* JournalFields::Object(std::string_view name) {
  const base::json::Value* v = Find(name);
  if (v != nullptr && !v->is_object()) failed_ = true;
  return v;
}

const base::json::Value* JournalFields::Array(std::string_view name) {
  const base::json::Value* v = Find(name);
  if (v != nullptr && !v->is_array()) failed_ = true;
  return v;
}

base::Status JournalFields::Finish() {
  if (failed_) return ErrRunJournal;
  for (const auto& member : value_->members) {
    if (used_.find(member.first) == used_.end()) return ErrRunJournal;
  }
  return base::Status();
}

base::Result<base::json::Value> journalValue(std::string_view text) {
  base::Result<base::json::Value> value = base::json::Parse(text);
  if (!value.ok()) return ErrRunJournal;
  return value;
}

std::optional<uint64_t> journalUnsigned(std::string_view literal) {
  if (literal.empty() || literal.size() > 20) return std::nullopt;
  for (char c : literal) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (literal.size() > 1 && literal[0] == '0') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return n;
}

std::optional<int64_t> journalSigned(std::string_view literal) {
  std::string_view digits = literal;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (!journalUnsigned(digits)) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), n);
  if (ec != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return n;
}

}  // namespace quorvel::corestore
