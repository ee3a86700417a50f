// The store side of inbound channel traffic: recognition of redelivered events and their
// conflicts, muted-participant exclusions and quoted messages, the revision of stored events
// by edits and deletions, and the reconciliation of the sentinel's records of a revised
// message. The public entry points are methods of `Store` (store.h), each one transaction;
// the functions ending in `On` run inside a transaction the caller opened and never open
// one. Records are plain values; everything is thread-safe as the store is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/conversation/text_event.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/operations.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// ---- redeliveries ----

// A redelivered event whose content differs from the stored one: the names of the differing
// members in a fixed order ("sender.sender_id", "sender.display_name", "sender.is_agent",
// "sender.is_owner", "provider_timestamp", "lifecycle", "activation", "relation", "mentions",
// "provider_extensions", "content_parts"), or the single name "event_digest" when none of
// them differs, or "stored_event" when the stored event cannot be rebuilt. Carried as the
// detail of an error that is `ErrConversationEvent` and reads as it.
struct transportTextConflict {
  std::vector<std::string> fields;
  bool operator==(const transportTextConflict&) const = default;
};

// The conflict between the stored event `id` (of the incoming event's account and chat) and
// `incoming`, as an error.
base::Error transportTextConflictOn(sqlcipher::Session& session, std::string_view id,
                                    const ConversationTextEvent& incoming);

// What `RetainTransportTextAdmission` answers.
struct RetainedTransportText {
  ConversationTextEvent Event;  // a copy, with the first delivery's facts when it existed
  bool Existed = false;
};

// The transport an accepted operation came from: "local_tui" on the account "local", else
// the "channel" ("whatsapp" or "telegram") of its principal. `ErrConversationEvent` for no
// operation or any other channel.
base::Result<std::string> conversationOperationTransport(const AcceptedOperation* operation);

// ---- mutes and quotes ----

// A retained message as the history store gives it.
struct StoredHistoryMessage {
  std::string TransportID;
  std::string SenderID;
  std::optional<std::string> SenderDisplay;
  base::Time Timestamp;
  std::optional<std::string> Text;
  std::optional<std::string> ReplyToTransportID;
  bool FromMe = false;
  bool operator==(const StoredHistoryMessage&) const = default;
};

// A message a caller admitted itself: (account, chat, provider message identifier).
using AdmittedMessage = std::tuple<std::string, std::string, std::string>;

// What `StripExcludedQuotes` answers: the message and the event (none without one).
struct StrippedQuotes {
  MessageEnvelope Message;
  std::optional<ConversationTextEvent> Event;
};

// The provider message a content part quotes: the source's provider media identifier of a
// "file", "audio", "image", "video" or "sticker" part, the media's of a "link_preview";
// empty for every other part and when the member is missing.
std::string quotePartSource(std::string_view part);

// ---- revision of stored events ----

// What `ApplyTransportLifecycle` did, sent to the transport as JSON.
struct LifecycleResult {
  bool Stored = false;     // "stored": this call recorded the report
  std::string Event;       // "event": the lifecycle kind; left out when empty
  std::string Target;      // "target": the affected provider message; left out when empty
  std::string Normalized;  // "normalized": the outcome object ("state" first); null when empty
  bool operator==(const LifecycleResult&) const = default;
  std::string JSON() const;
};

// The current version of the stored event `id` of `account` and `chat`, rebuilt from its
// rows after the event verifier accepted it: the event (envelope, admission flags, state,
// parts, relation, mentions, provider facts) and its content version. The verifier's
// errors; `ErrConversationEvent` for rows that do not rebuild.
struct canonicalLifecycleVersion {
  ConversationTextEvent Event;
  int64_t Version = 0;
};
base::Result<canonicalLifecycleVersion> canonicalLifecycleEventOn(sqlcipher::Session& session,
                                                                  std::string_view id,
                                                                  std::string_view account,
                                                                  std::string_view chat);

// Writes `event` as content version `version`: its part and relation rows, the event row's
// revision columns, every active derivative of the event invalidated, and the message row
// updated to the event's projection with `eligible` and one more source revision.
base::Status reviseCanonicalEventOn(sqlcipher::Session& session, const ConversationTextEvent& event,
                                    int64_t version, bool eligible, base::Time now);

// Withdraws what was derived from the target message of `lifecycle`: its transcripts
// deleted, its lineage and sticker origins invalidated, its open operations superseded or
// cancelling and their waiting jobs cancelled ("source message " + kind).
base::Status invalidateLifecycleMessageOn(sqlcipher::Session& session,
                                          const TransportLifecycle& lifecycle, base::Time now);

// ---- the sentinel's records of a revised message ----

// Retracts what the sentinel derived from the message of the revised `event` (an edit or a
// deletion), moves its ledger row to a new source revision on the reconciliation lane,
// queues a reconciliation job for an edit with text or records a cancelled receipt
// otherwise, and writes a new topic state. Nothing when the sentinel never admitted the
// message or the event is neither edited nor deleted. `ErrData` for stored sentinel values
// that break their rules; the caller's transaction then rolls back as a whole.
base::Status reconcileLifecycleSentinelOn(sqlcipher::Session& session,
                                          const ConversationTextEvent& event, base::Time now);

// SHA-256 over `domain`, a zero byte and each part with its 8-byte big-endian length; its
// first 16 bytes as a UUID text, no version or variant bits set.
std::string lifecycleSentinelID(std::string_view domain, const std::vector<std::string>& parts);

// The object of the members named in `order` (separated by white space), in that order,
// each with its raw JSON value from `values` written as the struct writer writes it
// (absent: null). Members not named are left out. `ErrConversationEvent` for a value that
// is not valid JSON.
base::Result<std::string> lifecycleOrderedJSON(const std::map<std::string, std::string>& values,
                                               std::string_view order);

// Checks a stored sentinel mode policy (member name -> raw JSON value) against `mode`
// ("aware", "watch", "summoned" or "participate"). `ErrData` otherwise.
base::Status validateLifecycleSentinelPolicy(const std::map<std::string, std::string>& policy,
                                             std::string_view mode);

}  // namespace quorvel::corestore
