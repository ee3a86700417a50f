// The JSON forms the store writes and hashes.
//
// Every JSON text the store accepts is valid stored JSON (`sourceJSONValid`): valid UTF-8,
// exactly one value, surrogate escapes only in pairs, at most 127 open containers, every
// number a signed or unsigned 64-bit integer or a finite double. Three forms are written:
//   canonical       members sorted by the key's UTF-8 bytes (`CanonicalStoredJSON` and
//                   friends), for everything that several packages hash or compare;
//   ordered record  members in the order the record defines (`taskObject`);
//   struct          a typed record's fields in declared order (`sourceStructJSON`).
// None holds insignificant white space. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quorvel::corestore {

inline constexpr size_t kStoredJSONMax = 16 * 1024 * 1024;    // 16 MiB
inline constexpr size_t kDocumentMaxLimit = 32 * 1024 * 1024;  // 32 MiB

// ---- validity and the canonical form ----

// True when `text` is valid stored JSON. No size bound of its own.
bool sourceJSONValid(std::string_view text);

// The canonical text of `text`; nullopt when it is empty, over 16 MiB or not valid.
std::optional<std::string> CanonicalStoredJSON(std::string_view text);
// As `CanonicalStoredJSON` with the caller's input bound, which must lie in 1 byte to
// 32 MiB (otherwise nullopt at once).
std::optional<std::string> CanonicalJSONDocument(std::string_view text, size_t maximum);
// The canonical writer with an error: `errApprovalEncoding`.
base::Result<std::string> approvalValueDocument(std::string_view text, size_t maximum);
// Ok only when `text` is already canonical (and 1 byte to 16 MiB); else
// `errApprovalEncoding`.
base::Status canonicalProducerValue(std::string_view text);

// Appends `text` quoted by the string rule; false (nothing appended) when it is not valid
// UTF-8.
bool sourceString(std::string_view text, std::string* out);
// The float rule: "0.0", "-0.0", "2.5", "100.0", "1e+16", "1e-6" ...; nullopt for an
// infinity or NaN.
std::optional<std::string> sourceFloat(double v);
bool AppendSourceFloat(double v, std::string* out);

// ---- owned values ----

// An in-memory value built for canonical output. Maps must not repeat a key. A double or
// an unparsed number text is representable only so that writing it can be refused.
struct OwnedValue {
  struct NumberText {
    std::string literal;
  };
  using Map = std::vector<std::pair<std::string, OwnedValue>>;
  using List = std::vector<OwnedValue>;
  std::variant<std::monostate, bool, int64_t, uint64_t, std::string, Map, List, double,
               NumberText>
      v;

  OwnedValue() = default;
  OwnedValue(bool b) : v(b) {}                              // NOLINT
  OwnedValue(int64_t i) : v(i) {}                           // NOLINT
  OwnedValue(int i) : v(static_cast<int64_t>(i)) {}         // NOLINT
  OwnedValue(uint64_t u) : v(u) {}                          // NOLINT
  OwnedValue(std::string s) : v(std::move(s)) {}            // NOLINT
  OwnedValue(const char* s) : v(std::string(s)) {}          // NOLINT
  OwnedValue(Map m) : v(std::move(m)) {}                    // NOLINT
  OwnedValue(List l) : v(std::move(l)) {}                   // NOLINT
  OwnedValue(double d) : v(d) {}                            // NOLINT
  OwnedValue(NumberText n) : v(std::move(n)) {}             // NOLINT
};
// The canonical text of `value`; nullopt for a double, a number text, a repeated map key
// or a text that is not UTF-8, at any depth.
std::optional<std::string> encodeOwnedValue(const OwnedValue& value);

// ---- records written by other writers ----

// The canonical text of a record already written as JSON (the evidence form):
// `errApprovalEncoding` when it does not canonicalise.
base::Result<std::string> encodeEvidence(std::string_view written);
// The struct form of a record written as compact JSON in declared field order: escaped
// U+2028 and U+2029 become raw characters; the result must be 1 byte to 16 MiB and valid,
// else `ErrConversationEvent`.
base::Result<std::string> sourceStructJSON(std::string_view written);
// `valid` (a valid JSON text) without the white space between its tokens; strings and
// numbers unchanged.
std::string compactJSON(std::string_view valid);

// ---- the ordered record form ----

struct taskPair {
  std::string key;
  std::string raw;  // the already written JSON text of the value
};
// "{" key:raw, ... "}" in the given order.
std::string taskObject(const std::vector<taskPair>& pairs);
// A JSON array of texts.
std::string taskStrings(const std::vector<std::string>& texts);

// Members of a record read by name: name -> the member's raw JSON value text.
using MemberMap = std::map<std::string, std::string, std::less<>>;

// Reads the top-level members named in `names` (name -> required). Other members are
// skipped; a named member read twice, a missing required one, or a text that is not an
// object of 1 byte to 16 MiB gives `errApprovalEncoding`.
base::Result<MemberMap> sourceFields(std::string_view text,
                                     const std::map<std::string, bool, std::less<>>& names);
// `sourceFields` that also refuses a member not named in `names`; every refusal is
// `ErrNotification`. The reader of the notification and chat session sub-documents.
base::Result<MemberMap> strictNotificationFields(
    std::string_view text, const std::map<std::string, bool, std::less<>>& names);
// Strict: every member must be one of `required` or `optional` (names separated by white
// space; a name in both is optional), none repeated, every required one present;
// otherwise `ErrTaskResult`.
base::Result<MemberMap> taskFields(std::string_view text, std::string_view required,
                                   std::string_view optional);

// The unescaped text of a raw JSON string; `errApprovalEncoding` for anything else.
base::Result<std::string> decodeText(std::string_view raw);
base::Result<std::string> taskEnum(const MemberMap& members, std::string_view name,
                                   const std::vector<std::string_view>& choices);
base::Result<std::string> taskUUID(const MemberMap& members, std::string_view name);
base::Result<uint64_t> taskUint(const MemberMap& members, std::string_view name);
base::Result<base::Time> taskDate(const MemberMap& members, std::string_view name);

// ---- the generic object reader ----

// The top-level members of one JSON object in document order with their raw value texts
// (pointing into `text`); nullopt when `text` is not valid stored JSON holding one object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> rawObjectMembers(
    std::string_view text);

// A JSON value with numbers kept as their literal text.
struct StoredValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // number literal or string
  std::vector<StoredValue> items;
  std::map<std::string, StoredValue, std::less<>> members;  // a repeated key keeps the last
};
// The first JSON value of `text`, which must be an object; what follows it is not
// examined. `ErrData` otherwise.
base::Result<std::map<std::string, StoredValue, std::less<>>> decodeApprovalObject(
    std::string_view text);

// ---- digests and small tests ----

// SHA-256 of the text's bytes, 64 lower-case hexadecimal digits.
std::string textSHA(std::string_view text);
// `textSHA` of a canonical text; `ErrData` when the text is not canonical.
base::Result<std::string> sourceDigest(std::string_view text);
bool oneOf(std::string_view text, const std::vector<std::string_view>& choices);

}  // namespace quorvel::corestore
