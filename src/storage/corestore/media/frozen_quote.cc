#include "storage/corestore/media/frozen_quote.h"

#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

using sqlcipher::Limits;
using sqlcipher::Row;

base::Result<std::optional<MessageEnvelope>> frozenImageQuoteOn(
    sqlcipher::Session& session, const DurableJob& job, std::string_view account,
    std::string_view chat, std::string_view current, std::string_view quoted, base::Time now) {
  static const std::string kFrozen =
      conversationSQL("frozen_image_quote_on", "SELECT frozen_context_json");
  static const std::string kPermitted =
      conversationSQL("quote_recovery_permitted", "SELECT NOT EXISTS");
  const std::string a(account);
  const std::string c(chat);
  const std::string q(quoted);
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kFrozen, {job.ID, a, c, std::string(current)}, Limits{2, 1, 2 * 1024 * 1024}));
  if (rows.size() != 1 || sqlcipher::IsNull(rows[0][0])) return std::optional<MessageEnvelope>();
  const std::string* context = std::get_if<std::string>(&rows[0][0]);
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
      envelope->TransportID != q || !envelope->Media) {
    return ErrData;
  }
  auto permitted = session.Query(kPermitted, {a, c, q, ingress::unixMicros(now), int64_t{envelope->FromMe ? 1 : 0}},
                                 Limits{1, 1, 1024});
  if (!permitted.ok()) return ErrData;
  const int64_t* v = permitted->size() == 1 ? std::get_if<int64_t>(&(*permitted)[0][0]) : nullptr;
  if (v == nullptr || *v != 1) return ErrData;
  return std::optional<MessageEnvelope>(std::move(envelope).value());
}

}  // namespace quorvel::corestore
