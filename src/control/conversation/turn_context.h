// The user-side prompt of a conversation turn: the blocks that frame the current inbound
// message with what the agent must know about the conversation, and the two prompts built
// from them.
//
// The planner assembles the current context from the recovery context, the correction block
// (`CorrectionContext`) and the quoted-message block (`QuotedTextContext`); the full context
// adds the recent messages of the chat (`AppendRecentContext`). `ComposePrompts` wraps the
// full context (for a fresh runner thread) and the current context alone (for a thread that
// already holds the conversation) around the inbound message; the planner freezes the
// resulting `Prompts` with the operation, so a restarted turn reuses them.
//
// Every block has a hard byte bound, so a turn's prompt stays bounded whatever the history
// holds. All texts are UTF-8; every function refuses other input with `ErrPrompt`. The
// functions keep no state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/conversation/lineage.h"
#include "storage/corestore/conversation/reads.h"

namespace quorvel::conversation {

// An inbound or recent message as the conversation turn store keeps it; the prompt texts read
// its transport and sender identifiers, display name, text, reply target and from-me mark.
using MessageEnvelope = corestore::MessageEnvelope;

// A turn's two prompts, stored as canonical JSON with the operation.
struct Prompts {
  int64_t SchemaVersion = 2;      // "schema_version"
  std::string Full;               // "full_prompt"
  std::string Resumed;            // "resumed_prompt"
  std::string SourceTransportID;  // "source_transport_id"

  // The canonical stored JSON of the record; `ErrPrompt` when it cannot be encoded.
  base::Result<std::string> JSON() const;
};

// The full and the resumed prompt around `inbound`: the sender identifier (never the display
// name) and the message text, after the full context or the current context. `ErrPrompt`
// for an empty transport identifier or a text that is not UTF-8; the context's error when it
// has ended.
base::Result<Prompts> ComposePrompts(const base::Context& ctx, const MessageEnvelope& inbound,
                                     std::string_view full_context,
                                     std::string_view current_context);

// One earlier input of a request that paused after a reasoning failure, as the turn store
// records it (`RetryCorrectionInputs`).
using RetryCorrectionInput = corestore::RetryCorrectionInput;

// The correction block, at most 65,536 bytes: an opening paragraph, the inputs as a
// canonical JSON array in the given order, and a closing paragraph; empty for no inputs.
// The first text keeps at most 32,768 bytes and every later one 2,048 (counted as written
// in JSON), cut on character boundaries and marked truncated when cut. `ErrPrompt` for a
// text that is not UTF-8 or records that leave no room.
base::Result<std::string> CorrectionContext(const std::vector<RetryCorrectionInput>& inputs);

// `current` followed by one line per recent message (oldest first), newest lines kept while
// `current` and the lines stay within 32,768 bytes; an older line after one that does not
// fit is left out too. `ErrPrompt` for a text that is not UTF-8; the context's error when it
// ends.
base::Result<std::string> AppendRecentContext(const base::Context& ctx, std::string_view current,
                                              const std::vector<MessageEnvelope>& recent);

// A retained message as the history store gives it.
struct StoredHistoryMessage {
  std::string TransportID;
  std::string SenderID;
  std::optional<std::string> SenderDisplay;
  base::Time Timestamp;  // never written into a prompt
  std::optional<std::string> Text;
  std::optional<std::string> ReplyToTransportID;
  bool FromMe = false;
};

// One page of a retained message's text, as the store's message text reads give it.
using MessageTextPage = corestore::MessageTextPage;

// The store reads behind the quoted-message block; the message history store implements
// them. Implementations are thread-safe.
class QuotedMessageReader {
 public:
  virtual ~QuotedMessageReader() = default;
  // The message `inbound` replies to, or nullopt when it is not a native reply or the
  // quoted message is not available.
  virtual base::Result<std::optional<StoredHistoryMessage>> QuotedHistoryMessage(
      const base::Context& ctx, const MessageEnvelope& inbound, base::Time now) const = 0;
  // A page of the quoted text frozen with the replying message's operation; nullopt when
  // that operation holds no quoted-message snapshot.
  virtual base::Result<std::optional<MessageTextPage>> ReadQuotedMessageText(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view target, std::string_view source, std::optional<std::string> revision,
      uint64_t offset, size_t max_bytes, base::Time now) const = 0;
  // A page of the retained text of a message.
  virtual base::Result<std::optional<MessageTextPage>> ReadMessageText(
      const base::Context& ctx, std::string_view account, std::string_view chat,
      std::string_view message, std::optional<std::string> revision, uint64_t offset,
      size_t max_bytes) const = 0;
};

// The quoted-message block of a native reply; empty when `inbound` is not one. The lookup's
// error is returned; failed text reads become a notice that the text is unavailable.
base::Result<std::string> QuotedTextContext(const base::Context& ctx,
                                            const QuotedMessageReader& store,
                                            const MessageEnvelope& inbound, base::Time now);

// `debugString`: `text` with NUL, tab, line feed and carriage return as "\0", "\t", "\n",
// "\r", the quotation mark and the backslash escaped with a backslash, every other
// control, format, surrogate, private-use, unassigned, separator (but the space) or
// grapheme-extending code point (Unicode 17.0) as "\u{<hex>}", and everything else as is.
std::string debugString(std::string_view text);

}  // namespace quorvel::conversation
