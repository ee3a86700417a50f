// The structured final answer every model must give, and its parser.
//
// A final answer is one JSON object with exactly the members "kind" ("text", "no_reply" or,
// where reactions are allowed, "reaction"), "text", "reaction" and "reply_to_trigger". Run
// requests carry one of three output schemas: the local schema, the reaction schema (only
// for external runs on WhatsApp and Telegram accounts) and the watch schema of watch
// evaluations. Schemas are compared only in canonical stored JSON, so key order and white
// space of a request's schema do not matter.
//
// All functions are pure and may run on any thread at the same time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::conversation {

// A parsed final answer: exactly one of a non-empty `Answer`, `NoReply` or a non-empty
// `Reaction` after a successful parse; all empty after a failed one.
struct LocalPresentation {
  std::string Reaction;
  std::string Answer;  // exactly as the model wrote it, not trimmed
  bool NoReply = false;
  bool ReplyToTrigger = false;  // only ever true with a text answer
  friend bool operator==(const LocalPresentation&, const LocalPresentation&) = default;
};

// The local schema in canonical form (277 bytes): kinds "text" and "no_reply".
std::string LocalOutputSchema();
// The reaction schema (288 bytes, kinds "text", "no_reply", "reaction") when `reactions`,
// else the local schema.
std::string OutputSchema(bool reactions);
// The watch schema: the local schema with a required "watch_assessment" and its definitions.
std::string WatchOutputSchema();
// Whether `schema` is the watch schema (in canonical form).
bool IsWatchSchema(std::string_view schema);

// Whether a run under `schema` may answer with a reaction: false for the local and the
// watch schema, true for the reaction schema on an `external` run (its thread key names an
// account other than "local"). `ErrPresentation` for any other schema, the reaction schema
// on a run that is not external included.
base::Result<bool> SchemaReactions(std::string_view schema, bool external);

// Parses a final answer. `ErrPresentation` for a text that is empty, over 16 MiB or not
// admissible JSON, anything but an object of exactly the four members (none repeated, none
// null, each of its JSON type), a blank text answer, a kind with members it does not allow,
// a reaction where reactions are not allowed, or a reaction that is not one emoji grapheme.
base::Result<LocalPresentation> ParsePresentation(std::string_view raw, bool reactions);

// Parses a model's final answer under the request's `schema`: `SchemaReactions` decides
// whether reactions are allowed (its error is returned), then `ParsePresentation`. An answer
// under the watch schema is refused with `corestore::ErrPendingControl`: watch evaluations
// and their assessment records are not part of this build yet, and a watch answer must not
// be read as if it were a plain one.
base::Result<LocalPresentation> ParseOutput(std::string_view raw, std::string_view schema,
                                            bool external);

// `LogicalAnswer`: `text` without the bidirectional formatting characters U+061C, U+200E,
// U+200F, U+202A to U+202E and U+2066 to U+2069; everything else stays in order, nothing is
// trimmed; a byte that is not valid UTF-8 becomes U+FFFD.
std::string LogicalAnswer(std::string_view text);

// The prompt of an ambient participation turn: the participation template with the
// conversation `context` and the trigger `input`, or with `watch` the watch-evaluation
// template with the destination context and the accepted watch with its source. The
// substituted texts are not scanned again, so braces inside them stay as they are.
std::string ParticipationPrompt(std::string_view context, std::string_view input, bool watch);

}  // namespace quorvel::conversation
