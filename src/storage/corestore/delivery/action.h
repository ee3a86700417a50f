// The delivery action: the one JSON object that says what a delivery job does in a chat.
// Every producer's action passes this decoder before it is stored, compared or hashed, so
// two producers that mean the same action store byte-identical text.
//
// Kinds: send_text, react, revoke, edit_text, vote_poll, create_poll, send_file,
// send_document, cleanup_prompt, approval_prompt, quote_diagnostic, send_sticker_pack. Only
// the members of the action's kind reach the output; optional members that are absent are
// written as null, so every output of one kind has the same members (except duration_seconds
// of send_file, binding of approval_prompt and the quote members of quote_diagnostic, which
// are written only when given).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::corestore {

struct DecodedDeliveryAction {
  std::string JSON;  // the canonical action text
  std::string Kind;
  // Names the effect for the at-most-once effect slot: "send_text" for every text reply,
  // "react:" + message + ":" + reaction + ":" + sender for a reaction, and so on.
  std::string Effect;
  // A newer delivery with the same key cancels the queued older one (react, edit_text).
  std::optional<std::string> SupersessionKey;
  std::optional<std::string> ApprovalID;  // approval_prompt only, lower-case
};

// Decodes and normalises an action. `ErrData` for every fault: more than 16 MiB, not an
// object of valid stored JSON, a repeated known member, a missing or unknown kind, a member
// of the wrong type, a missing required member, a null where null is refused, a number out
// of range, an approval id that is no UUID, a faulty binding.
base::Result<DecodedDeliveryAction> decodeDeliveryAction(std::string_view raw);
// The canonical text of `decodeDeliveryAction`, for other packages.
base::Result<std::string> NormalizeDeliveryAction(std::string_view raw);

}  // namespace quorvel::corestore
