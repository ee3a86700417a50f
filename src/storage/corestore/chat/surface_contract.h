// The chat surface contract: typed JSON documents kept and exchanged by the chat surface and
// the conversation stores (the chat surface snapshot, stored surface events, context
// snapshots, inputs and revisions, runner inputs and projections, content parts, message
// metadata, run and provider failures). Each document kind is a field specification (see
// chat/contract_tables.h); `dtoNormalize` turns a JSON text into the one normal text of its
// kind (members in specification order, every scalar in one written form) or refuses it. Two
// documents of a kind are equal exactly when their normal texts are, so the stores compare,
// hash and store normal texts.
//
// Every refusal is `ErrChatSession`, except that a "value" field refused by
// `approvalValueDocument` keeps `errApprovalEncoding` through every enclosing document. A
// refusal never comes with a partial text.
//
// Beside the normaliser, four tolerant readers (`dtoMap`, `dtoText`, `dtoItems`,
// `dtoUnique`) pick members out of documents that were checked before; they never fail and
// give empty values on faults. Everything here is pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::corestore {

// One entry of a field specification.
struct dtoField {
  std::string name;
  std::string kind;      // the type, with its "?" or "~" presence prefix
  std::string fallback;  // default raw JSON value; empty when there is none
  bool operator==(const dtoField&) const = default;
};

// Splits a specification into its entries, in order: each entry at its first ":", a kind at
// its first "=".
std::vector<dtoField> dtoFields(std::string_view specification);
// The normal text of the JSON object `raw` under `specification`. A member the
// specification does not name is refused, or dropped with `ignore_unknown`; a named member
// given twice, a required member missing or null, and any member that does not normalise are
// refused.
base::Result<std::string> dtoObject(std::string_view raw, std::string_view specification,
                                    bool ignore_unknown);
// The normal text of `raw` as a document of `kind`: an object, variant or enumeration kind
// of the contract, a list "[kind]", a scalar ("s", "id", "time", "u16", "u32", "u64",
// "i64", "f64", "b", "value"), "context_parts" or "event_kind".
base::Result<std::string> dtoNormalize(std::string_view raw, std::string_view kind);

// The normal text of a chat surface snapshot (the "bootstrap" kind). A member repeated within
// one object keeps its later value (the document is first folded as a decoder into a map
// would); `ErrChatSession` for text that is not valid stored JSON of at most 32 MiB.
base::Result<std::string> DecodeChatSurfaceSnapshot(std::string_view raw);
// `DecodeChatSurfaceSnapshot`, then the snapshot's own rules: schema versions 1, an agent,
// draft and agent belonging to the surface's session and agent, no queue before the first
// queue generation, unique keys in every list, and a created resource exactly for inputs
// separated into a turn or a task. `ErrChatSession` otherwise.
base::Status ValidateChatSurfaceSnapshot(std::string_view raw);

// Member name -> raw JSON value of a JSON object (a repeated name keeps its later value);
// empty for anything that is not a JSON object.
std::map<std::string, std::string, std::less<>> dtoMap(std::string_view text);
// The text of a JSON string; empty for anything else (an empty view means absent).
std::string dtoText(std::string_view raw);
// The items of a JSON array as raw values; empty for anything else.
std::vector<std::string> dtoItems(std::string_view raw);
// True when no two items have the same `dtoText` under member `name` (items without it all
// count as the empty text).
bool dtoUnique(const std::vector<std::string>& items, std::string_view name);

}  // namespace quorvel::corestore
