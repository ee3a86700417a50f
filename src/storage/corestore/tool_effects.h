// The tool effect ledger: every tool call that changes something outside the store is
// recorded before its adapter runs and settled after it returns, so that a completed call is
// replayed instead of made again, a call of unknown outcome is never repeated automatically,
// and a call that certainly did not take effect may be tried again as a new attempt.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::corestore {

// "tool effect requires exact retained identity and reconciliation": every refusal of the
// ledger (identity mismatch, wrong state, missing row, arguments not canonical).
extern const base::Sentinel ErrToolEffect;

// The identity of one guarded call.
struct ToolEffectStart {
  std::string Key;  // `toolEffectHash`
  std::string AccountID;
  std::string ChatID;
  std::string SourceTransportID;
  std::string ToolPath;
  std::string ArgumentsJSON;  // canonical
  bool operator==(const ToolEffectStart&) const = default;
};

// The identity key: the lower-case SHA-256 of the canonical object {account_id, arguments
// (embedded as JSON), chat_id, source_transport_id, tool_path}. The canonical writer's
// `ErrConversationEvent` when it does not write.
base::Result<std::string> toolEffectHash(std::string_view account, std::string_view chat,
                                         std::string_view source, std::string_view path,
                                         std::string_view arguments);

}  // namespace quorvel::corestore
