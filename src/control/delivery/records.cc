// The lane's records: sentinels, failure classes, the payload and action readers, provider
// receipts and the working-signal reactions.
#include <map>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "control/delivery/internal/lane.h"
#include "control/delivery/internal/members.h"
#include "storage/corestore/delivery/action.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::delivery {

const base::Sentinel ErrAuthority("delivery lacks current original authority");
const base::Sentinel ErrUnsupported("delivery action requires its source adapter");

using base::json::Value;

base::Error NewSuperseded(std::string reason) {
  std::string message = reason;
  return base::Error::Typed(Superseded{std::move(reason)}, std::move(message));
}

base::Error failure(std::string_view cls, std::string reason, bool retryable) {
  return base::Error::Typed(DispatchFailure{std::string(cls), retryable}, std::move(reason));
}

base::Error permanent(std::string reason) { return failure(kPermanent, std::move(reason), false); }

bool Payload::HasRelay() const {
  return (Relay && *Relay != "null") || Source.starts_with("agent-relay:");
}

base::Result<std::pair<Action, std::string>> decodeAction(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(std::string normal, corestore::NormalizeDeliveryAction(raw));
  auto parsed = base::json::Parse(normal);
  if (!parsed.ok() || !parsed->is_object()) return ErrAuthority;
  const Value& o = *parsed;
  Action a;
  namespace m = members;
  std::optional<uint64_t> duration, selectable;
  bool ok = m::Text(o, "pack_id", &a.PackID) && m::Text(o, "name", &a.Name) &&
            m::Text(o, "description", &a.Description) && m::Texts(o, "paths", &a.Paths) &&
            m::Texts(o, "artifact_digests", &a.ArtifactDigests) && m::Text(o, "kind", &a.Kind) &&
            m::Text(o, "text", &a.Text) && m::Text(o, "reply_to", &a.ReplyTo) &&
            m::Text(o, "reply_to_sender", &a.ReplyToSender) &&
            m::Texts(o, "mentions", &a.Mentions) && m::Text(o, "path", &a.Path) &&
            m::Text(o, "media_type", &a.MediaType) && m::Text(o, "caption", &a.Caption) &&
            m::Text(o, "artifact_digest", &a.ArtifactDigest) && m::Bool(o, "sticker", &a.Sticker) &&
            m::Bool(o, "generated", &a.Generated) && m::Bool(o, "voice", &a.Voice) &&
            m::Unsigned(o, "duration_seconds", 4294967295u, &duration) &&
            m::Text(o, "message_id", &a.MessageID) && m::Text(o, "poll_id", &a.PollID) &&
            m::Text(o, "reaction", &a.Reaction) && m::Text(o, "sender", &a.Sender) &&
            m::Text(o, "question", &a.Question) && m::Texts(o, "options", &a.Options) &&
            m::Unsigned(o, "selectable", 255, &selectable) &&
            m::Text(o, "approval_id", &a.ApprovalID);
  if (!ok) return ErrAuthority;
  if (duration) a.DurationSeconds = static_cast<uint32_t>(*duration);
  if (selectable) a.Selectable = static_cast<uint8_t>(*selectable);
  if (const Value* b = m::Get(o, "binding")) {
    if (!b->is_object()) return ErrAuthority;
    PromptBinding binding;
    if (!m::Text(*b, "owner_id", &binding.OwnerID) ||
        !m::Text(*b, "origin_account_id", &binding.OriginAccountID) ||
        !m::Text(*b, "origin_chat_id", &binding.OriginChatID) ||
        !m::Text(*b, "origin_label", &binding.OriginLabel) ||
        !m::Text(*b, "result_account_id", &binding.ResultAccountID) ||
        !m::Text(*b, "result_chat_id", &binding.ResultChatID)) {
      return ErrAuthority;
    }
    a.Binding = std::move(binding);
  }
  return std::make_pair(std::move(a), std::move(normal));
}

base::Result<std::string> encodeAction(const corestore::OwnedValue& value) {
  std::optional<std::string> written = corestore::encodeOwnedValue(value);
  if (!written) return ErrAuthority;
  return corestore::NormalizeDeliveryAction(*written);
}

namespace {

base::Result<Payload> readPayload(std::string_view json) {
  auto parsed = base::json::Parse(json);
  if (!parsed.ok() || !parsed->is_object()) return ErrAuthority;
  const Value& o = *parsed;
  namespace m = members;
  Payload p;
  std::optional<std::string> expires;
  bool ok = m::Text(o, "account_id", &p.AccountID) && m::Text(o, "chat_id", &p.ChatID) &&
            m::Text(o, "source_transport_id", &p.Source) &&
            m::Text(o, "logical_message_transport_id", &p.Logical) &&
            m::Text(o, "delivery_class", &p.Class) && m::Text(o, "expires_at", &expires) &&
            m::Text(o, "u7_notification_id", &p.NotificationID) &&
            m::Text(o, "u7_notification_claim_id", &p.NotificationClaim) &&
            m::Text(o, "effect_slot_prefix", &p.EffectSlotPrefix) &&
            m::Bool(o, "working_status", &p.WorkingStatus);
  if (!ok) return ErrAuthority;
  if (expires) {
    p.ExpiresAt = corestore::parseStoredTime(*expires);
    if (!p.ExpiresAt) return ErrAuthority;
  }
  if (const Value* v = o.Find("action")) p.Action = base::json::Encode(*v);
  if (const Value* v = o.Find("relay")) p.Relay = base::json::Encode(*v);
  if (const Value* v = o.Find("cleanup_of")) p.CleanupOf = base::json::Encode(*v);
  if (const Value* v = o.Find("cleanup_delay_seconds")) p.CleanupDelay = base::json::Encode(*v);
  if (const Value* r = members::Get(o, "control_reply_origin")) {
    if (!r->is_object()) return ErrAuthority;
    corestore::ControlReplyOrigin c;
    if (!m::Text(*r, "agent_id", &c.AgentID) || !m::Text(*r, "account_id", &c.AccountID) ||
        !m::Text(*r, "chat_id", &c.ChatID) || !m::Text(*r, "transport_id", &c.TransportID) ||
        !m::Text(*r, "sender_id", &c.SenderID) || !m::Text(*r, "chat_kind", &c.ChatKind) ||
        !m::Text(*r, "channel", &c.Channel)) {
      return ErrAuthority;
    }
    p.ControlReplyOrigin = std::move(c);
  }
  if (p.AccountID.empty() || p.ChatID.empty()) return ErrAuthority;
  return p;
}

// A text member of a legacy payload; null when it is absent or not a text.
corestore::OwnedValue legacyText(const Value& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->text;
}

}  // namespace

base::Result<Parsed> parsePayload(const DurableJob* job) {
  if (job == nullptr) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(Payload payload, readPayload(job->PayloadJSON));
  std::string raw_action;
  if (job->Kind == "delivery" || job->Kind == "reaction_cleanup") {
    raw_action = payload.Action;
  } else if (job->Kind == "outbound_text" || job->Kind == "outbound_file") {
    auto o = base::json::Parse(job->PayloadJSON);
    if (!o.ok() || !o->is_object()) return ErrAuthority;
    corestore::OwnedValue::Map action;
    if (job->Kind == "outbound_text") {
      action = {{"kind", "send_text"},
                {"text", legacyText(*o, "text")},
                {"reply_to", legacyText(*o, "source_transport_id")},
                {"reply_to_sender", corestore::OwnedValue()},
                {"mentions", corestore::OwnedValue::List{}}};
    } else {
      auto flag = [&](std::string_view key) {
        const Value* v = o->Find(key);
        return v != nullptr && v->kind == Value::Kind::kBool && v->boolean;
      };
      std::optional<uint64_t> seconds;
      if (!members::Unsigned(*o, "duration_seconds", 4294967295u, &seconds)) seconds.reset();
      action = {{"kind", "send_file"},
                {"path", legacyText(*o, "path")},
                {"media_type", legacyText(*o, "media_type")},
                {"caption", legacyText(*o, "caption")},
                {"artifact_digest", legacyText(*o, "artifact_digest")},
                {"sticker", flag("sticker")},
                {"generated", flag("generated")},
                {"voice", false},
                {"duration_seconds", seconds ? corestore::OwnedValue(*seconds)
                                             : corestore::OwnedValue()}};
    }
    QUORVEL_ASSIGN_OR_RETURN(raw_action, encodeAction(action));
  } else {
    return ErrUnsupported;
  }
  QUORVEL_ASSIGN_OR_RETURN(auto decoded, decodeAction(raw_action));
  return Parsed{std::move(payload), std::move(decoded.first), std::move(decoded.second)};
}

base::Result<std::string> ProviderMessageID(std::string_view response) {
  auto parsed = base::json::Parse(response);
  if (!parsed.ok() || !parsed->is_object()) return ErrAuthority;
  // One member table for every path: descending into an object adds its members to it,
  // replacing members of the same name, so later paths see them too.
  std::map<std::string, Value, std::less<>> table;
  for (const auto& [k, v] : parsed->members) table.insert_or_assign(k, v);
  static const std::vector<std::vector<std::string_view>> kPaths = {
      {"id"}, {"message", "id"}, {"message_id"}, {"data", "id"}, {"data", "message_id"},
      {"data", "message", "id"}};
  for (const auto& path : kPaths) {
    bool walked = true;
    for (size_t i = 0; i + 1 < path.size(); ++i) {
      auto it = table.find(path[i]);
      if (it == table.end() || !it->second.is_object()) {
        walked = false;
        break;
      }
      Value nested = it->second;
      for (auto& [k, v] : nested.members) table.insert_or_assign(k, std::move(v));
    }
    if (!walked) continue;
    auto it = table.find(path.back());
    if (it == table.end()) continue;
    if (!it->second.is_string() || it->second.text.empty()) return ErrAuthority;
    return it->second.text;
  }
  return ErrAuthority;
}

base::Result<std::string> telegramReceiptID(std::string_view response) {
  auto parsed = base::json::Parse(response);
  if (!parsed.ok() || !parsed->is_object()) return ErrAuthority;
  const Value* id = parsed->Find("message_id");
  if (id == nullptr || id->kind != Value::Kind::kNumber) return ErrAuthority;
  std::string_view text = id->text;
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return ErrAuthority;
  }
  uint64_t n = 0;
  for (char c : text) n = n * 10 + static_cast<uint64_t>(c - '0');
  if (n > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return ErrAuthority;
  if (n == 0) return std::string("0");
  return (negative ? "-" : "") + std::to_string(n);
}

base::Result<std::string> effectRequest(std::string_view action_json, std::string_view cls) {
  auto members = corestore::rawObjectMembers(action_json);
  if (!members) return ErrAuthority;
  std::vector<corestore::taskPair> pairs;
  for (const auto& [k, raw] : *members) pairs.push_back({k, std::string(raw)});
  if (!cls.empty()) pairs.push_back({"kelm_delivery_class", base::json::Quote(cls)});
  std::optional<std::string> out = corestore::CanonicalStoredJSON(corestore::taskObject(pairs));
  if (!out) return ErrAuthority;
  return *out;
}

const std::map<std::string, std::string>& workingEmoji() {
  static const std::map<std::string, std::string> kTable = {
      {"accepted", "\U0001F440"},
      {"preparing", "\u2699\uFE0F"},
      {"retrieving", "\U0001F4DA"},
      {"searching", "\U0001F50E"},
      {"acquiring-media", "\U0001F4E5"},
      {"transcribing", "\U0001F3A7"},
      {"browsing", "\U0001F310"},
      {"reasoning", "\U0001F9E0"},
      {"composing", "\u270D\uFE0F"},
      {"generating-image", "\U0001F3A8"},
      {"executing", "\U0001F6E0\uFE0F"},
      {"waiting", "\u23F3"},
      {"awaiting-approval", "\U0001F510"},
      {"needs-input", "\u2753"},
      {"retrying", "\U0001F504"},
      {"cancelled", "\U0001F6D1"},
      {"delivering", "\U0001F4E4"},
      {"succeeded", "\u2705"},
      {"failed", "\u26A0\uFE0F"},
      {"clear", ""},
  };
  return kTable;
}

}  // namespace quorvel::delivery
