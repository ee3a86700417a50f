// Artifact records and scopes: the durable metadata of stored blobs (images, stickers,
// documents, voice files, any file the system saves or sends), known by the SHA-256 of their
// bytes. The bytes live content-addressed outside the database; here are one `artifacts` row
// per digest and one `artifact_scopes` row per conversation scope (account, chat, agent) in
// which the artifact may be used. An `ArtifactRef` is never authority to read a path: bytes
// are found by digest alone.
//
// The projection of an artifact (what the reads return) is its own row with its earliest
// scope row (smallest created_at); an artifact without scope rows reads as a "conversation"
// artifact without scope fields. Every refusal of a value is `ErrData`; storage errors pass
// through. The Store methods are declared in store.h. Records are plain values; functions
// are thread-safe.
//
// Also here: the relay dispatch that a delivery between two agents' chats carries, and the
// source form of an artifact a chat command publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

struct ArtifactRef {
  std::string Digest;  // 64 lower-case hexadecimal digits
  std::string MIMEType;
  uint64_t Size = 0;                            // at most 2^63-1
  std::optional<std::string> OriginatingJobID;  // lower-case UUID
  std::optional<std::string> OriginatingRunID;  // lower-case UUID
  std::optional<std::string> AccountID;
  std::optional<std::string> ChatID;
  std::optional<std::string> AgentID;
  std::optional<std::string> OperationID;  // lower-case UUID
  std::optional<std::string> DisplayName;
  std::string Sensitivity = "conversation";  // or "owner_private"
  std::optional<std::string> OwnerID;
  std::string DeliveryState;  // "pending", "delivered", "failed"
  std::string CreatedAt;      // RFC 3339

  // `ErrData` unless every rule of the record holds.
  base::Status validate() const;
  // The JSON form: all fourteen keys in field order, absent values as null.
  std::string MarshalJSON() const;
  // Fills the record from JSON, leniently: unknown keys ignored, key names matched without
  // regard to case, a repeated key keeps its last value, a null leaves the field at its
  // start value; then validation. A text that does not decode or a value of the wrong type
  // is the decoder's error (`ErrArtifactJSON`); a record that fails validation `ErrData`.
  base::Status UnmarshalJSON(std::string_view json);
  bool operator==(const ArtifactRef&) const = default;
};

// A JSON text that does not decode as an artifact record.
extern const base::Sentinel ErrArtifactJSON;  // "invalid artifact record JSON"

// The active image item of a message, as `ActiveImageMedia` answers it.
struct ActiveImageMedia {
  std::string TransportID;  // the message's logical transport identifier
  std::string Digest;
  std::string MIMEType;
  uint32_t Ordinal = 0;
  uint64_t SourceRevision = 0;
  uint64_t Size = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  bool operator==(const ActiveImageMedia&) const = default;
};

// Saves the artifact row (the first writer keeps its provenance; MIME type and size take the
// new values) and, when account, chat and agent are all given, its scope row (a display name
// only replaces when given; sensitivity and owner always take the new values; operation and
// creation time stay). `ErrData` for a record that fails validation.
base::Status putArtifactOn(sqlcipher::Session& session, const ArtifactRef& artifact);
// The artifact of `digest` with its earliest scope, or none.
base::Result<std::optional<ArtifactRef>> artifactOn(sqlcipher::Session& session,
                                                    std::string_view digest);
// One row of the fourteen projection columns as a validated record.
base::Result<ArtifactRef> artifactRow(const sqlcipher::Row& row);
// The artifacts a durable job produced, oldest first (then by digest).
base::Result<std::vector<ArtifactRef>> artifactsForJobOn(sqlcipher::Session& session,
                                                         std::string_view job_id);

// ---- relays and command artifacts ----

struct RelayArtifact {
  std::string Digest;
  uint64_t Size = 0;
  std::string MediaType;
  std::string DisplayName;
  std::string Representation;  // "image", "sticker" or "file"
  bool operator==(const RelayArtifact&) const = default;
};

// A delivery from one agent's chat into another chat.
struct RelayDispatch {
  std::string SourceAgent;
  std::string SourceRun;  // lower-case UUID
  std::string SourceAccount;
  std::string SourceChat;
  std::string TargetAgent;
  std::string RouteID;  // 24 lower-case hexadecimal digits
  std::optional<RelayArtifact> Artifact;

  // The stored form: source_agent, source_run, source_account, source_chat, target_agent,
  // route_id, artifact (digest, size, media_type, display_name, representation; null when
  // absent) in that order. `ErrData` for a relay that breaks a rule of its fields.
  base::Result<std::string> SourceJSON() const;
  bool operator==(const RelayDispatch&) const = default;
};

// The ordinal of an artifact published by a chat command: `source` is the command's
// transport id, ":artifact:" and an ordinal 0 to 3 in canonical decimal form.
std::optional<uint32_t> CommandArtifactOrdinal(std::string_view command_transport_id,
                                               std::string_view source);

}  // namespace quorvel::corestore
