// The message history of a local chat session, GET /api/v1/chat/sessions/{session}/messages,
// in the representation the client picks with "Accept": the latest messages as a plain list
// (the default), those messages with the conversation's artifacts (a transcript), or a typed
// page walked back with a "before" cursor. Read-only, safe from many request threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/operator/auth.h"
#include "httpserver/http.h"
#include "storage/corestore/store.h"

namespace quorvel::operator_ {

// `chatRepresentation`: "messages", "transcript" or "page" for the request's "Accept"
// values; none when the header is refused (a retired media type, bad bytes, over 8,192
// bytes or 128 items, a bad parameter or quality).
std::optional<std::string> chatRepresentation(const httpserver::Request& request);
// `chatQuality`: a quality value in thousandths ("0", "0.5", "1.000", ...); none otherwise.
std::optional<int> chatQuality(std::string_view text);

class ChatMessages {
 public:
  // `NewChatMessages`: ErrUnavailable without an authenticator runtime or a store. The
  // store must outlive the handler.
  static base::Result<std::shared_ptr<const ChatMessages>> New(
      const Authenticator& auth, std::shared_ptr<corestore::Store> store);
  void Get(httpserver::Request& request, httpserver::ResponseWriter& w) const;

 private:
  explicit ChatMessages(Authenticator auth) : auth_(std::move(auth)) {}
  Authenticator auth_;
  std::shared_ptr<corestore::Store> store_;
};

}  // namespace quorvel::operator_
