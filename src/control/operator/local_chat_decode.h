// Reading local chat request bodies: the strict object reader the operator handlers share
// (`localObject` and its member readers), the decoded run request, and the canonical JSON,
// digest and slash-command tests of local chat admission. Nothing here touches the network
// or the store; every function is pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::operator_ {

// "local conversation identity conflicts with committed state": a request that contradicts
// what is stored (session identity, attachment generation, another request under a used
// correlation identifier). `ErrLocalChatInput` (auth.h) is every refusal of this file.
extern const base::Sentinel ErrLocalChatConflict;

// The largest request body of the local chat (30 MiB, base64 attachments included).
inline constexpr size_t kLocalBodyMax = 31457280;

// A member table: known member name -> the member's raw JSON text as written in the body.
using LocalMembers = std::map<std::string, std::string, std::less<>>;

// The members of the object `raw` whose names are in `known`. `raw` must be 1 byte to
// `kLocalBodyMax`, valid stored JSON holding one object, and may not repeat a known member;
// unknown members are skipped (and may repeat). `ErrLocalChatInput` otherwise.
base::Result<LocalMembers> localObject(std::string_view raw,
                                       std::initializer_list<std::string_view> known);
// The member `name` as a JSON string (empty allowed); absent, null or another type is
// `ErrLocalChatInput`.
base::Status localRequiredString(const LocalMembers& members, std::string_view name,
                                 std::string* destination);
// Absent or null leaves `destination` empty; otherwise a JSON string holding a UUID in an
// accepted form, stored lower-case 8-4-4-4-12. `ErrLocalChatInput` otherwise.
base::Status localOptionalID(const LocalMembers& members, std::string_view name,
                             std::optional<std::string>* destination);

struct LocalChatAttachment {
  std::string FileName;    // "file_name"
  std::string MIMEType;    // "mime_type"
  std::string DataBase64;  // "data_base64"
};

// The body of a local chat run request; UUID members in lower-case form.
struct LocalChatRequest {
  std::string AgentID;
  std::string SessionID;
  std::string Text;
  std::optional<std::string> ContextSessionID;
  std::optional<std::string> CorrelationID;
  std::optional<std::string> InputDisposition;  // "queue", "separate", "append", "correct", "interrupt"
  std::optional<std::string> TargetRunID;
  std::vector<LocalChatAttachment> Attachments;
  // Set only by the session run route; no JSON member.
  std::optional<uint64_t> ExpectedAttachmentGeneration;
};

// The request of `raw`; `ErrLocalChatInput` for every malformed, oversized, repeated,
// missing or mistyped member. Lengths and the agent are left to admission.
base::Result<LocalChatRequest> decodeLocalChat(std::string_view raw);

// The canonical stored JSON of the JSON text `json` (at most 16 MiB); `ErrLocalChatInput`
// when the canonical writer refuses it.
base::Result<std::string> canonicalLocal(std::string_view json);
// As `canonicalLocal` with the request body's bound (`kLocalBodyMax`) instead of 16 MiB.
base::Result<std::string> canonicalLocalRequest(std::string_view json);
// SHA-256 of the text's bytes, 64 lower-case hexadecimal digits.
std::string localSHA(std::string_view text);
// True when the first word of `text` is a chat command: "/" and a non-empty name,
// optionally "@" and a bot name of ASCII letters, digits and "_".
bool localCommandSyntax(std::string_view text);

}  // namespace quorvel::operator_
