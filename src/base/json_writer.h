// A small compact JSON writer for records, log lines and protocol frames. Strings are
// written by one rule everywhere: the short escapes \b \t \n \f \r \" \\, "\u00xx" for the
// other control characters, every other character as its UTF-8 bytes (so "/", "<", ">",
// "&", U+2028 and U+2029 stay raw). Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::base::json {

// Appends `text` quoted by the rule above. `text` must be valid UTF-8 (not checked).
void AppendQuoted(std::string* out, std::string_view text);
std::string Quote(std::string_view text);
// Appends the JSON text `json` with "<", ">", "&", U+2028 and U+2029 written as escapes, the
// form of encoders that keep JSON safe inside HTML and script text. Outside strings JSON
// holds none of them, so the result is the same value.
void AppendHTMLSafe(std::string* out, std::string_view json);

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next member; then exactly one value.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  // The shortest text that reads back exactly; NaN and infinities are written as null.
  Writer& Double(double value);
  // An already written JSON value, inserted unchanged.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool after_key_ = false;
};

}  // namespace quorvel::base::json
