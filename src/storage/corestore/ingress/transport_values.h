// Typed readers of single raw JSON values for the channel ingress decoders. Each reads one
// raw member value (as `transportFields` keeps it) by the ordinary typed rules: a string into
// a text, a boolean, an integer written without fraction or exponent, an RFC 3339 date-time,
// and null where the member may be absent. Every refusal is `ErrConversationEvent`, so the
// decoders report a malformed value the same way wherever it sits. Also the readers of the
// sender and activation records a stored event keeps, and of one-flag queries, shared by
// the ingress store. Only .cc files of this package include this header. Thread-safe; only
// `existsOn` touches the database, inside the caller's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/text_event.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore::ingress {

// True when the raw value, without surrounding white space, is the literal null.
bool isNull(std::string_view raw);
base::Result<std::string> text(std::string_view raw);
// Null gives none.
base::Result<std::optional<std::string>> optionalText(std::string_view raw);
base::Result<bool> boolean(std::string_view raw);
base::Result<int64_t> signed64(std::string_view raw);
base::Result<uint64_t> unsigned64(std::string_view raw);
// An RFC 3339 date-time text whose UTC year lies in 0 to 9999.
base::Result<base::Time> time(std::string_view raw);
// The raw items of a JSON array, in order.
base::Result<std::vector<std::string_view>> items(std::string_view raw);

// A relation object {"kind", "target_event_id", "provider_target"}, strict at both levels;
// a null or absent provider target is none.
base::Result<ConversationRelation> relation(std::string_view raw);

// The sender record a stored event keeps: {"sender_id", "display_name" (null or left out
// when none), "is_owner", "is_agent"}; unknown members are ignored, flags default to false.
struct storedSender {
  std::string SenderID;
  std::optional<std::string> DisplayName;
  bool Owner = false;
  bool Agent = false;
};
base::Result<storedSender> sender(std::string_view raw);
// The activation record a stored event keeps; flags default to false.
struct storedActivation {
  bool Direct = false;
  bool Mentioned = false;
  bool Command = false;
  bool Activated = false;
};
base::Result<storedActivation> activation(std::string_view raw);

// Whether the one-cell answer of `sql` (at most 1 row and 1 MiB) is the integer 1; the
// query's error otherwise.
base::Result<bool> existsOn(sqlcipher::Session& session, const std::string& sql,
                            const std::vector<sqlcipher::Value>& args);

// `error` as it is when it is already `ErrConversationEvent` or `ErrPendingControl`;
// otherwise an error that reads as `ErrConversationEvent` and still carries `error`.
base::Error asConversationEvent(base::Error error);

// Unix time in microseconds, the unit of the participant-mute tables.
inline int64_t unixMicros(base::Time t) { return t.seconds * 1000000 + t.nanos / 1000; }

}  // namespace quorvel::corestore::ingress
