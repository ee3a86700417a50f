// Content parts: the ordered content of a conversation event (text, images, audio, video,
// files, stickers, locations, contacts, polls, interactions, link previews, calendar-like
// events and native items this system does not understand), each stored in its canonical
// JSON form, and their plain-text rendering used by prompts, history and transcripts.
//
// The canonical form is the contract's "part" variant (chat/surface_contract.h): "kind"
// first, then the kind's members in their order, defaults filled in, absent optional members
// left out. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::corestore {

// The canonical text of one content part. `ErrConversationEvent` for text that is not valid
// stored JSON and for a part that breaks a content rule (a source without blob digest or
// provider media id, a zero width, a blank required text, an entity beyond its text, a
// coordinate out of range, more than 32 phones or e-mail addresses, a poll without options
// or with repeated option ids, an event ending before it starts, a malformed digest); the
// normaliser's `ErrChatSession` for a part of the wrong shape.
base::Result<std::string> normalizeContentPart(std::string_view part);
// The plain text of canonical parts: the texts of "text" parts joined by line feeds, then
// one summary line for each other part that has something to say ("[Image] caption",
// "[Location] label — 52.520008,13.404954", ...). At most 4,096 bytes: a longer rendering
// is cut at a character boundary and ends in "…". Never fails; unreadable members render
// as empty.
std::string contentText(const std::vector<std::string>& parts);
// True when `raw` is a JSON string whose text is not empty after trimming white space.
bool dtoNonblank(std::string_view raw);
// `text` with every run of white space replaced by one space and none at either end.
std::string summaryText(std::string_view text);

}  // namespace quorvel::corestore
