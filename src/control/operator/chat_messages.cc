#include "control/operator/chat_messages.h"

#include <nlohmann/json.hpp>

#include "control/operator/chat_runs.h"
#include "control/operator/internal/json_body.h"
#include "control/operator/local_chat_admission.h"
#include "storage/corestore/identifiers.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;

namespace {

constexpr auto kReadLimit = std::chrono::seconds(2);
constexpr int64_t kListMax = 1000;
constexpr size_t kAcceptBytesMax = 8192;
constexpr size_t kAcceptItemsMax = 128;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

nlohmann::json MessageObject(const corestore::MessageEnvelope& m) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  return {{"from_me", m.FromMe},
          {"reply_to_transport_id", optional(m.ReplyToTransportID)},
          {"sender_display", optional(m.SenderDisplay)},
          {"sender_id", m.SenderID},
          {"text", optional(m.Text)},
          {"timestamp", operatorAPITime(m.Timestamp.ToWall())},
          {"transport_id", m.TransportID}};
}

}  // namespace

std::optional<int> chatQuality(std::string_view text) {
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (whole != "0" && whole != "1") return std::nullopt;
  if (fraction.size() > 3) return std::nullopt;
  int value = 0, scale = 100;
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    value += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == "1") return value == 0 ? std::optional<int>(1000) : std::nullopt;
  return value;
}

std::optional<std::string> chatRepresentation(const httpserver::Request& request) {
  size_t bytes = 0, items = 0;
  int page = 0, transcript = 0;
  for (std::string_view value : request.HeaderValues("Accept")) {
    for (unsigned char c : value) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    bytes += value.size();
    if (bytes > kAcceptBytesMax) return std::nullopt;
    for (std::string_view item : Split(value, ',')) {
      if (++items > kAcceptItemsMax) return std::nullopt;
      std::vector<std::string_view> parts = Split(item, ';');
      std::string_view type = Trim(parts[0]);
      if (SameFold(type, "application/vnd.kelm.chat-session-messages+json") ||
          SameFold(type, "application/vnd.kelm.chat-transcript+json")) {
        return std::nullopt;
      }
      int* best = nullptr;
      if (SameFold(type, "application/vnd.quorvel.chat-session-messages+json")) best = &page;
      if (SameFold(type, "application/vnd.quorvel.chat-transcript+json")) best = &transcript;
      if (best == nullptr) continue;
      std::optional<int> quality;
      for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view parameter = Trim(parts[i]);
        size_t eq = parameter.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        if (!SameFold(Trim(parameter.substr(0, eq)), "q")) continue;
        if (quality) return std::nullopt;
        quality = chatQuality(Trim(parameter.substr(eq + 1)));
        if (!quality) return std::nullopt;
      }
      *best = std::max(*best, quality.value_or(1000));
    }
  }
  if (page > 0 && page >= transcript) return "page";
  if (transcript > 0) return "transcript";
  return "messages";
}

Result<std::shared_ptr<const ChatMessages>> ChatMessages::New(
    const Authenticator& auth, std::shared_ptr<corestore::Store> store) {
  if (!auth.runtime() || !store) return Error(ErrUnavailable);
  std::shared_ptr<ChatMessages> m(new ChatMessages(auth));
  m->store_ = std::move(store);
  return std::shared_ptr<const ChatMessages>(std::move(m));
}

void ChatMessages::Get(httpserver::Request& r, httpserver::ResponseWriter& w) const {
  auto query = strictQuery(r.query, "before limit");
  std::optional<uint64_t> limit = query ? surfaceUint(*query, "limit", 100) : std::nullopt;
  if (!limit) return w.Write(400, "");
  if (!auth_.authenticate(r.context, r, false, false).ok()) return w.Write(401, "");
  const std::string& value = r.Param("session");
  if (!localSessionIdentifier(value)) return errorJSON(w, 400, "invalid session id");
  auto representation = chatRepresentation(r);
  if (!representation) return errorJSON(w, 406, "unsupported chat media type");
  const bool paged = *representation == "page";
  const uint64_t page_limit = std::clamp<uint64_t>(*limit, 1, 500);

  std::string account = "local", chat = "tui:" + value;
  bool local = true;
  std::optional<std::string> before;
  int64_t read_limit = kListMax;
  std::string session_id;
  if (paged) {
    auto id = corestore::normalizedUUID(value);
    if (!id) {
      return errorJSON(w, 400, "typed session message paging requires a UUID session identity",
                       "invalid_session_scope");
    }
    auto session = store_->ChatSession(r.context, *id);
    if (!session.ok()) return errorJSON(w, 500, "session could not be read", "storage_error");
    if (!*session) return errorJSON(w, 404, "session not found", "not_found");
    account = (*session)->AccountID;
    chat = (*session)->ConversationID;
    local = account == "local";
    if (auto it = query->find("before"); it != query->end()) before = it->second;
    read_limit = static_cast<int64_t>(page_limit) + 1;
    session_id = *id;
  }
  base::CancelScope ctx = base::WithTimeout(r.context, kReadLimit);
  auto history = store_->ConversationHistoryForDisplay(ctx, account, chat, local, before, read_limit);
  if (!history.ok()) return errorJSON(w, 500, "messages could not be read");
  std::vector<corestore::MessageEnvelope>& messages = *history;
  bool has_more = false;
  if (paged && messages.size() > page_limit) {
    has_more = true;
    messages.erase(messages.begin(), messages.begin() + (messages.size() - page_limit));
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : messages) list.push_back(MessageObject(m));
  if (paged) {
    nlohmann::json next = has_more ? nlohmann::json(messages.front().TransportID) : nullptr;
    return credentialJSON(w, 200,
                          {{"has_more", has_more},
                           {"messages", std::move(list)},
                           {"next_before", std::move(next)},
                           {"session_id", session_id}});
  }
  if (*representation == "messages") return credentialJSON(w, 200, list);
  auto artifacts = store_->ListArtifacts(ctx, kListMax);
  if (!artifacts.ok()) return errorJSON(w, 500, "artifacts could not be read");
  nlohmann::json links = nlohmann::json::array();
  for (const auto& a : *artifacts) {
    if (!a.AccountID || !a.ChatID || *a.AccountID != account || *a.ChatID != chat) continue;
    links.push_back({{"created_at", a.CreatedAt},
                     {"digest", a.Digest},
                     {"display_name", a.DisplayName ? nlohmann::json(*a.DisplayName) : nullptr},
                     {"mime_type", a.MIMEType},
                     {"size", a.Size},
                     {"url", "/api/v1/artifacts/" + a.Digest + "/content"}});
  }
  credentialJSON(w, 200, {{"artifacts", std::move(links)}, {"messages", std::move(list)}});
}

}  // namespace quorvel::operator_
