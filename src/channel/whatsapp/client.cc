#include "channel/whatsapp/client.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/fs.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "channel/whatsapp/internal/reply.h"

namespace quorvel::whatsapp {

namespace {

using corestore::OwnedValue;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kDefaultTimeout = seconds(90);
constexpr auto kStickerPackTimeout = seconds(180);
constexpr auto kConnectTimeout = seconds(5);
constexpr auto kGroupAdminBound = seconds(2);
constexpr auto kReadMessageBound = milliseconds(1500);
constexpr size_t kReadBuffer = 4096;

base::Error notDispatched(std::string message) {
  return NewFailure(false, base::Error::Message(std::move(message)));
}
base::Error dispatched(std::string message) {
  return NewFailure(true, base::Error::Message(std::move(message)));
}

OwnedValue optionalText(const std::optional<std::string>& text) {
  return text ? OwnedValue(*text) : OwnedValue();
}
OwnedValue texts(const std::vector<std::string>& list) {
  OwnedValue::List out(list.begin(), list.end());
  return out;
}
OwnedValue optionalTexts(const std::optional<std::vector<std::string>>& list) {
  return list ? texts(*list) : OwnedValue();
}

bool utf8(std::string_view text) { return base::json::ValidUTF8(text); }

// Overwrites bytes that are refused after reading.
void zero(std::string* bytes) {
  volatile char* p = bytes->data();
  for (size_t i = 0; i < bytes->size(); ++i) p[i] = 0;
  bytes->clear();
}

// A connected Unix stream socket, or the connection error.
base::Result<base::fs::Fd> dial(const base::Context& ctx, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::fs::SystemError("connect " + path, ENAMETOOLONG);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::CancelScope bound = base::WithTimeout(ctx, kConnectTimeout);
  while (true) {
    QUORVEL_RETURN_IF_ERROR(bound.context().Err());
    base::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return base::fs::SystemError("socket", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return base::fs::SystemError("socket mode", errno);
      }
      return fd;
    }
    int err = errno;
    // A full listen queue refuses a non-blocking connect; try again shortly.
    if (err != EAGAIN) return base::fs::SystemError("connect " + path, err);
    QUORVEL_RETURN_IF_ERROR(base::Sleep(bound, milliseconds(10)));
  }
}

base::Status setDeadline(int fd, const base::Context& ctx) {
  std::optional<base::TimePoint> deadline = ctx.Deadline();
  if (!deadline) return base::Status();
  auto left = std::max(*deadline - ctx.clock().Now(), base::Duration(std::chrono::microseconds(1)));
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return base::fs::SystemError("set connection deadline", errno);
  }
  return base::Status();
}

// The "is_admin" member of a group administrator answer, false unless it is a boolean true.
base::Result<std::string> groupAdmin(const std::string& value) {
  auto members = corestore::rawObjectMembers(value);
  if (!members) return base::Error::Message("invalid WhatsApp group administrator response");
  bool admin = false;
  for (const auto& [name, raw] : *members) {
    if (name == "is_admin") admin = raw == "true";
  }
  return std::string(admin ? "true" : "false");
}

}  // namespace

base::Result<std::string> decodeReply(std::string_view reply) {
  if (!reply.empty() && reply.back() == '\n') reply.remove_suffix(1);
  std::optional<std::string> canonical = corestore::CanonicalStoredJSON(reply);
  if (!canonical) return dispatched("decode native WhatsApp response");
  auto members = corestore::rawObjectMembers(*canonical);
  if (!members) return dispatched("decode native WhatsApp response");
  std::optional<bool> ok;
  std::string value = "null";
  std::optional<std::string> error;
  for (const auto& [name, raw] : *members) {
    if (name == "ok") {
      if (raw != "true" && raw != "false") return dispatched("decode native WhatsApp response");
      ok = raw == "true";
    } else if (name == "value") {
      value = std::string(raw);
    } else if (name == "error") {
      if (raw == "null") continue;
      auto text = corestore::decodeText(raw);
      if (!text.ok()) return dispatched("decode native WhatsApp response");
      error = *text;
    }
  }
  if (!ok) return dispatched("decode native WhatsApp response");
  if (*ok) return value;
  return dispatched(error ? *error : "native WhatsApp request failed");
}

base::Error NewFailure(bool dispatched, base::Error err) {
  std::string message = err.message();
  return base::Error::OpaqueTyped(Failure{dispatched}, std::move(message), {std::move(err)});
}

base::Result<std::string> Client::call(const base::Context& ctx, const Request& request) const {
  return callLimitTimeout(ctx, request, kMaxReplyBytes, kDefaultTimeout);
}

base::Result<std::string> Client::callLimitTimeout(const base::Context& ctx, const Request& request,
                                                   size_t reply_limit,
                                                   base::Duration timeout) const {
  if (Socket.empty() || !CheckControl) {
    return notDispatched("WhatsApp transport requires current Control ownership");
  }
  if (base::Status s = CheckControl(ctx); !s.ok()) return NewFailure(false, s.error());
  OwnedValue::Map members = request.Members;
  members.emplace_back("kind", request.Kind);
  std::optional<std::string> line = corestore::encodeOwnedValue(OwnedValue(std::move(members)));
  if (!line) return notDispatched("invalid WhatsApp request");
  if (line->size() > kMaxRequestBytes) return notDispatched("WhatsApp request is too large");

  base::CancelScope bounded = base::WithTimeout(ctx, timeout);
  const base::Context& bctx = bounded.context();
  auto conn = dial(bctx, Socket);
  if (!conn.ok()) {
    return NewFailure(false, std::move(conn).error().Wrap("native WhatsApp transport is unavailable"));
  }
  base::fs::Fd fd = std::move(conn).value();
  // An ended context breaks any blocked write or read; the registration is removed (and a
  // running hook waited for) before the descriptor closes.
  const int raw = fd.get();
  base::HookRegistration breaker = base::AfterFunc(bctx, [raw] { ::shutdown(raw, SHUT_RDWR); });
  if (base::Status s = setDeadline(raw, bctx); !s.ok()) return NewFailure(false, s.error());
  if (ExpectedPID) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(raw, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return NewFailure(false, base::fs::SystemError("read WhatsApp peer credentials", errno));
    }
    if (len != sizeof cred || cred.pid <= 0 || static_cast<uint32_t>(cred.pid) != *ExpectedPID) {
      return notDispatched("native WhatsApp peer PID did not match configured process");
    }
  }
  if (base::Status s = CheckControl(bctx); !s.ok()) return NewFailure(false, s.error());
  if (base::Status s = bctx.Err(); !s.ok()) return NewFailure(false, s.error());

  line->push_back('\n');
  // From the first byte written on, the transport may act on the request.
  size_t written = 0;
  while (written < line->size()) {
    ssize_t n = ::send(raw, line->data() + written, line->size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (base::Status s = bctx.Err(); !s.ok()) return NewFailure(true, s.error());
      return NewFailure(true, base::fs::SystemError("write WhatsApp request",
                                                    n < 0 ? errno : EPIPE));
    }
    written += static_cast<size_t>(n);
  }
  if (::shutdown(raw, SHUT_WR) != 0) {
    return NewFailure(true, base::fs::SystemError("close WhatsApp request", errno));
  }
  std::string reply;
  char buffer[kReadBuffer];
  while (reply.size() <= reply_limit && reply.find('\n') == std::string::npos) {
    size_t want = std::min(sizeof buffer, reply_limit + 1 - reply.size());
    ssize_t n = ::recv(raw, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (base::Status s = bctx.Err(); !s.ok()) return NewFailure(true, s.error());
      return NewFailure(true, base::fs::SystemError("read WhatsApp response", errno));
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  if (size_t nl = reply.find('\n'); nl != std::string::npos) {
    reply.resize(nl + 1);
  } else if (base::Status s = bctx.Err(); !s.ok()) {
    return NewFailure(true, s.error());  // the ended context broke the read
  }
  if (reply.size() > reply_limit) return dispatched("native WhatsApp response exceeds its byte limit");
  return decodeReply(reply);
}

base::Result<std::string> Client::SendText(const base::Context& ctx,
                                           const SendTextRequest& r) const {
  bool valid = utf8(r.ChatID) && utf8(r.Text) && (!r.ReplyTo || utf8(*r.ReplyTo)) &&
               (!r.ReplyToSender || utf8(*r.ReplyToSender));
  for (const std::string& m : r.Mentions) valid = valid && utf8(m);
  if (!valid) return notDispatched("WhatsApp request contains invalid UTF-8");
  return call(ctx, {"send_text",
                    {{"chat_id", r.ChatID},
                     {"text", r.Text},
                     {"reply_to", optionalText(r.ReplyTo)},
                     {"reply_to_sender", optionalText(r.ReplyToSender)},
                     {"mentions", texts(r.Mentions)}}});
}

base::Result<std::string> Client::SendFile(const base::Context& ctx,
                                           const SendFileRequest& r) const {
  OwnedValue::Map m = {{"chat_id", r.ChatID},
                       {"path", r.Path},
                       {"mime_type", optionalText(r.MIMEType)},
                       {"caption", optionalText(r.Caption)},
                       {"voice", r.Voice},
                       {"sticker", r.Sticker},
                       {"document", r.Document}};
  if (r.DurationSeconds) m.emplace_back("duration_seconds", uint64_t{*r.DurationSeconds});
  return call(ctx, {"send_file", std::move(m)});
}

base::Result<std::string> Client::CreatePoll(const base::Context& ctx,
                                             const CreatePollRequest& r) const {
  return call(ctx, {"create_poll",
                    {{"chat_id", r.ChatID},
                     {"question", r.Question},
                     {"options", texts(r.Options)},
                     {"selectable", uint64_t{r.Selectable}}}});
}

base::Result<std::string> Client::SendStickerPack(const base::Context& ctx,
                                                  const SendStickerPackRequest& r) const {
  return callLimitTimeout(ctx,
                          {"send_sticker_pack",
                           {{"chat_id", r.ChatID},
                            {"pack_id", r.PackID},
                            {"name", r.Name},
                            {"description", optionalText(r.Description)},
                            {"paths", optionalTexts(r.Paths)}}},
                          kMaxReplyBytes, kStickerPackTimeout);
}

base::Result<std::string> Client::EditText(const base::Context& ctx,
                                           const EditTextRequest& r) const {
  return call(ctx, {"edit_text",
                    {{"chat_id", r.ChatID}, {"message_id", r.MessageID}, {"text", r.Text}}});
}

base::Result<std::string> Client::Revoke(const base::Context& ctx, const RevokeRequest& r) const {
  return call(ctx, {"revoke", {{"chat_id", r.ChatID}, {"message_id", r.MessageID}}});
}

base::Result<std::string> Client::React(const base::Context& ctx, const ReactRequest& r) const {
  if (!utf8(r.ChatID) || !utf8(r.MessageID) || !utf8(r.Reaction)) {
    return notDispatched("invalid WhatsApp reaction");
  }
  if (r.Sender && !utf8(*r.Sender)) return notDispatched("invalid WhatsApp reaction sender");
  return call(ctx, {"react",
                    {{"chat_id", r.ChatID},
                     {"message_id", r.MessageID},
                     {"reaction", r.Reaction},
                     {"sender", optionalText(r.Sender)}}});
}

base::Result<std::string> Client::VotePoll(const base::Context& ctx,
                                           const VotePollRequest& r) const {
  return call(ctx, {"vote_poll",
                    {{"chat_id", r.ChatID},
                     {"poll_id", r.PollID},
                     {"options", optionalTexts(r.Options)}}});
}

base::Result<std::string> Client::ReadPoll(const base::Context& ctx,
                                           const ReadPollRequest& r) const {
  return call(ctx, {"read_poll", {{"chat_id", r.ChatID}, {"poll_id", r.PollID}}});
}

base::Result<std::string> Client::InspectChat(const base::Context& ctx,
                                              const InspectChatRequest& r) const {
  return call(ctx, {"inspect_chat",
                    {{"chat_id", r.ChatID},
                     {"include_pictures", r.IncludePictures},
                     {"participant_limit", r.ParticipantLimit}}});
}

base::Status Client::SetTyping(const base::Context& ctx, std::string_view chat,
                               bool active) const {
  if (!utf8(chat)) return notDispatched("WhatsApp typing chat is invalid UTF-8");
  return call(ctx, {"typing", {{"chat_id", std::string(chat)}, {"typing", active}}}).status();
}

base::Result<bool> Client::IsGroupAdmin(const base::Context& ctx, std::string_view chat,
                                        std::string_view sender) const {
  if (!utf8(chat) || !utf8(sender)) {
    return base::Error::Message("invalid WhatsApp group administrator identity");
  }
  base::CancelScope bound = base::WithTimeout(ctx, kGroupAdminBound);
  QUORVEL_ASSIGN_OR_RETURN(std::string value,
                           call(bound, {"is_group_admin",
                                        {{"chat_id", std::string(chat)},
                                         {"sender_id", std::string(sender)}}}));
  QUORVEL_ASSIGN_OR_RETURN(std::string admin, groupAdmin(value));
  return admin == "true";
}

base::Result<std::string> Client::ReadMessage(const base::Context& ctx, std::string_view chat,
                                              std::string_view message) const {
  if (!utf8(chat) || !utf8(message)) return base::Error::Message("invalid WhatsApp quote identity");
  base::CancelScope bound = base::WithTimeout(ctx, kReadMessageBound);
  return callLimitTimeout(
      bound,
      {"read_message", {{"chat_id", std::string(chat)}, {"message_id", std::string(message)}}},
      kMaxMessageReplyBytes, kDefaultTimeout);
}

base::Result<std::string> Client::HistoryAnchor(const base::Context& ctx,
                                                std::string_view chat) const {
  return call(ctx, {"history_anchor", {{"chat_id", std::string(chat)}}});
}

base::Result<std::string> Client::BackfillHistory(const base::Context& ctx, std::string_view chat,
                                                  uint32_t count) const {
  return call(ctx, {"backfill_history", {{"chat_id", std::string(chat)}, {"count", uint64_t{count}}}});
}

base::Result<std::string> Client::Doctor(const base::Context& ctx) const {
  return call(ctx, {"doctor", {}});
}

base::Result<std::string> Client::DownloadMedia(const base::Context& ctx, std::string_view home,
                                                std::string_view chat, std::string_view message,
                                                std::optional<std::string_view> locator) const {
  std::string_view id = message;
  if (locator && !base::TrimSpace(*locator).empty()) id = base::TrimSpace(*locator);
  if (home.empty() || home.front() != '/' || chat.empty() || !utf8(chat) || id.empty() ||
      id.size() > kMaxMediaLocatorBytes || !utf8(id)) {
    return base::Error::Message("invalid scoped WhatsApp media identity");
  }
  const Request request{"download_media",
                        {{"chat_id", std::string(chat)}, {"message_id", std::string(id)}}};
  base::Duration wait = milliseconds(250);
  std::optional<std::string> value;
  for (int attempt = 1;; ++attempt) {
    auto got = call(ctx, request);
    if (got.ok()) {
      value = std::move(got).value();
      break;
    }
    if (attempt == 4) return std::move(got).error();
    QUORVEL_RETURN_IF_ERROR(base::Sleep(ctx, wait));
    wait *= 3;
  }

  const base::Error no_path = base::Error::Message("native WhatsApp media response has no private path");
  auto members = corestore::rawObjectMembers(*value);
  if (!members) return no_path;
  std::string path;
  for (const auto& [name, raw] : *members) {
    if (name != "path") continue;
    auto text = corestore::decodeText(raw);
    if (!text.ok()) return no_path;
    path = *text;
  }
  if (path.empty() || path.front() != '/') return no_path;

  char resolved_home[PATH_MAX];
  char resolved_path[PATH_MAX];
  if (::realpath(std::string(home).c_str(), resolved_home) == nullptr) {
    return base::fs::SystemError("resolve Quorvel home", errno);
  }
  if (::realpath(path.c_str(), resolved_path) == nullptr) {
    return base::fs::SystemError("resolve WhatsApp media handoff", errno);
  }
  std::string_view root(resolved_home);
  std::string_view file(resolved_path);
  bool inside = root == "/" ? file.size() > 1
                            : file.size() > root.size() + 1 && file.substr(0, root.size()) == root &&
                                  file[root.size()] == '/';
  if (!inside) return base::Error::Message("native WhatsApp media escaped Quorvel home");

  QUORVEL_ASSIGN_OR_RETURN(base::fs::Fd fd, base::fs::OpenPath(resolved_path, O_RDONLY));
  QUORVEL_ASSIGN_OR_RETURN(struct stat st, base::fs::Fstat(fd.get()));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxMediaBytes) {
    return base::Error::Message("native WhatsApp media handoff is not a bounded regular file");
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, base::fs::ReadAtMost(fd.get(), kMaxMediaBytes + 1));
  if (bytes.size() > kMaxMediaBytes) {
    zero(&bytes);
    return base::Error::Message("native WhatsApp media exceeds100MiB");
  }
  if (base::Status s = CheckControl(ctx); !s.ok()) {
    zero(&bytes);
    return s.error();
  }
  return bytes;
}

}  // namespace quorvel::whatsapp
