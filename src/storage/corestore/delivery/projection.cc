// What a provider receipt projects into the rest of the store: the account's own outbound
// messages, the alias from the provider's message identifier to the logical message, and the
// delivery state of a sent artifact; and the check that an artifact may be delivered.
#include "storage/corestore/catalogs.h"
#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

base::Status Store::MarkOutbound(const base::Context& ctx, std::string_view account,
                                 std::string_view transport_id, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  static const std::string kSQL = jobSQL("mark_outbound", "INSERT");
  return update(ctx, [&](Session& s) -> base::Status {
    return s.Exec(kSQL, {std::string(account), std::string(transport_id), stamp(now)}).status();
  });
}

base::Result<bool> Store::SetArtifactDeliveryState(const base::Context& ctx,
                                                   std::string_view digest,
                                                   std::string_view state) {
  if (!oneOf(state, {"pending", "delivered", "failed"})) return ErrData;
  static const std::string kSQL = jobSQL("set_artifact_delivery_state", "UPDATE");
  int64_t changed = 0;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(changed, s.Exec(kSQL, {std::string(state), std::string(digest)}));
    return base::Status();
  }));
  return changed == 1;
}

base::Status Store::LinkMessageTransportID(const base::Context& ctx, std::string_view account,
                                           std::string_view chat, std::string_view provider_id,
                                           std::string_view logical_id, base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  static const std::vector<std::string> kSQL = jobStatements("link_message_transport_id", 3);
  const std::string a(account), c(chat), p(provider_id), l(logical_id);
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> message, scalarRows(s, kSQL[0], {a, c, l}));
    const int64_t* exists = message.size() == 1 ? std::get_if<int64_t>(&message[0][0]) : nullptr;
    if (exists == nullptr || *exists != 1) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> alias,
                             s.Query(kSQL[1], {a, p}, Limits{1, 2, 1048576}));
    if (alias.empty()) return s.Exec(kSQL[2], {a, c, p, l, stamp(now)}).status();
    const std::string* stored_chat = std::get_if<std::string>(&alias[0][0]);
    const std::string* stored_logical = std::get_if<std::string>(&alias[0][1]);
    if (stored_chat != nullptr && *stored_chat == c && stored_logical != nullptr &&
        *stored_logical == l) {
      return base::Status();
    }
    return ErrDigest;
  });
}

base::Result<DeliveryArtifact> Store::ArtifactForDelivery(
    const base::Context& ctx, std::string_view digest, std::string_view account,
    std::string_view chat, std::string_view agent, std::string_view run) {
  static const std::string kAccessible = conversationSQL("artifact_accessible_for_run", "SELECT");
  static const std::string kName = conversationSQL("artifact_display_name", "SELECT");
  DeliveryArtifact out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    out = DeliveryArtifact();
    const std::string d(digest), a(account), c(chat), g(agent);
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> accessible,
        s.Query(kAccessible, {d, a, c, g, std::string(run)}, Limits{1, 1, 128}));
    const int64_t* yes = accessible.size() == 1 ? std::get_if<int64_t>(&accessible[0][0]) : nullptr;
    if (yes == nullptr || *yes != 1) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ArtifactRef> artifact, artifactOn(s, d));
    if (!artifact) return ErrData;
    out.MIMEType = artifact->MIMEType;
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> name,
                             s.Query(kName, {d, a, c, g}, Limits{1, 1, 4096}));
    if (name.size() == 1 && !sqlcipher::IsNull(name[0][0])) {
      const std::string* text = std::get_if<std::string>(&name[0][0]);
      if (text == nullptr) return ErrData;
      out.DisplayName = *text;
    }
    return base::Status();
  }));
  return out;
}

}  // namespace quorvel::corestore
