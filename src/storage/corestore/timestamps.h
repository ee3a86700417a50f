// Stored timestamps: UTC, "YYYY-MM-DDTHH:MM:SS", then no fraction for a whole second or the
// shortest of 3, 6 or 9 digits, then "+00:00" in timestamp columns (`stamp`; such texts
// sort bytewise in time order) or "Z" inside stored JSON documents (`notificationDate`).
// Read back as RFC 3339 with a UTC year of 0 to 9999.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/sqlcipher/value.h"

namespace quorvel::corestore {

// Column form. Callers that take a time from outside test `validStoreTime` first.
std::string stamp(base::Time t);
std::string stamp(base::WallTime t);
// Document form.
std::string notificationDate(base::Time t);
std::string notificationDate(base::WallTime t);
std::string conversationTime(base::Time t);
// True when the UTC year lies in 0 to 9999.
bool validStoreTime(base::Time t);
inline bool notificationTime(base::Time t) { return validStoreTime(t); }

// Parses an RFC 3339 date-time ("T", optional fraction to the nanosecond, "Z" or a numeric
// offset) into UTC; nullopt when malformed or outside years 0 to 9999.
std::optional<base::Time> parseStoredTime(std::string_view text);

// One SQL cell: NULL gives no time; a TEXT that parses gives the time; anything else
// `ErrNotification`.
base::Result<std::optional<base::Time>> notificationStoredTime(const sqlcipher::Value& cell);
// One raw JSON member value (absent when the member is missing): missing or null gives no
// time; a JSON string that parses gives the time; anything else `ErrNotification`.
base::Result<std::optional<base::Time>> notificationOptionalTime(
    std::optional<std::string_view> raw);

}  // namespace quorvel::corestore
