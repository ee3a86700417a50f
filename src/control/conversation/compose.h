// The system instructions of an agent run and the fingerprint of everything that shaped
// them, composed from one `PromptInput` (projection.h).
//
// The instructions are English; blocks are switched on by whether the run answers a live
// conversation, whether the destination is a messaging channel, which tools are in the
// run's tool list (a tool's guidance appears exactly when the tool does) and which
// documents, linked agents, caller facts, native capabilities and skills the input carries.
// The composer keeps no state, does no input or output and may run on any number of
// threads at once.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "control/conversation/projection.h"

namespace quorvel::conversation {

struct ComposedPrompt {
  std::string Instructions;
  std::string Fingerprint;  // 64 lower-case hexadecimal digits
};

// `ComposePrompt`: `ErrPrompt`, before any text is produced, for an unlisted destination,
// web-search mode, family tier or caller role, a text that is not UTF-8, or a tool list
// that is not a JSON array (tool entries without a usable "name" are skipped). The
// context's error when it has ended at the start or by the end.
//
// The fingerprint is the SHA-256 of the instructions; for a conversation with a caller, a
// zero byte and the caller's identity; a zero byte and the families' JSON; and a zero byte
// and the canonical tool list. So a change of any family text or of the caller changes the
// fingerprint even where the instructions stay the same.
base::Result<ComposedPrompt> ComposePrompt(const base::Context& ctx, PromptInput input);

}  // namespace quorvel::conversation
