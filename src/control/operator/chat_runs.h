// The read side of a local chat client's view and its run cancellation: the session object,
// the session's surface snapshot (the whole view state in one document), the replay of a
// run's partial text, and the cancellation of a running local run. Also the small request
// frame the chat routes share (`surfacePath`, `surfaceQuery`, `surfaceUint`, `authorized`,
// `surfaceError`).
//
// `ChatRuns` holds no state between requests (everything is read from the store at request
// time), is read-only after construction and safe from many request threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/operator/auth.h"
#include "httpserver/http.h"
#include "storage/corestore/store.h"

namespace quorvel::operator_ {

// The conversation runtime's cancellation of a running local run: true when it was
// requested, false when no local run with that identifier is running.
using LocalRunCanceller =
    std::function<base::Result<bool>(const base::Context&, std::string_view run)>;

// The strict query rule of the chat routes: pieces separated by "&" (empty ones skipped),
// each a name with an optional "=" and value, percent-decoded with "+" as a space; every
// name exactly once and one of `allowed` (space-separated). Nullopt for a bad escape, a
// ";" anywhere, or a name that is unknown or repeated.
std::optional<std::map<std::string, std::string>> strictQuery(std::string_view raw,
                                                              std::string_view allowed);
// The path value "id" as a lower-case UUID; otherwise answers a bare 400 and gives none.
std::optional<std::string> surfacePath(httpserver::ResponseWriter& w,
                                       const httpserver::Request& request);
// `strictQuery` of the request's query.
std::optional<std::map<std::string, std::string>> surfaceQuery(const httpserver::Request& request,
                                                               std::string_view allowed);
// The unsigned 64-bit decimal value of `name` (digits only), `fallback` when absent.
std::optional<uint64_t> surfaceUint(const std::map<std::string, std::string>& query,
                                    std::string_view name, uint64_t fallback);
// Authenticates the request; any refusal answers 401 {"code": "unauthorized", ...}.
bool authorized(const Authenticator& auth, httpserver::ResponseWriter& w,
                const httpserver::Request& request, bool mutation);
// 404 {"code": "not_found", ...} for an unknown session, else 500 {"code": "storage_error"}.
void surfaceError(httpserver::ResponseWriter& w, const base::Error& err);

class ChatRuns {
 public:
  // `NewChatRuns`: ErrUnavailable without an authenticator runtime or a store. Without
  // `cancel` (no conversation runtime in this build) every cancellation answers that it
  // could not be confirmed. The store must outlive the handlers.
  static base::Result<std::shared_ptr<const ChatRuns>> New(const Authenticator& auth,
                                                           std::shared_ptr<corestore::Store> store,
                                                           LocalRunCanceller cancel);

  // GET /api/v1/chat/sessions/{id}: the 21-key session object.
  void Session(httpserver::Request& request, httpserver::ResponseWriter& w) const;
  // GET /api/v1/chat/sessions/{id}/snapshot: the session, its projected surface, its
  // attachment leases and the durable event cursor.
  void Snapshot(httpserver::Request& request, httpserver::ResponseWriter& w) const;
  // GET /api/v1/chat/runs/{id}/stream?session_id=&epoch=[&after_ordinal=]: the store's
  // replay answer for the run's partial text.
  void Stream(httpserver::Request& request, httpserver::ResponseWriter& w) const;
  // POST /api/v1/chat/runs/{id}/cancel: 202 when requested, a bare 404 when no such run is
  // running, 502 when it could not be confirmed.
  void Cancel(httpserver::Request& request, httpserver::ResponseWriter& w) const;

  // The surface snapshot document of `bootstrap` (the JSON null text for a session without
  // agent); the store's contract error when the projection is refused.
  static base::Result<std::string> snapshotSurface(const corestore::ChatBootstrap& bootstrap);
  // The session object as written in every answer.
  static std::string sessionAPI(const corestore::ChatSession& session);

 private:
  explicit ChatRuns(Authenticator auth) : auth_(std::move(auth)) {}
  Authenticator auth_;
  std::shared_ptr<corestore::Store> store_;
  LocalRunCanceller cancel_;
};

}  // namespace quorvel::operator_
