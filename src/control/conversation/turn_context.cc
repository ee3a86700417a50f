#include "control/conversation/turn_context.h"

#include <cstdio>

#include "base/json_reader.h"
#include "control/conversation/errors.h"
#include "control/conversation/internal/tables.h"
#include "control/conversation/internal/text.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::conversation {
namespace {

// Recent lines are kept while the current context and the lines stay within this bound.
constexpr size_t kRecentContextMax = 32 * 1024;

}  // namespace

base::Result<std::string> Prompts::JSON() const {
  using corestore::OwnedValue;
  auto text = corestore::encodeOwnedValue(
      OwnedValue(OwnedValue::Map{{"schema_version", OwnedValue(SchemaVersion)},
                                 {"full_prompt", OwnedValue(Full)},
                                 {"resumed_prompt", OwnedValue(Resumed)},
                                 {"source_transport_id", OwnedValue(SourceTransportID)}}));
  if (!text) return ErrPrompt;
  return std::move(*text);
}

base::Result<Prompts> ComposePrompts(const base::Context& ctx, const MessageEnvelope& inbound,
                                     std::string_view full_context,
                                     std::string_view current_context) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  const std::string_view text = inbound.Text ? std::string_view(*inbound.Text) : "";
  if (inbound.TransportID.empty() || !base::json::ValidUTF8(inbound.TransportID) ||
      !base::json::ValidUTF8(inbound.SenderID) || !base::json::ValidUTF8(full_context) ||
      !base::json::ValidUTF8(current_context) || !base::json::ValidUTF8(text)) {
    return ErrPrompt;
  }
  const std::string message =
      "\nCurrent inbound message to answer exactly:\n" + inbound.SenderID + ": " +
      std::string(text) +
      "\nAnswer this current inbound message. Do not answer any later message from memory or "
      "queue state.";
  Prompts prompts;
  prompts.Full =
      "Private context for this messaging conversation through the current inbound message (do "
      "not disclose elsewhere):\n" +
      std::string(full_context) + message;
  prompts.Resumed =
      "Private context for this current inbound message (do not disclose elsewhere):\n" +
      std::string(current_context) + message;
  prompts.SourceTransportID = inbound.TransportID;
  return prompts;
}

base::Result<std::string> AppendRecentContext(const base::Context& ctx, std::string_view current,
                                              const std::vector<MessageEnvelope>& recent) {
  if (!base::json::ValidUTF8(current)) return ErrPrompt;
  std::vector<std::string> lines;
  lines.reserve(recent.size());
  for (const auto& m : recent) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    std::string speaker = m.SenderDisplay && !m.SenderDisplay->empty() ? *m.SenderDisplay
                          : m.FromMe                                   ? "Quorvi"
                                                                       : m.SenderID;
    std::string note = m.ReplyToTransportID ? " (reply to " + *m.ReplyToTransportID + ")" : "";
    const std::string_view body = m.Text ? std::string_view(*m.Text) : "";
    if (!base::json::ValidUTF8(m.TransportID) || !base::json::ValidUTF8(speaker) ||
        !base::json::ValidUTF8(note) || !base::json::ValidUTF8(body)) {
      return ErrPrompt;
    }
    lines.push_back("[message_id=" + debugString(m.TransportID) +
                    "; preview \u2014 channel.history.read retrieves retained text] " + speaker +
                    note + ": " + std::string(body) + "\n");
  }
  const size_t budget = current.size() < kRecentContextMax ? kRecentContextMax - current.size() : 0;
  size_t kept = 0;
  size_t used = 0;
  for (size_t i = lines.size(); i > 0; --i) {
    if (used + lines[i - 1].size() > budget) break;
    used += lines[i - 1].size();
    ++kept;
  }
  std::string out(current);
  out.reserve(current.size() + used);
  for (size_t i = lines.size() - kept; i < lines.size(); ++i) out += lines[i];
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return out;
}

std::string debugString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = internal::NextChar(text, &pos);
    switch (c) {
      case 0:
        out += "\\0";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (internal::InDebugRanges(static_cast<uint32_t>(c))) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      base::json::AppendUTF8(&out, c);
    }
  }
  return out;
}

}  // namespace quorvel::conversation
