#include "storage/corestore/media/image_media_source.h"

#include "storage/corestore/errors.h"
#include "storage/corestore/store.h"

namespace quorvel::corestore {

base::Result<std::optional<ImageMediaSource>> Store::ImageMediaSource(const base::Context& ctx,
                                                                      std::string_view account,
                                                                      std::string_view chat,
                                                                      std::string_view id) {
  static const std::string kSQL =
      "SELECT transport_id,source_revision,media_json,from_me FROM messages WHERE account_id=?1 "
      "AND chat_id=?2 AND context_eligible=1 AND transport_id=COALESCE((SELECT "
      "logical_transport_id FROM message_transport_aliases WHERE account_id=?1 AND chat_id=?2 "
      "AND provider_transport_id=?3),?3)";
  std::optional<corestore::ImageMediaSource> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](sqlcipher::Session& s) -> base::Status {
    out.reset();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<sqlcipher::Row> rows,
        s.Query(kSQL, {std::string(account), std::string(chat), std::string(id)},
                sqlcipher::Limits{1, 4, 1 << 20}));
    if (rows.empty()) return base::Status();
    const sqlcipher::Row& row = rows[0];
    const auto* transport = std::get_if<std::string>(&row[0]);
    const auto* revision = std::get_if<int64_t>(&row[1]);
    const auto* from_me = std::get_if<int64_t>(&row[3]);
    if (transport == nullptr || revision == nullptr || *revision < 0 || from_me == nullptr) {
      return ErrData;
    }
    corestore::ImageMediaSource source;
    source.TransportID = *transport;
    source.SourceRevision = static_cast<uint64_t>(*revision);
    source.FromMe = *from_me != 0;
    if (!sqlcipher::IsNull(row[2])) {
      const auto* media = std::get_if<std::string>(&row[2]);
      if (media == nullptr) return ErrData;
      // The stored media descriptor reads as an envelope's "media" member.
      auto envelope = DecodeMessageEnvelope("{\"media\":" + *media + "}");
      if (!envelope.ok() || !envelope->Media) return ErrData;
      source.Media = std::move(envelope->Media);
    }
    out = std::move(source);
    return base::Status();
  }));
  return out;
}

}  // namespace quorvel::corestore
