// Transcription jobs and transcripts. A voice message, or a message quoting one, that the
// admission decides to transcribe becomes one durable "transcribe" job with an accepted
// "transcription" operation. The transcription runtime asks for the job's current source
// before and during its work, saves the remote provider's progress through checkpoints and
// retains the transcript once per source; after a restart, expired jobs whose remote
// observation can be resumed go back to the queue.
//
// The store operations are methods of `Store` (store.h), each one transaction; the
// functions ending in `On` run inside the caller's transaction. Every refusal is `ErrData`
// unless stated. Thread-safe as the store is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/jobs.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// What the store relies on of a "transcribe" job's payload.
struct TranscriptionInput {
  std::string AccountID;                           // "account_id"
  std::string ChatID;                              // "chat_id"
  std::string TransportID;                         // "transport_id": the message carrying the audio
  std::string RequestTransportID;                  // "request_transport_id": the message that asked
  std::optional<std::string> FallbackTransportID;  // "fallback_transport_id"
  std::string MediaType;                           // "media_type": MIME type or media kind
  std::optional<std::string> MediaLocator;         // "media_locator"
  std::optional<std::string> AgentID;              // "agent_id"
  bool FromMe = false;                             // "from_me"
  bool InvokeAgent = false;                        // "invoke_agent"
  bool operator==(const TranscriptionInput&) const = default;
};

// One row of `transcripts`.
struct StoredTranscript {
  std::string ID;
  std::string AccountID;
  std::string ChatID;
  std::string TransportID;
  std::string Text;
  std::optional<std::string> Language;
  std::string Model;
  std::string SegmentsJSON;
  std::string ContentHash;
  std::string CreatedAt;
  bool operator==(const StoredTranscript&) const = default;
};

// The answer of the source check.
struct TranscriptionSource {
  TranscriptionInput Input;
  uint64_t SourceRevision = 0;  // of the source's `messages` row; 0 for a referenced source
  std::optional<StoredTranscript> Transcript;
  bool Skip = false;           // own message or outbound echo: nothing to transcribe
  bool ReferenceOnly = false;  // a quoted voice note that is not itself in the chat's context
  bool operator==(const TranscriptionSource&) const = default;
};

// The queued "transcribe" job of the audio of `media` asked for by `request` (the same
// message, or one quoting it), not stored. Refused unless both are of one account and chat,
// `media` carries "audio", "voice" or "ptt" media, `agent` is not empty and the request's
// chat kind is "direct" or "group".
base::Result<DurableJob> NewTranscriptionJob(const MessageEnvelope& request,
                                             const MessageEnvelope& media,
                                             std::string_view media_type, std::string_view agent,
                                             bool invoke);

// The payload of a "transcribe" job (1 byte to 16 MiB of stored JSON; unknown members
// ignored, names matched without regard to letter case); an empty request becomes the
// source and an empty media type "audio".
base::Result<TranscriptionInput> DecodeTranscriptionInput(std::string_view raw);

// The source check of the leased job `job` at `now`: the saved job under the same lease and
// payload, its origin of the payload's chat, and the source message, which must not be
// revoked, deleted or expired and, when only quoted, must still be permitted as a quote.
base::Result<TranscriptionSource> transcriptionSourceOn(sqlcipher::Session& session,
                                                        const DurableJob& job, base::Time now);

// The transcript stored for the source message `transport` of (`account`, `chat`), or none.
base::Result<std::optional<StoredTranscript>> transcriptForSourceOn(sqlcipher::Session& session,
                                                                    std::string_view account,
                                                                    std::string_view chat,
                                                                    std::string_view transport);

// One `transcripts` row of ten cells in column order, checked: a lower-case UUID, segments
// of stored JSON, the text's SHA-256 and an RFC 3339 creation time.
base::Result<StoredTranscript> decodeStoredTranscript(const sqlcipher::Row& row);

}  // namespace quorvel::corestore
