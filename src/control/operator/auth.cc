#include "control/operator/auth.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "base/json_writer.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "control/operator/internal/json_body.h"
#include "control/policy/configuration.h"
#include "runner/closedjson/closedjson.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;
using base::Status;

const base::Sentinel ErrUnauthorized("operator authentication refused");
const base::Sentinel ErrUnavailable("operator authentication unavailable");
const base::Sentinel ErrLocalChatInput("local conversation input invalid");
const base::Sentinel ErrRequestBody("invalid request body");

Result<base::json::Value> DecodeStrictBody(std::string_view body,
                                           const std::set<std::string, std::less<>>& allowed,
                                           size_t max_bytes) {
  auto tree = closedjson::Parse(body, max_bytes);
  if (!tree.ok() || !tree->is_object()) return Error(ErrRequestBody);
  for (const auto& [key, value] : tree->members) {
    if (allowed.count(key) == 0) return Error(ErrRequestBody);
  }
  return std::move(tree).value();
}

void WriteInvalidRequest(httpserver::ResponseWriter& w) {
  errorJSON(w, 400, "Request body is not valid for this route.", "invalid_request");
}

Result<Authority> DecodeOwnerAuthority(std::string_view json, std::string_view digest) {
  auto decoded = policy::DecodeEffectiveConfiguration(json, digest);
  if (!decoded.ok()) return Error(ErrUnavailable);
  auto configuration = std::make_shared<policy::Configuration>(std::move(*decoded));
  Authority a;
  a.primary_owner = configuration->PrimaryOwnerID();
  a.owner_configured = [configuration](std::string_view owner) {
    return configuration->OwnerConfigured(owner);
  };
  return a;
}

Result<Authenticator> Authenticator::New(std::shared_ptr<SessionReader> sessions,
                                         std::shared_ptr<const configuration::Runtime> runtime,
                                         const base::Secret& admin_token, AuthorityDecoder decoder,
                                         Clock clock) {
  if (!runtime || admin_token.empty() || !decoder) return Error(ErrUnavailable);
  Authenticator a;
  a.sessions_ = std::move(sessions);
  a.runtime_ = std::move(runtime);
  a.bearer_ = std::make_shared<const base::Secret>("Bearer " + std::string(admin_token.Reveal()),
                                                   "[redacted operator bearer]");
  a.decoder_ = std::move(decoder);
  a.clock_ = clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); });
  return a;
}

Authenticator Authenticator::WithSessions(std::shared_ptr<SessionReader> sessions) const {
  Authenticator copy = *this;
  copy.sessions_ = std::move(sessions);
  copy.bearer_ = std::make_shared<const base::Secret>(bearer_->Clone());
  return copy;
}

std::chrono::system_clock::time_point Authenticator::Now() const { return clock_(); }

Result<Authority> Authenticator::current() const {
  if (!runtime_) return Error(ErrUnavailable);
  std::optional<configuration::Running> snapshot = runtime_->Snapshot();
  if (!snapshot || !snapshot->available()) return Error(ErrUnavailable);
  auto authority = decoder_(snapshot->JSON(), snapshot->Digest());
  if (!authority.ok()) return Error(ErrUnavailable);
  return authority;
}

Result<Owner> Authenticator::authenticate(const base::Context& ctx,
                                          const httpserver::Request& request, bool mutation,
                                          bool projection) const {
  if (!bearer_) return Error(ErrUnavailable);
  // Bearer path: a header of the bearer's exact length compared in constant time.
  if (auto authorization = headerValue(request, "Authorization")) {
    std::string_view want = bearer_->Reveal();
    if (authorization->size() == want.size() && base::ConstantTimeEqual(*authorization, want)) {
      QUORVEL_ASSIGN_OR_RETURN(Authority authority, current());
      std::string owner = authority.primary_owner;
      if (auto header = headerValue(request, "x-kelm-owner-id")) owner = *header;
      if (owner.empty() || !authority.owner_configured(owner)) return Error(ErrUnauthorized);
      return Owner(owner, std::nullopt, "", true);
    }
  }
  // Cookie path.
  std::optional<std::string> token = sessionCookie(request);
  if (!token) return Error(ErrUnauthorized);
  if (!sessions_) return Error(projection ? ErrUnavailable : ErrUnauthorized);
  auto session = sessions_->AdminSessionByHash(ctx, TokenHash(*token), clock_());
  if (!session.ok()) return Error(projection ? ErrUnavailable : ErrUnauthorized);
  if (!*session || !(*session)->OwnerID) return Error(ErrUnauthorized);
  const OperatorSession& s = **session;
  QUORVEL_ASSIGN_OR_RETURN(Authority authority, current());
  if (!authority.owner_configured(*s.OwnerID)) return Error(ErrUnauthorized);
  if (mutation) {
    auto csrf = headerValue(request, "x-csrf-token");
    if (!csrf || csrf->size() != s.CSRFToken.size() ||
        !base::ConstantTimeEqual(*csrf, s.CSRFToken)) {
      return Error(ErrUnauthorized);
    }
  }
  return Owner(*s.OwnerID, s.ID, s.CSRFToken, false);
}

httpserver::Handler Protect(std::shared_ptr<const Authenticator> auth, bool mutation,
                            OwnerHandler next) {
  return [auth = std::move(auth), mutation, next = std::move(next)](httpserver::Request& r,
                                                                    httpserver::ResponseWriter& w) {
    if (!auth) {
      w.Write(503, "");
      return;
    }
    auto owner = auth->authenticate(r.context, r, mutation, false);
    if (!owner.ok()) {
      w.Write(owner.error().Is(ErrUnavailable) ? 503 : 401, "");
      return;
    }
    next(r, w, *owner);
  };
}

std::optional<std::string> headerValue(const httpserver::Request& request, std::string_view name) {
  const std::string* v = request.Header(name);
  if (v == nullptr) return std::nullopt;
  for (unsigned char c : *v) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return std::nullopt;
  }
  return *v;
}

std::optional<std::string> sessionCookie(const httpserver::Request& request) {
  auto cookie = headerValue(request, "Cookie");
  if (!cookie) return std::nullopt;
  std::string_view rest = *cookie;
  constexpr std::string_view kName = "kelm_session=";
  while (true) {
    size_t semi = rest.find(';');
    std::string_view part = rest.substr(0, semi);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.substr(0, kName.size()) == kName) return std::string(part.substr(kName.size()));
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

std::string TokenHash(std::string_view token) { return base::Sha256Hex(token); }

std::string EncodeCompatibleJSON(const nlohmann::json& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  base::json::AppendHTMLSafe(&out, raw);
  out += '\n';
  return out;
}

void credentialJSON(httpserver::ResponseWriter& w, int status, const nlohmann::json& value) {
  w.SetHeader("Content-Type", "application/json");
  w.Write(status, EncodeCompatibleJSON(value));
}

void credentialJSONText(httpserver::ResponseWriter& w, int status, std::string_view json) {
  std::string out;
  out.reserve(json.size() + 1);
  base::json::AppendHTMLSafe(&out, json);
  out += '\n';
  w.SetHeader("Content-Type", "application/json");
  w.Write(status, std::move(out));
}

void html(httpserver::ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.Write(status, std::string(text));
}

void errorJSON(httpserver::ResponseWriter& w, int status, std::string_view sentence,
               std::string_view code) {
  nlohmann::json body = {{"error", std::string(sentence)}};
  if (!code.empty()) body["code"] = std::string(code);
  credentialJSON(w, status, body);
}

std::string operatorAPITime(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  char frac[32];
  if (ns == 0) {
  } else if (ns % 1000000 == 0) {
    std::snprintf(frac, sizeof(frac), ".%03lld", static_cast<long long>(ns / 1000000));
    out += frac;
  } else if (ns % 1000 != 0) {
    std::snprintf(frac, sizeof(frac), ".%09lld", static_cast<long long>(ns));
    out += frac;
  } else {
    std::snprintf(frac, sizeof(frac), ".%06lld", static_cast<long long>(ns / 1000));
    out += frac;
  }
  return out + "Z";
}

Result<std::string> sessionID() { return base::RandomUUID(); }

Result<std::string> secretToken(size_t n) {
  std::string bytes(n, '\0');
  QUORVEL_RETURN_IF_ERROR(base::RandomBytes(bytes.data(), n));
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (n - i == 1) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace quorvel::operator_
