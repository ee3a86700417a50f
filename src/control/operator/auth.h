// The operator request frame: who is calling (`Authenticator`), the JSON and text writers
// every operator handler shares, the time format, the identifier and token generators,
// and the package's error values.
//
// A caller is the holder of the admin token ("Authorization: Bearer <token>") or an owner
// with a login session (cookie "kelm_session"; mutations also need "x-csrf-token"). An
// unauthenticated request reaches no handler. Authenticators are immutable and safe to
// share between threads; every request re-reads the running configuration and the store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "base/secret.h"
#include "control/configuration/running.h"
#include "httpserver/http.h"

namespace quorvel::operator_ {

extern const base::Sentinel ErrUnauthorized;    // "operator authentication refused"
extern const base::Sentinel ErrUnavailable;     // "operator authentication unavailable"
extern const base::Sentinel ErrLocalChatInput;  // "local conversation input invalid"

// A login session as the store returns it.
struct OperatorSession {
  std::string ID;
  std::string CSRFToken;
  std::optional<std::string> OwnerID;
};

// The session reader: the store's live-session lookup by token digest. A session is
// returned only when its digest matches, it is not revoked and it expires after `now`.
class SessionReader {
 public:
  virtual ~SessionReader() = default;
  virtual base::Result<std::optional<OperatorSession>> AdminSessionByHash(
      const base::Context& ctx, std::string_view token_hash,
      std::chrono::system_clock::time_point now) = 0;
};

// The two facts of the authority that authentication reads: the primary owner and
// whether an identifier is a configured owner.
struct Authority {
  std::string primary_owner;
  std::function<bool(std::string_view)> owner_configured;
};
// Decodes the authority of a running configuration (its canonical JSON and digest).
using AuthorityDecoder =
    std::function<base::Result<Authority>(std::string_view json, std::string_view digest)>;
// The authority policy's reading of the running configuration.
base::Result<Authority> DecodeOwnerAuthority(std::string_view json, std::string_view digest);

// The authenticated caller of one request.
class Owner {
 public:
  Owner() = default;
  Owner(std::string id, std::optional<std::string> session, std::string csrf, bool bearer)
      : id_(std::move(id)), session_(std::move(session)), csrf_(std::move(csrf)), bearer_(bearer) {}
  const std::string& ID() const { return id_; }
  std::optional<std::string> SessionID() const { return bearer_ ? std::nullopt : session_; }
  const std::string& CSRF() const { return csrf_; }
  bool IsBearer() const { return bearer_; }

 private:
  std::string id_;
  std::optional<std::string> session_;
  std::string csrf_;
  bool bearer_ = false;
};

class Authenticator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // ErrUnavailable without a runtime or with an empty admin token.
  static base::Result<Authenticator> New(std::shared_ptr<SessionReader> sessions,
                                         std::shared_ptr<const configuration::Runtime> runtime,
                                         const base::Secret& admin_token,
                                         AuthorityDecoder decoder = DecodeOwnerAuthority,
                                         Clock clock = {});

  // A copy bound to `sessions`, with its own copy of the bearer bytes.
  Authenticator WithSessions(std::shared_ptr<SessionReader> sessions) const;

  // The one decision: an Owner, or ErrUnauthorized / ErrUnavailable.
  base::Result<Owner> authenticate(const base::Context& ctx, const httpserver::Request& request,
                                   bool mutation, bool projection) const;
  base::Result<Owner> Authenticate(const base::Context& ctx, const httpserver::Request& request,
                                   bool mutation) const {
    return authenticate(ctx, request, mutation, false);
  }
  base::Result<Owner> AuthenticateProjection(const base::Context& ctx,
                                             const httpserver::Request& request) const {
    return authenticate(ctx, request, false, true);
  }
  // The authority of the current running configuration; ErrUnavailable for no snapshot, a
  // pending recovery or an authority that does not decode.
  base::Result<Authority> current() const;

  const std::shared_ptr<const configuration::Runtime>& runtime() const { return runtime_; }
  std::chrono::system_clock::time_point Now() const;

 private:
  Authenticator() = default;
  std::shared_ptr<SessionReader> sessions_;
  std::shared_ptr<const configuration::Runtime> runtime_;
  std::shared_ptr<const base::Secret> bearer_;  // "Bearer " + token
  AuthorityDecoder decoder_;
  Clock clock_;
};

// `Protect`: authenticates first (a bare 503 for ErrUnavailable, a bare 401 otherwise) and
// only then calls `next`.
using OwnerHandler =
    std::function<void(httpserver::Request&, httpserver::ResponseWriter&, const Owner&)>;
httpserver::Handler Protect(std::shared_ptr<const Authenticator> auth, bool mutation,
                            OwnerHandler next);

// `headerValue`: the first value of the header when every byte is printable ASCII or tab.
std::optional<std::string> headerValue(const httpserver::Request& request, std::string_view name);
// `sessionCookie`: the "kelm_session" value of the first Cookie header.
std::optional<std::string> sessionCookie(const httpserver::Request& request);
// `TokenHash`: SHA-256 of the token as 64 lower-case hexadecimal digits.
std::string TokenHash(std::string_view token);

// `html`: the text verbatim as "text/html; charset=utf-8".
void html(httpserver::ResponseWriter& w, int status, std::string_view text);
// A JSON error object {"error": sentence[, "code": code]}.
void errorJSON(httpserver::ResponseWriter& w, int status, std::string_view sentence,
               std::string_view code = {});

// "invalid request body": a strict request body that is not one JSON object of the
// expected members.
extern const base::Sentinel ErrRequestBody;

// Reads a strict request body: at most `max_bytes`, one JSON object (valid UTF-8, no key
// twice, at most 16 levels and 4,096 values) whose top-level members are all in `allowed`.
// ErrRequestBody otherwise.
base::Result<base::json::Value> DecodeStrictBody(std::string_view body,
                                                 const std::set<std::string, std::less<>>& allowed,
                                                 size_t max_bytes = 64 * 1024);

// The answer to a refused body: 400 {"code":"invalid_request","error":...}.
void WriteInvalidRequest(httpserver::ResponseWriter& w);

// `operatorAPITime`: RFC 3339 in UTC with 0, 3, 6 or 9 fraction digits as needed.
std::string operatorAPITime(std::chrono::system_clock::time_point t);
// `sessionID`: a random version-4 UUID.
base::Result<std::string> sessionID();
// `secretToken`: `n` random bytes as URL-safe base64 without padding.
base::Result<std::string> secretToken(size_t n);

}  // namespace quorvel::operator_
