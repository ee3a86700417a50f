// Quote recovery and the transcription routing decisions of inbound messages.
#include <algorithm>

#include "base/text.h"

#include "base/json_writer.h"
#include "control/operator/auth.h"
#include "control/operator/command_catalog.h"
#include "control/operator/local_chat_decode.h"
#include "control/operator/transport_ingress.h"
#include "control/policy/configuration.h"
#include "control/policy/identity.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr auto kProviderRead = std::chrono::milliseconds(1500);
constexpr size_t kQuotePartMax = 1048576;
constexpr char kQuoteLimitation[] =
    "Provider-recovered quote text exceeds the 1048576-byte encoded-part limit; no text was "
    "retained. Request a smaller extract or the original as a file.";

bool VoiceMedia(const std::optional<corestore::MediaAttachment>& media) {
  return media && (media->Kind == "audio" || media->Kind == "voice" || media->Kind == "ptt");
}

// Without bidirectional formatting characters.
std::string WithoutBidi(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t at = pos;
    uint32_t c = base::NextCodePoint(text, &pos);
    bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                (c >= 0x2066 && c <= 0x2069);
    if (!bidi) out.append(text.substr(at, pos - at));
  }
  return out;
}

}  // namespace

Result<std::string> TransportIngress::recoverQuote(const base::Context& ctx, base::Time now,
                                                   const corestore::MessageEnvelope& m) const {
  if (!m.ReplyToTransportID) return std::string("{}");
  const std::string& target = *m.ReplyToTransportID;
  corestore::Store& store = *config_.Store;
  QUORVEL_ASSIGN_OR_RETURN(bool permitted,
                           store.QuoteRecoveryPermitted(ctx, m.AccountID, m.ChatID, target, true, now));
  if (!permitted) return std::string("{}");
  QUORVEL_ASSIGN_OR_RETURN(bool media, store.TransportQuoteHasMedia(ctx, m.AccountID, m.ChatID, target));
  if (media) return std::string("{}");
  auto stored = store.ReadMessageText(ctx, m.AccountID, m.ChatID, target, std::nullopt, 0, 4);
  if (stored.ok() && *stored && (*stored)->RetainedComplete) return std::string("{}");
  if (!config_.ReadMessage) return Error(corestore::ErrPendingControl);
  Result<std::string> raw = Error(ErrUnavailable);
  {
    base::CancelScope bounded = base::WithTimeout(ctx, kProviderRead);
    raw = config_.ReadMessage(bounded, m.AccountID, m.ChatID, target);
    if (raw.ok() && !bounded.context().Err().ok()) raw = bounded.context().Err();
  }
  if (!raw.ok() || base::TrimSpace(*raw) == "null") return std::string("{}");
  auto quote = corestore::DecodeTransportMessage(*raw);
  if (!quote.ok()) {
    if (quote.status().Is(corestore::ErrPendingControl)) return quote.error();
    return std::string("{}");
  }
  if (quote->AccountID != m.AccountID || quote->ChatID != m.ChatID || quote->TransportID != target) {
    return std::string("{}");
  }
  QUORVEL_ASSIGN_OR_RETURN(
      permitted, store.QuoteRecoveryPermitted(ctx, m.AccountID, m.ChatID, target, quote->FromMe, now));
  if (!permitted) return std::string("{}");
  bool complete = true;
  if (quote->Text) {
    quote->Text = WithoutBidi(*quote->Text);
    base::json::Writer part;
    part.BeginObject()
        .Key("entities").BeginArray().EndArray()
        .Key("kind").String("text")
        .Key("text").String(*quote->Text)
        .EndObject();
    QUORVEL_ASSIGN_OR_RETURN(std::string encoded, canonicalLocal(part.str()));
    if (encoded.size() > kQuotePartMax) {
      quote->Text.reset();
      complete = false;
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string envelope, quote->SourceValueJSON());
  base::json::Writer w;
  w.BeginObject().Key("quoted_message").Raw(envelope).Key("quoted_text_retention").BeginObject();
  w.Key("limitations").BeginArray();
  if (!complete) w.String(kQuoteLimitation);
  w.EndArray().Key("retained_complete").Bool(complete).EndObject().EndObject();
  return canonicalLocal(w.str());
}

Result<corestore::MessageEnvelope> TransportIngress::transcriptionMediaSource(
    const base::Context& ctx, const corestore::MessageEnvelope& request, std::string_view frozen,
    base::Time now) const {
  corestore::MessageEnvelope source = request;
  const bool reply = request.ReplyToTransportID && !request.ReplyToTransportID->empty();
  if (reply && corestore::HasInlineQuotedMedia(request)) {
    source.TransportID = *request.ReplyToTransportID;
    return source;
  }
  if (request.Media || !reply) return source;
  const std::string& target = *request.ReplyToTransportID;
  corestore::Store& store = *config_.Store;
  auto permitted = store.QuoteRecoveryPermitted(ctx, request.AccountID, request.ChatID, target, true, now);
  if (!permitted.ok()) return permitted.error();
  if (!*permitted) return source;
  QUORVEL_ASSIGN_OR_RETURN(auto stored, store.ImageMediaSource(ctx, request.AccountID, request.ChatID, target));
  if (stored && VoiceMedia(stored->Media)) {
    QUORVEL_ASSIGN_OR_RETURN(bool allowed,
                             store.QuoteRecoveryPermitted(ctx, request.AccountID, request.ChatID,
                                                          stored->TransportID, stored->FromMe, now));
    if (allowed) {
      source.TransportID = stored->TransportID;
      source.Media = stored->Media;
    }
    return source;
  }
  auto members = corestore::rawObjectMembers(frozen);
  if (!members) return Error(corestore::ErrData);
  std::string_view quoted;
  for (const auto& [key, raw] : *members) {
    if (key == "quoted_message") quoted = raw;
  }
  if (quoted.empty() || quoted == "null" || quoted == "{}") return source;
  QUORVEL_ASSIGN_OR_RETURN(corestore::MessageEnvelope message,
                           corestore::DecodeTransportMessage(quoted));
  if (message.AccountID != request.AccountID || message.ChatID != request.ChatID ||
      message.TransportID != target) {
    return Error(corestore::ErrData);
  }
  if (VoiceMedia(message.Media)) {
    source.TransportID = message.TransportID;
    source.Media = message.Media;
  }
  return source;
}

Result<bool> TranscriptionRequestRoutes(
    const base::Context& ctx, const configuration::Running* snapshot,
    const corestore::MessageEnvelope& request, std::string_view agent,
    const std::function<Result<bool>(const base::Context&, std::string_view, std::string_view)>&
        hotword) {
  if (snapshot == nullptr || request.FromMe) return false;
  QUORVEL_ASSIGN_OR_RETURN(policy::Configuration authority,
                           policy::decodeConfiguration(snapshot->Revision().value_or(0),
                                                       snapshot->JSON(), snapshot->Digest()));
  QUORVEL_ASSIGN_OR_RETURN(auto routes, transportRoutes(snapshot->JSON()));
  const std::string role = authority.SenderRole(request.AccountID, request.SenderID);
  const transportRoute* route = nullptr;
  std::string name;
  for (const auto& [n, r] : routes) {
    if (r.Account == request.AccountID && policy::BindingChatMatches(r.Conversation, request.ChatID)) {
      route = &r;
      name = n;
      break;
    }
  }
  if (route == nullptr || role == policy::kRoleBlocked || route->Agent != agent) return false;
  bool admitted = std::find(route->Roles.begin(), route->Roles.end(), role) != route->Roles.end();
  std::optional<std::string> caller = policy::NormalizeWhatsAppCaller(request.SenderID);
  for (const std::string& s : route->Senders) {
    admitted = admitted || s == request.SenderID ||
               (caller && policy::NormalizeWhatsAppCaller(s) == caller);
  }
  if (!admitted) return false;
  const std::string text = request.Text.value_or("");
  const std::string word = commandName(text);
  bool command = !word.empty() && (word == "quorvel" || word == "approve" || word == "deny");
  for (const commandMetadata& m : commandCatalog().commands) command = command || m.name == word;
  const std::string& mode = route->Mode;
  if (mode.empty() || mode == "commands") return command;
  if (mode == "all_messages") return true;
  if (mode != "addressed") return Error(ErrUnavailable);
  if (request.MentionedKelm || request.ReplyToKelm || command) return true;
  if (!hotword) return Error(ErrUnavailable);
  return hotword(ctx, name, text);
}

}  // namespace quorvel::operator_
