// The shape checks behind update admission, and the number parsing of identifiers, for this
// package's client and its tests and fuzz targets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "channel/telegram/native.h"

namespace quorvel::telegram {

// The deepest nesting of JSON containers read anywhere in a Bot API answer.
inline constexpr int kMaxJSONDepth = 10000;
// The deepest "reply_to_message" nesting admitted below a top-level message (level 0).
inline constexpr int kMaxMessageLevel = 128;

// Member name -> the member's raw value text; for a repeated name the last one counts.
using NativeMembers = std::map<std::string, std::string, std::less<>>;

// The members of `raw`, which must be valid UTF-8 and a JSON object. ErrNativeMessage
// otherwise.
base::Result<NativeMembers> nativeObject(std::string_view raw);

// The value of member `key`, which must be present (there and not null) and of kind T:
// int64_t (a whole JSON number in range, no fraction or exponent), std::string (a JSON
// string, unescaped) or std::vector<uint32_t> (an array of whole numbers from 0 to
// 4,294,967,295). ErrNativeMessage otherwise.
template <typename T>
base::Result<T> requiredNative(const NativeMembers& members, std::string_view key);

// Optional members of answers the client reads itself: absent or null gives the zero value
// (an empty text, 0, no members); another kind is ErrNativeMessage.
base::Result<std::string> memberText(const NativeMembers& members, std::string_view key);
base::Result<uint64_t> memberUnsigned(const NativeMembers& members, std::string_view key);
base::Result<NativeMembers> memberObject(const NativeMembers& members, std::string_view key);

// Shape checks; ErrNativeMessage on every refusal.
base::Status nativeUser(std::string_view raw);
base::Status nativeChat(std::string_view raw);
// A message at nesting `level` (0 for a top-level one); refused beyond kMaxMessageLevel.
base::Status nativeMessage(std::string_view raw, int level);
base::Status nativeUpdate(std::string_view raw);

// A getUpdates result: a JSON array whose every element passes `nativeUpdate`, decoded in
// order. One refused element refuses the whole batch (ErrNativeMessage).
base::Result<std::vector<Update>> decodeUpdateBatch(std::string_view raw);

// Decimal texts: an optional sign then digits, within range; nullopt otherwise.
std::optional<int64_t> parseSigned(std::string_view text);
// Digits only, within range.
std::optional<uint64_t> parseUnsigned(std::string_view text);

}  // namespace quorvel::telegram
