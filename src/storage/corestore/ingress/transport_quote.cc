// Quoted messages: whether a quoted message has media, whether it may be recovered under the
// participant-mute rules, and the quoted message of a reply as history shows it (its stored
// row, else the quote frozen with the reply's accepted operation).
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/ingress.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/store.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Limits;
using sqlcipher::Row;
using sqlcipher::Session;
using sqlcipher::Value;

}  // namespace

base::Result<bool> Store::TransportQuoteHasMedia(const base::Context& ctx, std::string_view account,
                                                 std::string_view chat, std::string_view target) {
  static const std::string kSQL = conversationSQL("transport_quote_has_media", "SELECT EXISTS");
  const std::string a(account);
  const std::string c(chat);
  const std::string t(target);
  bool media = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(media, ingress::existsOn(s, kSQL, {a, c, a, c, t, t}));
    return base::Status();
  }));
  return media;
}

base::Result<bool> Store::QuoteRecoveryPermitted(const base::Context& ctx, std::string_view account,
                                                 std::string_view chat, std::string_view target,
                                                 bool from_me, base::Time now) {
  static const std::string kSQL = conversationSQL("quote_recovery_permitted", "SELECT NOT EXISTS");
  bool allowed = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        allowed, ingress::existsOn(s, kSQL,
                                   {std::string(account), std::string(chat), std::string(target),
                                    ingress::unixMicros(now), int64_t{from_me ? 1 : 0}}));
    return base::Status();
  }));
  return allowed;
}

base::Result<std::optional<StoredHistoryMessage>> Store::QuotedHistoryMessage(
    const base::Context& ctx, const MessageEnvelope& message, base::Time now) {
  static const std::string kMessage = [] {
    std::string sql = conversationSQL("message_in_conversation", "SELECT message.transport_id");
    sql.replace(sql.find("{eligibility}"), 13, " AND message.context_eligible=1");
    return sql;
  }();
  static const std::string kSnapshot =
      conversationSQL("quoted_message_snapshot_on", "SELECT operation.frozen_context_json");
  if (!message.ReplyToTransportID) return std::optional<StoredHistoryMessage>();
  const std::string& target = *message.ReplyToTransportID;
  const std::string& a = message.AccountID;
  const std::string& c = message.ChatID;
  std::optional<StoredHistoryMessage> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    out.reset();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, s.Query(kMessage, {a, c, a, c, target, target},
                                                            Limits{1, 7, 4 * 1024 * 1024}));
    MessageEnvelope quoted;
    if (!rows.empty()) {
      QUORVEL_ASSIGN_OR_RETURN(quoted, storedContextMessage(a, c, rows[0]));
    } else {
      QUORVEL_ASSIGN_OR_RETURN(
          std::vector<Row> frozen,
          s.Query(kSnapshot, {a, c, message.TransportID, target, ingress::unixMicros(now)},
                  Limits{1, 2, 8 * 1024 * 1024}));
      if (frozen.empty()) return base::Status();
      const std::string* context = std::get_if<std::string>(&frozen[0][0]);
      if (context == nullptr) return ErrData;
      auto members = rawObjectMembers(*context);
      if (!members) return ErrData;
      std::optional<std::string_view> raw;
      for (const auto& [name, value] : *members) {
        if (name == "quoted_message") raw = value;
      }
      if (!raw || !base::TrimSpace(*raw).starts_with('{')) return ErrData;
      auto envelope = DecodeMessageEnvelope(*raw);
      if (!envelope.ok() || envelope->AccountID != a || envelope->ChatID != c ||
          envelope->TransportID != target) {
        return ErrData;
      }
      quoted = std::move(envelope).value();
    }
    out = StoredHistoryMessage{quoted.TransportID, quoted.SenderID, quoted.SenderDisplay,
                               quoted.Timestamp,   quoted.Text,     quoted.ReplyToTransportID,
                               quoted.FromMe};
    return base::Status();
  }));
  return out;
}

}  // namespace quorvel::corestore
