#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/rows.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/timestamps.h"
#include "storage/sqlcipher/errors.h"

namespace quorvel::corestore {

base::Error muteAbort(base::Error error, const base::Sentinel& muted) {
  // The tables' only aborting triggers on insert are the participant mutes.
  constexpr int kTriggerAbort = 1811;  // SQLITE_CONSTRAINT_TRIGGER
  const sqlcipher::Error* engine = error.As<sqlcipher::Error>();
  if (engine == nullptr || engine->Extended != kTriggerAbort) return error;
  return base::Error::Opaque(muted.text(), {muted, std::move(error)});
}

base::Result<encodedMessage> encodeMessage(const MessageEnvelope& message) {
  if (!message.valid()) return ErrData;
  const MediaAttachment* media = message.Media ? &*message.Media : nullptr;
  std::optional<OwnedValue> media_value = sourceValue(media);
  if (!media_value) return ErrData;
  std::optional<std::string> preimage = encodeOwnedValue(OwnedValue(OwnedValue::Map{
      {"text", message.Text ? OwnedValue(*message.Text) : OwnedValue()},
      {"media", std::move(*media_value)},
      {"sender", OwnedValue(message.SenderID)},
      {"timestamp", OwnedValue(conversationTime(message.Timestamp))},
  }));
  if (!preimage || !storedDocument(*preimage)) return ErrData;
  encodedMessage out;
  out.contentHash = textSHA(*preimage);
  if (media) {
    std::optional<std::string> json = media->SourceJSON();
    if (!json || !storedDocument(*json)) return ErrData;
    out.mediaJSON = std::move(*json);
    out.mediaKind = media->Kind;
    out.mediaMIME = media->MIMEType;
  }
  return out;
}

base::Result<bool> insertMessageOn(Session& session, std::string_view fn,
                                   const MessageEnvelope& m, std::string_view source,
                                   bool eligible, const encodedMessage& encoded) {
  const std::string sql = jobSQL(fn, "INSERT INTO messages");
  base::Result<int64_t> inserted =
      session.Exec(sql, {m.AccountID,
                         m.TransportID,
                         m.ChatID,
                         "\"" + m.ChatKind + "\"",  // the chat kind as its JSON literal
                         m.SenderID,
                         stamp(m.Timestamp),
                         nullable(m.Text),
                         flag(m.ReplyToKelm),
                         flag(m.MentionedKelm),
                         flag(m.FromMe),
                         std::string(source),
                         nullable(encoded.mediaKind),
                         nullable(encoded.mediaMIME),
                         nullable(encoded.mediaJSON),
                         encoded.contentHash,
                         nullable(m.ChatTitle),
                         nullable(m.SenderDisplay),
                         nullable(m.ReplyToTransportID),
                         flag(eligible)});
  if (!inserted.ok()) return muteAbort(std::move(inserted).error(), errMessageMuted);
  return *inserted == 1;
}

base::Status enrichMessageOn(Session& session, const MessageEnvelope& m,
                             const encodedMessage& encoded) {
  if (!m.Media) return base::Status();
  static const std::string kSQL = jobSQL("enrich_message_media", "UPDATE messages");
  return session
      .Exec(kSQL, {nullable(encoded.mediaKind), nullable(encoded.mediaMIME),
                   nullable(encoded.mediaJSON), m.AccountID, m.ChatID, m.TransportID, m.SenderID})
      .status();
}

base::Result<int64_t> insertDurableOn(Session& session, std::string_view statement,
                                      const DurableJob& job, std::string_view origin) {
  return session.Exec(statement, {job.ID,
                                  job.Queue,
                                  job.Kind,
                                  job.Priority,
                                  std::string(origin),
                                  job.State,
                                  job.PayloadJSON,
                                  nullable(job.IdempotencyKey),
                                  job.Attempts,
                                  job.MaxAttempts,
                                  nullable(job.ProgressJSON),
                                  nullable(job.ResultJSON),
                                  flag(job.CancellationRequested),
                                  nullable(job.LeaseOwner),
                                  nullable(job.LeaseToken),
                                  nullable(job.LeaseExpiresAt),
                                  job.AvailableAt,
                                  job.CreatedAt,
                                  job.UpdatedAt,
                                  nullable(job.LastError)});
}

base::Result<laneSlot> allocateLaneOn(Session& session, std::string_view fn,
                                      std::string_view account, std::string_view chat,
                                      base::Time now) {
  const std::string at = stamp(now);
  const std::string create = jobSQL(fn, "INSERT INTO conversation_lanes");
  const std::string read = jobSQL(fn, "SELECT next_sequence");
  const std::string advance = jobSQL(fn, "UPDATE conversation_lanes");
  QUORVEL_RETURN_IF_ERROR(
      session.Exec(create, {std::string(account), std::string(chat), at}).status());
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(read, {std::string(account), std::string(chat)}, Limits{1, 2, 1048576}));
  if (rows.size() != 1) return ErrData;
  const int64_t* next = std::get_if<int64_t>(&rows[0][0]);
  const int64_t* generation = std::get_if<int64_t>(&rows[0][1]);
  if (next == nullptr || generation == nullptr || *next < 0 || *generation < 0) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(int64_t advanced,
                           session.Exec(advance, {at, std::string(account), std::string(chat)}));
  if (advanced != 1) return ErrData;
  return laneSlot{static_cast<uint64_t>(*next), static_cast<uint64_t>(*generation)};
}

}  // namespace quorvel::corestore
