// The run journal's JSON: the one writer of records, receipts, dispositions and digest
// objects (members in the order the caller writes them, compact; texts escaped as JSON with
// "<", ">", "&", U+2028 and U+2029 as "\u" escapes and invalid UTF-8 replaced by U+FFFD;
// times in RFC 3339 UTC with "Z" and the fraction's trailing zeros dropped; byte strings in
// padded standard base64), and the reader of such objects. A reader is lenient about what
// the writer never produces only because every decoder writes the value again and compares
// the bytes with what it read. Only .cc files of this package include this header.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace quorvel::corestore {

class JournalWriter {
 public:
  JournalWriter& Begin();
  JournalWriter& End();
  JournalWriter& BeginArray();
  JournalWriter& EndArray();
  JournalWriter& Key(std::string_view key);
  JournalWriter& Text(std::string_view text);
  JournalWriter& I64(int64_t v);
  JournalWriter& U64(uint64_t v);
  JournalWriter& Bool(bool v);
  JournalWriter& Null();
  // A time outside the years 0 to 9999 makes `Finish` fail.
  JournalWriter& Time(base::Time t);
  // Null for empty bytes, as for an absent byte string.
  JournalWriter& Bytes(std::string_view bytes);
  // Null for none.
  JournalWriter& OptionalText(const std::optional<std::string>& text);
  // The text, or `ErrRunJournal` when a value could not be written.
  base::Result<std::string> Finish();

 private:
  base::json::Writer w_;
  bool failed_ = false;
};

// The members of one decoded journal object. Each read names a member and gives its value
// (the zero value when the member is absent or null); a value of the wrong type, a member
// read by none of the calls before `Finish`, or a member given twice makes `Finish` fail.
class JournalFields {
 public:
  // `value` must outlive the reader; anything but an object fails at `Finish`.
  explicit JournalFields(const base::json::Value* value);
  std::string Text(std::string_view name);
  std::optional<std::string> OptionalText(std::string_view name);
  uint64_t U64(std::string_view name);
  uint32_t U32(std::string_view name);
  int64_t I64(std::string_view name);
  std::optional<int64_t> OptionalI64(std::string_view name);
  bool Bool(std::string_view name);
  std::string Bytes(std::string_view name);
  base::Time Time(std::string_view name);
  // Null when absent or JSON null; an object or array otherwise (else a failure).
  const base::json::Value* Object(std::string_view name);
  const base::json::Value* Array(std::string_view name);
  // Whether the member is present and not null.
  bool Present(std::string_view name) const;
  // Ok, or `ErrRunJournal`.
  base::Status Finish();

 private:
  const base::json::Value* Find(std::string_view name);
  const base::json::Value* value_;
  std::set<std::string, std::less<>> used_;
  bool failed_ = false;
};

// Parses a journal text: `ErrRunJournal` for anything but one JSON value.
base::Result<base::json::Value> journalValue(std::string_view text);
// Unsigned and signed decimal integer literals (no sign, fraction or exponent on the
// unsigned ones); nullopt otherwise or out of range.
std::optional<uint64_t> journalUnsigned(std::string_view literal);
std::optional<int64_t> journalSigned(std::string_view literal);

}  // namespace quorvel::corestore
