// Caption recovery and the media of a canonical event. A WhatsApp image, video or document
// can arrive first through the live channel with its caption shortened to 512 characters and
// later again, complete, through a history import or a provider recovery; these functions
// decide whether the later copy is exactly the stored event with a longer caption and build
// the completed event, and derive a message's media attachment from an event's content
// parts. Pure functions over values; they never fail, and any thread may call them.
#pragma once

#include <optional>

#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/conversation/text_event.h"

namespace quorvel::corestore {

// The stored event completed with the incoming event's captions, or none when the incoming
// copy differs from the stored one in anything but captions the live path shortened (and
// the observation facts: observed time, owner, activation, chat kind, mention). Only a
// visible WhatsApp image, video or document event without a completion fact is completed;
// the completed event carries the fact "caption_text_complete": true.
std::optional<ConversationTextEvent> recoverHistoryCaption(const ConversationTextEvent& stored,
                                                           const ConversationTextEvent& incoming);

// The attachment of the event's first media part ("image", "audio", "video", "file" or
// "sticker") with the others as its related attachments, in part order; none without media.
std::optional<MediaAttachment> canonicalEventMedia(const ConversationTextEvent& event);

}  // namespace quorvel::corestore
