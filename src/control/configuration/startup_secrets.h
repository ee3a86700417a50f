// The start-up credentials of a process: the secrets file's entries and the environment's,
// captured once into an immutable snapshot.
//
// Credentials never leave the process as text: the snapshot prints as its redaction marker
// and cannot be serialised, and every value lives in a `base::Secret`.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace quorvel::configuration {

extern const base::Sentinel ErrSecretSerialization;  // "startup credentials cannot be serialized"
extern const base::Sentinel ErrSecretEntry;          // "secret_entry_invalid"
extern const base::Sentinel ErrSecretName;           // "secret_name_invalid"

// The environment of a process as name -> value.
using SecretEnvironment = std::map<std::string, std::string>;

// Immutable once made; shared by any number of threads. Has no JSON writer overload, so no
// serialiser can take it; it only prints as its marker.
class SecretSnapshot {
 public:
  // The value of `name`: a non-empty environment value first, else the file's value; null
  // when neither has it.
  const base::Secret* Lookup(std::string_view name) const;
  // `Lookup` on a possibly absent snapshot.
  static const base::Secret* Lookup(const SecretSnapshot* snapshot, std::string_view name) {
    return snapshot == nullptr ? nullptr : snapshot->Lookup(name);
  }
  std::string String() const { return "[redacted startup secrets]"; }

 private:
  friend base::Result<std::shared_ptr<const SecretSnapshot>> CaptureStartupSecrets(
      const base::Context& ctx, std::string_view text, const SecretEnvironment& environment);
  std::map<std::string, base::Secret, std::less<>> file_;
  std::map<std::string, base::Secret, std::less<>> environment_;
};
std::ostream& operator<<(std::ostream& os, const SecretSnapshot& snapshot);

// Parses the secrets file's text (lines of NAME=value; blank lines and "#" comments
// skipped; each line trimmed; a later line overrides an earlier one) together with the
// environment (entries whose value is not UTF-8 are dropped). ErrSecretEntry for text that
// is not UTF-8 or a line without "="; ErrSecretName for a name that is not ASCII letters,
// digits and "_" starting with a letter or "_"; the context's error, checked before every
// line and entry.
base::Result<std::shared_ptr<const SecretSnapshot>> CaptureStartupSecrets(
    const base::Context& ctx, std::string_view text, const SecretEnvironment& environment);

extern const base::Sentinel ErrStartupSecrets;  // "startup secret preparation refused"

// The two secrets the control service needs to serve. It has no text form at all.
class ServeSecrets {
 public:
  // The transport token; empty for an absent holder.
  static std::string_view TransportToken(const ServeSecrets* s) {
    return s == nullptr ? std::string_view() : s->transport_.Reveal();
  }
  // The database key and whether one was given or found.
  static std::optional<std::string_view> DatabaseKey(const ServeSecrets* s) {
    if (s == nullptr || !s->database_) return std::nullopt;
    return s->database_->Reveal();
  }

 private:
  friend base::Result<std::shared_ptr<const ServeSecrets>> ResolveServeSecrets(
      const base::Context& ctx, std::string_view transport,
      const std::optional<std::string>& database, const SecretSnapshot* snapshot);
  base::Secret transport_;
  std::optional<base::Secret> database_;
};

// The transport token (explicit when not empty, else QUORVEL_TRANSPORT_TOKEN) and the
// database key (explicit when given, even empty, else QUORVEL_DB_KEY when found). A missing
// transport token is refused with "QUORVEL_TRANSPORT_TOKEN is missing from the environment
// and secrets.env".
base::Result<std::shared_ptr<const ServeSecrets>> ResolveServeSecrets(
    const base::Context& ctx, std::string_view transport,
    const std::optional<std::string>& database, const SecretSnapshot* snapshot);

// Both tokens at least 24 bytes and different from each other.
base::Status ValidateStartupTokens(const base::Context& ctx, std::string_view admin,
                                   std::string_view transport);

// The secrets the compiled configuration refers to (Telegram tokens, MCP credentials) and
// the optional provider keys. Has no JSON writer overload, so no serialiser can take it; it
// only prints as its marker.
class ControlProviderEnvironment {
 public:
  // A new map with a copy of every entry; empty for an absent holder.
  static std::map<std::string, std::string> Values(const ControlProviderEnvironment* env);
  // Speech is configured for Soniox but its key is missing.
  static bool SonioxUnavailable(const ControlProviderEnvironment* env) {
    return env != nullptr && env->soniox_unavailable_;
  }
  std::string String() const { return "[redacted control provider environment]"; }

 private:
  friend base::Result<std::shared_ptr<const ControlProviderEnvironment>>
  CollectControlProviderEnvironment(const base::Context& ctx, std::string_view json,
                                    const SecretSnapshot* snapshot);
  std::map<std::string, base::Secret, std::less<>> values_;
  bool soniox_unavailable_ = false;
};
std::ostream& operator<<(std::ostream& os, const ControlProviderEnvironment& env);

// `CollectControlProviderEnvironment`: from the compiled configuration JSON. Errors name the
// account and the variable, never a value.
base::Result<std::shared_ptr<const ControlProviderEnvironment>> CollectControlProviderEnvironment(
    const base::Context& ctx, std::string_view json, const SecretSnapshot* snapshot);

}  // namespace quorvel::configuration
