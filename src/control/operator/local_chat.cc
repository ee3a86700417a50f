#include "control/operator/local_chat.h"

#include <climits>
#include <cstring>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "control/operator/internal/json_body.h"
#include "control/operator/internal/request_body.h"
#include "control/policy/identity.h"
#include "storage/corestore/errors.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr size_t kAttachmentsMax = 4;
constexpr size_t kAttachmentBytesMax = 20971520;

void Wipe(std::string* bytes) {
  volatile char* p = bytes->data();
  for (size_t i = 0; i < bytes->size(); ++i) p[i] = 0;
  bytes->clear();
}

}  // namespace

Result<std::shared_ptr<const LocalChat>> LocalChat::New(const Authenticator& auth,
                                                        LocalChatSubmit submit) {
  if (!auth.runtime() || !submit) return Error(ErrUnavailable);
  std::shared_ptr<LocalChat> chat(new LocalChat(auth));
  chat->submit_ = std::move(submit);
  return std::shared_ptr<const LocalChat>(std::move(chat));
}

void LocalChat::Create(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  const std::string* content_type = request.Header("Content-Type");
  std::optional<std::string> type = content_type ? MediaType(*content_type) : std::nullopt;
  if (!type || !JSONMediaType(*type)) return w.Write(415, "");
  if (request.body.size() > kLocalBodyMax) return w.Write(413, "");
  if (!SyntacticJSON(request.body)) return w.Write(400, "");
  auto decoded = decodeLocalChat(request.body);
  if (!decoded.ok()) return w.Write(422, "");
  if (!auth_.Authenticate(request.context, request, true).ok()) return w.Write(401, "");
  auto accepted = submit_(request.context, request.headers, *decoded);
  if (accepted.ok()) return credentialJSON(w, 202, {{"run_id", accepted->RunID}});
  const Error& err = accepted.error();
  if (err.Is(ErrUnauthorized)) return w.Write(401, "");
  if (err.Is(ErrLocalChatInput)) return errorJSON(w, 400, "invalid local chat request");
  if (err.Is(ErrLocalChatConflict)) {
    return errorJSON(w, 409, "correlation or session identity conflicts with committed state");
  }
  if (err.Is(corestore::ErrPausedRunChanged) || err.Is(corestore::ErrLiveInput)) {
    return errorJSON(w, 409, "the selected paused turn is no longer eligible for correction",
                     "paused_run_changed");
  }
  if (err.Is(corestore::ErrPendingControl)) {
    return errorJSON(w, 503, "this chat workflow requires unavailable Control integration",
                     "local_chat_workflow_unavailable");
  }
  errorJSON(w, 503, "local chat admission unavailable");
}

Result<std::optional<corestore::MediaAttachment>> PrepareLocalAttachments(
    const base::Context& ctx, const std::vector<LocalChatAttachment>& attachments,
    const AttachmentVault* vault) {
  if (attachments.empty()) return std::optional<corestore::MediaAttachment>();
  if (attachments.size() > kAttachmentsMax || vault == nullptr || !vault->Put) {
    return Error(ErrLocalChatInput);
  }
  std::vector<corestore::MediaAttachment> media;
  size_t total = 0;
  for (const auto& a : attachments) {
    std::string mime = policy::asciiLower(base::TrimSpace(a.MIMEType));
    if (a.FileName.empty() || a.FileName.size() > 255 || !ValidLocalAttachmentMIME(mime) ||
        a.DataBase64.find_first_of("\r\n") != std::string::npos) {
      return Error(ErrLocalChatInput);
    }
    std::optional<std::string> bytes = base::Base64Decode(a.DataBase64);
    if (!bytes || bytes->empty()) return Error(ErrLocalChatInput);
    total += bytes->size();
    if (total > kAttachmentBytesMax) {
      Wipe(&*bytes);
      return Error(ErrLocalChatInput);
    }
    auto digest = vault->Put(ctx, *bytes);
    const uint64_t size = bytes->size();
    Wipe(&*bytes);
    if (!digest.ok()) return std::move(digest).error();
    corestore::MediaAttachment m;
    m.Kind = localAttachmentKind(mime);
    m.MIMEType = mime;
    m.Locator = "kelm-vault:" + *digest;
    m.FileName = a.FileName;
    m.ByteLen = size;
    media.push_back(std::move(m));
  }
  corestore::MediaAttachment root = std::move(media.front());
  for (size_t i = 1; i < media.size(); ++i) root.Related.push_back(std::move(media[i]));
  return std::optional<corestore::MediaAttachment>(std::move(root));
}

bool ValidLocalAttachmentMIME(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  std::string_view essence = base::TrimSpace(text.substr(0, text.find(';')));
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size() ||
      essence.find('/', slash + 1) != std::string_view::npos) {
    return false;
  }
  for (char c : essence) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$&^_.+-/", c) != nullptr;
    if (!ok) return false;
  }
  return true;
}

std::string localAttachmentKind(std::string_view mime) {
  if (mime == "application/x-tgsticker") return "sticker";
  if (mime.rfind("image/", 0) == 0) return "image";
  if (mime.rfind("video/", 0) == 0) return "video";
  if (mime.rfind("audio/", 0) == 0) return "audio";
  return "document";
}

}  // namespace quorvel::operator_
