// The local chat run route, POST /api/v1/chat/runs: a local client (the operator web
// interface, the owner console) sends one message of the local chat to an agent and gets
// back the run identifier under which the answer will appear. The route decodes and
// authenticates the request and hands it to the application's submit hook, which checks
// it, stores its attachments (`PrepareLocalAttachments`) and admits it. Also the attachment
// rules shared with the chat attachment routes.
//
// `LocalChat` is read-only after construction and safe from many request threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/operator/auth.h"
#include "control/operator/local_chat_admission.h"
#include "control/operator/local_chat_decode.h"
#include "httpserver/http.h"
#include "storage/corestore/conversation/envelope.h"

namespace quorvel::operator_ {

// The application's submit path: (context, the request's headers, the decoded request).
using LocalChatSubmit = std::function<base::Result<LocalChatAcceptance>(
    const base::Context&, const httpserver::Headers&, const LocalChatRequest&)>;

// Where attachment bytes are kept: `Put` answers the digest under which `Get` finds them.
struct AttachmentVault {
  std::function<base::Result<std::string>(const base::Context&, std::string_view)> Put;
  std::function<base::Result<std::string>(const base::Context&, std::string_view)> Get;
};

class LocalChat {
 public:
  // `NewLocalChat`: ErrUnavailable without an authenticator runtime or a submit hook.
  static base::Result<std::shared_ptr<const LocalChat>> New(const Authenticator& auth,
                                                            LocalChatSubmit submit);
  // POST /api/v1/chat/runs: 415, 413, 400 and 422 for a malformed request whoever sends it,
  // then 401 for a caller who may not change anything, then the submit hook's answer
  // (202 {"run_id"} on success).
  void Create(httpserver::Request& request, httpserver::ResponseWriter& response) const;

 private:
  explicit LocalChat(Authenticator auth) : auth_(std::move(auth)) {}
  Authenticator auth_;
  LocalChatSubmit submit_;
};

// The stored media tree of `attachments` (the first is the root, the others its related
// list, in order), their bytes put into `vault`; none for no attachments. ErrLocalChatInput
// for more than 4 attachments, no vault (or one without `Put`), a file name outside 1 to
// 255 bytes, a refused media type, base64 that is not strict standard padded base64 on one
// line or decodes to nothing, and more than 20 MiB decoded in all; the vault's error as it
// comes. Entries put before a refusal stay in the vault.
base::Result<std::optional<corestore::MediaAttachment>> PrepareLocalAttachments(
    const base::Context& ctx, const std::vector<LocalChatAttachment>& attachments,
    const AttachmentVault* vault);
// A media type of 1 to 255 printable ASCII bytes whose essence is "type/subtype" of
// letters, digits and ! # $ & ^ _ . + -; parameters are not examined.
bool ValidLocalAttachmentMIME(std::string_view text);
// "sticker", "image", "video", "audio" or "document" for a lower-cased media type.
std::string localAttachmentKind(std::string_view mime);

}  // namespace quorvel::operator_
