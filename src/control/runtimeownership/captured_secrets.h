// The home's secrets file `secrets.env`, captured once through a writer lease.
//
// A capture pins the very file object behind the name, reads it, parses it together with
// the process environment into an immutable `SecretSnapshot` and records the file's
// metadata and the digest of its bytes. Every later use first proves that the name still
// leads to the same file with the same bytes. Credentials never leave the process as
// text: a capture and a snapshot print as redaction markers and cannot be serialised.
#pragma once

#include <sys/stat.h>

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "base/sha256.h"
#include "control/configuration/startup_secrets.h"
#include "control/runtimeownership/gate.h"

namespace quorvel::runtimeownership {

using configuration::CaptureStartupSecrets;
using configuration::ErrSecretEntry;
using configuration::ErrSecretName;
using configuration::SecretSnapshot;

// Has no JSON writer overload, so no serialiser can take it; it only prints as its marker.
class CapturedSecrets {
 public:
  CapturedSecrets(const CapturedSecrets&) = delete;
  CapturedSecrets& operator=(const CapturedSecrets&) = delete;

  // Proves the name still leads to the same, unchanged file and the lease still holds the
  // home. ErrRecovery on any change.
  base::Status Revalidate(const base::Context& ctx);
  // Revalidates, then hands out the snapshot (the same object every time).
  base::Result<std::shared_ptr<const SecretSnapshot>> Snapshot(const base::Context& ctx);
  // Closes the pinned file; ErrBusy while a core store is bound to the lease.
  base::Status Close();

  static constexpr const char* kRedacted = "[redacted captured credential file]";
  std::string String() const { return kRedacted; }

  // Internal, gate mutex held.
  base::Status revalidateLocked(const base::Context& ctx);
  base::Status closeLocked();

 private:
  friend class Lease;
  CapturedSecrets() = default;

  std::shared_ptr<Gate> gate_;
  Lease* lease_ = nullptr;
  Fd file_;
  struct stat link_ {};
  struct stat target_ {};
  bool link_present_ = false;
  bool absent_ = false;
  bool bootstrap_ = false;
  bool closed_ = false;
  base::Digest256 digest_{};
  std::shared_ptr<const SecretSnapshot> snapshot_;
};
std::ostream& operator<<(std::ostream& os, const CapturedSecrets& capture);

inline constexpr size_t kBootstrapSecretLimit = 262144;

// ErrRecovery when the file `st` describes is (a hard link of) the live core database or
// one of its side files; a missing `state` directory passes.
base::Status secretNotSQLiteMember(int home, const struct stat& st);
// A private regular file of the process user, one link, no set-id or sticky bit, at most
// 256 KiB.
bool safeBootstrapSecret(const struct stat& st);
// Reads the pinned file with positional reads; ErrRecovery for text that is not UTF-8 or,
// under the bootstrap policy, longer than 256 KiB; ErrUnavailable for a read fault. The
// caller wipes the bytes.
base::Result<std::string> readPinnedSecrets(const base::Context& ctx, int fd, bool bootstrap);

}  // namespace quorvel::runtimeownership
