// Canonical conversation events: the immutable record of one visible message in a
// conversation, named by a stable event identifier that every subsystem can recompute from
// the transport's own identifiers (a version-8 UUID over SHA-256 of the tag
// "kelm.conversation-event.v1" and the length-prefixed transport, account, chat and provider
// message identifier).
//
// `ConversationTextEvent` is such an event before it is stored: a normalised message
// envelope with the facts admission established (owner, activated, command only), its
// content parts and the JSON forms and digests the event tables store. Its JSON forms are
// written by the struct writer: records with members in their order, maps with keys sorted,
// compact, U+2028 and U+2029 raw. The event digest leaves out the event identifier and the
// observed time, so a re-delivery observed at another time has the same digest, while any
// change of sender facts, text, parts, relation, lifecycle, activation or extensions
// changes it.
//
// An event is a plain value that its constructors fill and every operation only reads; every
// function is pure and thread-safe. Every refusal is `ErrConversationEvent`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/envelope.h"

namespace quorvel::corestore {

// A message named by its provider identity.
struct ProviderReference {
  std::string AccountID;
  std::string ChatID;
  std::string ProviderMessageID;
  bool operator==(const ProviderReference&) const = default;
};

struct ConversationRelation {
  std::string Kind;           // "reply", "quote" or "thread"
  std::string TargetEventID;  // the stable event identifier of the target
  std::optional<ProviderReference> ProviderTarget;
  bool operator==(const ConversationRelation&) const = default;
};

struct ConversationTextEvent {
  std::string id;        // the stable event identifier
  std::string transport;  // "telegram", "whatsapp", "local_tui", ...
  std::string provider;   // the provider message identifier (the envelope's TransportID)
  MessageEnvelope message;
  base::Time observed;  // when the system observed the message, UTC
  bool owner = false;
  bool activated = false;
  bool command = false;   // the message is only a chat command
  bool prepared = false;  // set by every constructor; operations refuse an event without it
  // Empty for messages of people; else the system source that made the event
  // ("conversation_continuation", "transcript", ...).
  std::string syntheticSource;
  // Canonical content parts; none: the one text part of the message.
  std::optional<std::vector<std::string>> contentParts;
  std::vector<std::string> mentions;
  // Provider extensions, key -> raw JSON value; none: derived from the synthetic source.
  std::optional<std::map<std::string, std::string>> providerFacts;
  std::string lifecycle;  // empty reads as "visible"
  std::optional<ConversationRelation> relationOverride;
  // The JSON form of the request to admit this message to the sentinel pipeline.
  std::optional<std::string> sentinel;

  std::string EventID() const { return id; }
  std::string Transport() const { return transport; }
  // The content parts array.
  base::Result<std::string> partsJSON() const;
  // The metadata object; refused for an unprepared event and for one with neither a message
  // text nor content parts.
  base::Result<std::string> metadataJSON() const;
  // SHA-256 (lower-case hexadecimal) of the digest preimage; refused as the metadata is.
  base::Result<std::string> eventDigest() const;
  // The event value: metadata, content parts and relation in one object with sorted keys.
  base::Result<std::string> ValueJSON() const;
  // The relation override, else a "reply" to the envelope's reply identifier, else none.
  std::optional<ConversationRelation> relation() const;
  // The form stored in `messages`: the envelope with its text cut to at most 4,096 bytes on
  // a character boundary.
  MessageEnvelope projection() const;
  // A copy with the owner and activated admission flags replaced; everything else, the
  // command-only flag included, stays. The digest follows the flags.
  ConversationTextEvent WithAdmission(bool owner, bool activated) const;
  // A copy carrying the sentinel ingress request `request` (its JSON form, an object).
  base::Result<ConversationTextEvent> WithSentinel(std::string_view request) const;
};

// The stable event identifier. Every part must be valid UTF-8 and not blank.
base::Result<std::string> stableTextEventID(std::string_view transport, std::string_view account,
                                            std::string_view chat, std::string_view provider);

// The event of a plain text message of a person on "local_tui", "whatsapp" or "telegram".
// Refused unless the envelope is valid, has no media, has a text that is not blank, a sender
// that is not blank and a transport identifier without surrounding white space, the observed
// time lies in the years 0 to 9999, the parts array stays within 1,048,578 bytes and the
// metadata within 65,536. A blank sender display and a blank reply identifier become absent;
// a reply identifier is trimmed.
base::Result<ConversationTextEvent> NormalizeConversationText(std::string_view transport,
                                                              const MessageEnvelope& message,
                                                              base::Time observed, bool owner,
                                                              bool activated, bool command);

// The JSON forms of one event, computed once for the writers.
struct conversationEventForms {
  std::string parts;         // the content parts array
  std::string partsDigest;   // its SHA-256
  std::string sender;        // the sender record
  std::string activation;    // the activation record
  std::string mentions;      // the mentions array
  std::string extensions;    // the provider extensions object
  std::string metadata;      // the metadata object
  std::string digest;        // the event digest
  std::optional<std::string> relation;  // the relation record
};
// Refused as `metadataJSON` is.
base::Result<conversationEventForms> conversationEventFormsOf(const ConversationTextEvent& event);

}  // namespace quorvel::corestore
