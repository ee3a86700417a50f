// The start-up credentials of a process: the secrets file's entries and the environment's,
// captured once into an immutable snapshot.
//
// Credentials never leave the process as text: the snapshot prints as its redaction marker
// and refuses serialisation, and every value lives in a `base::Secret`.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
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

// Immutable once made; shared by any number of threads.
class SecretSnapshot {
 public:
  // The value of `name`: a non-empty environment value first, else the file's value; null
  // when neither has it.
  const base::Secret* Lookup(std::string_view name) const;
  size_t FileEntries() const { return file_.size(); }
  size_t EnvironmentEntries() const { return environment_.size(); }
  std::string String() const { return "[redacted startup secrets]"; }
  // Always ErrSecretSerialization.
  base::Status MarshalJSON(std::string* out) const;
  base::Status MarshalText(std::string* out) const;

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

}  // namespace quorvel::configuration
