// The Supervisor socket's objects: the object rules shared by the server and its clients,
// the decoded request, the checks of a connection's peer and requester, and the reply
// frame. The frames themselves are supervisorproto's. Stateless and thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace quorvel::supervisor {

inline constexpr size_t kMaxObjectBytes = 16 * 1024 * 1024;

// The known members of an object and whether each is required. Members not named here are
// skipped; a known member given twice is refused.
using FieldSpec = std::map<std::string, bool>;
// The raw JSON text of each known member present in `raw`. `ErrProtocol` for text that is
// empty, over 16 MiB, not valid stored JSON, not an object, repeats a known member or lacks a
// required one.
base::Result<std::map<std::string, std::string>> fields(std::string_view raw,
                                                        const FieldSpec& spec);

// The seven kinds of optional local work.
bool IsLocalWorkKind(std::string_view kind);

struct request {
  std::string method;
  int64_t revision = 0;
  std::string config;  // the raw JSON of "config"
  std::string role;
  std::string kind;
  uint64_t additional = 0;
};
// The request of one frame's body; `ErrProtocol` for any breach of the request rules.
base::Result<request> decodeRequest(std::string_view body);

// `ErrProtocol` when the peer's credentials cannot be read or its user differs from ours.
base::Status verifyPeer(int fd);
// Ok while the requester is connected and silent; `ErrProtocol` when it sent more or shut
// its side down; another socket failure as it comes.
base::Status requesterPresent(int fd);

// The body of a reply {"status": status, "data": data}.
std::string ReplyBody(std::string_view status, const base::json::Value& data);
// Writes the reply frame; a reply over 1 MiB is not sent (an error).
base::Status writeReply(int fd, std::string_view status, const base::json::Value& data);

// The text of a JSON string value (escapes resolved); `ErrProtocol` for another type.
base::Result<std::string> DecodeString(std::string_view raw);

}  // namespace quorvel::supervisor
