// Context snapshots: the fixed, hashed description of the context one run of an agent turn
// starts from (the accepted base inputs, the events, relations, participants, continuity
// items and retrieval hits it draws on, the ambient coverage, the budget and the rendered
// base text). A snapshot is exchanged and hashed only in its normal text, the contract's
// "context_snapshot" kind (chat/surface_contract.h).
//
// Its three digests are plain SHA-256 in lower-case hexadecimal:
//   snapshot digest        over the normal text with the value of "snapshot_digest"
//                          replaced by 64 "0" characters;
//   accepted-input digest  over {"schema_version":2,"inputs":<the normal base inputs>,
//                          "supersession_edges":[<the normal edges, sorted>]};
//   rendered digest        over the inline rendered text, or the blob's own digest.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

// The facts of one conversation event a run's context is bound to.
struct ContextEventBinding {
  std::string EventID;        // "event_id"
  uint64_t Sequence = 0;      // "sequence"
  uint64_t Version = 0;       // "content_version"
  std::string ContentDigest;  // "content_digest"
  std::string EventDigest;    // "event_digest"
  bool operator==(const ContextEventBinding&) const = default;
};

// Top-level members of a normal snapshot by name (as `dtoMap` gives them).
using ContextFields = std::map<std::string, std::string, std::less<>>;

// Checks a normal snapshot whose top-level members are `fields`: ranges, ordering and
// uniqueness of the base inputs and edges, the two digests, continuity items, relations,
// recent events, retrieval hits, ambient coverage, budget and rendered base. `ErrContextBase`
// for every refusal; a wrong accepted-input digest is wrapped "accepted input digest: " and a
// wrong snapshot digest "snapshot digest: ", both still `ErrContextBase`.
base::Status validateContextSnapshot(std::string_view normal, const ContextFields& fields);
// Valid UTF-8, not blank after trimming white space, at most 4,096 bytes.
bool contextLabel(std::string_view text);
// The canonical stored JSON of `value`; `ErrContextBase` when it has none (a double, a
// repeated key, text that is not UTF-8).
base::Result<std::string> contextValue(const OwnedValue& value);
// True for a relation (its members as `dtoMap` gives them) without "provider_target", or
// whose provider target has non-blank "account_id", "chat_id" and "provider_message_id".
bool validContextRelation(const std::map<std::string, std::string, std::less<>>& relation);

}  // namespace quorvel::corestore
