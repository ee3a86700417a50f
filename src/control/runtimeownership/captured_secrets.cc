#include "control/runtimeownership/captured_secrets.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "base/json_reader.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr size_t kChunk = 65536;

// Wipes a string's bytes before it is released.
struct Wiper {
  std::string* s;
  ~Wiper() { base::SecureZero(s->data(), s->size()); }
};

// The refusal of a secrets file that group or others may use: it names the file and its
// mode, so the operator knows what to change.
Error OpenSecretsFile(mode_t mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
  return Error(ErrRecovery)
      .Wrap(std::string("secrets.env has mode ") + octal +
            "; it must be readable and writable by its owner only (mode 0600)");
}

}  // namespace

// ---- checks shared with the asset stages ----

Status secretNotSQLiteMember(int home, const struct stat& st) {
  auto state = fs::OpenAt(home, "state", O_PATH | O_DIRECTORY);
  if (!state.ok()) {
    if (fs::IsNotFound(state.status())) return Status();
    return Error(ErrRecovery);
  }
  for (const char* name :
       {"quorvel.db", "quorvel.db-wal", "quorvel.db-shm", "quorvel.db-journal"}) {
    auto member = fs::StatAt(state->get(), name, true);
    if (!member.ok()) {
      if (fs::IsNotFound(member.status())) continue;
      return Error(ErrRecovery);
    }
    if (member->st_dev == st.st_dev && member->st_ino == st.st_ino) return Error(ErrRecovery);
  }
  return Status();
}

bool safeBootstrapSecret(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == fs::ProcessUser() && st.st_nlink == 1 &&
         (st.st_mode & 07077) == 0 && st.st_size >= 0 &&
         static_cast<uint64_t>(st.st_size) <= kBootstrapSecretLimit;
}

Result<std::string> readPinnedSecrets(const Context& ctx, int fd, bool bootstrap) {
  std::string out;
  auto st = fs::Fstat(fd);
  if (st.ok() && st->st_size > 0) out.reserve(static_cast<size_t>(st->st_size) + kChunk);
  std::string chunk(kChunk, '\0');
  Wiper wipe_chunk{&chunk};
  auto fail = [&](Error e) -> Result<std::string> {
    base::SecureZero(out.data(), out.size());
    return e;
  };
  uint64_t offset = 0;
  for (;;) {
    Status err = ctx.Err();
    if (!err.ok()) return fail(err.error());
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(ErrUnavailable));
    }
    if (n == 0) break;
    if (bootstrap && offset + static_cast<uint64_t>(n) > kBootstrapSecretLimit) {
      return fail(Error(ErrRecovery));
    }
    out.append(chunk.data(), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  if (!base::json::ValidUTF8(out)) return fail(Error(ErrRecovery));
  return out;
}

// ---- capture ----

Result<std::shared_ptr<CapturedSecrets>> Lease::CaptureRuntimeSecrets(
    const Context& ctx, const Environment& environment) {
  return captureSecrets(ctx, environment, false);
}

Result<std::shared_ptr<CapturedSecrets>> Lease::CaptureSourceBootstrapSecrets(
    const Context& ctx, const Environment& environment) {
  return captureSecrets(ctx, environment, true);
}

Result<std::shared_ptr<CapturedSecrets>> Lease::captureSecrets(const Context& ctx,
                                                               const Environment& environment,
                                                               bool bootstrap) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (state_ || bound_prepared_ || bound_store_) return Error(ErrBusy);
  int home = gate_->home_.get();

  std::shared_ptr<CapturedSecrets> capture(new CapturedSecrets());
  capture->gate_ = gate_;
  capture->lease_ = this;
  capture->bootstrap_ = bootstrap;
  auto link = fs::StatAt(home, "secrets.env", false);
  if (link.ok()) {
    capture->link_present_ = true;
    capture->link_ = *link;
  } else if (!fs::IsNotFound(link.status())) {
    return Error(ErrUnavailable);
  }
  auto followed = fs::StatAt(home, "secrets.env", true);
  if (!followed.ok()) {
    // At run time a missing or dangling secrets file reads as an empty one.
    if (bootstrap) return Error(ErrRecovery);
    capture->absent_ = true;
  } else {
    if (!S_ISREG(followed->st_mode)) {
      return Error(ErrRecovery).Wrap("secrets.env is not a regular file");
    }
    if ((followed->st_mode & 077) != 0) return OpenSecretsFile(followed->st_mode);
    if (bootstrap && (!safeBootstrapSecret(*followed) || S_ISLNK(capture->link_.st_mode))) {
      return Error(ErrRecovery);
    }
    QUORVEL_RETURN_IF_ERROR(secretNotSQLiteMember(home, *followed));
    auto pinned = bootstrap ? fs::OpenAt(home, "secrets.env", O_PATH)
                            : fs::OpenAtFollow(home, "secrets.env", O_PATH);
    if (!pinned.ok()) return Error(ErrRecovery);
    auto target = fs::Fstat(pinned->get());
    if (!target.ok() || !fs::SameMetadata(*target, *followed)) return Error(ErrRecovery);
    capture->target_ = *target;
    QUORVEL_RETURN_IF_ERROR(secretNotSQLiteMember(home, capture->target_));
    // Only the pinned object is ever opened for reading, never the name again: a name
    // swapped for a database file cannot make us open (and later close) an ordinary
    // descriptor of the live database.
    auto file = fs::Reopen(pinned->get(), O_RDONLY | O_NONBLOCK);
    if (!file.ok()) return Error(ErrRecovery);
    auto opened = fs::Fstat(file->get());
    if (!opened.ok() || !fs::SameMetadata(*opened, capture->target_)) return Error(ErrRecovery);
    capture->file_ = std::move(*file);
  }
  std::string bytes;
  Wiper wipe_bytes{&bytes};
  if (!capture->absent_) {
    QUORVEL_ASSIGN_OR_RETURN(bytes, readPinnedSecrets(ctx, capture->file_.get(), bootstrap));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const SecretSnapshot> snapshot,
                           CaptureStartupSecrets(ctx, bytes, environment));
  capture->digest_ = base::Sha256(bytes);
  QUORVEL_RETURN_IF_ERROR(capture->revalidateLocked(ctx));
  capture->snapshot_ = std::move(snapshot);
  secret_captures_.push_back(capture);
  return capture;
}

Status CapturedSecrets::revalidateLocked(const Context& ctx) {
  if (closed_ || lease_ == nullptr) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(lease_->checkSecretLeaseLocked(ctx));
  int home = gate_->homeFd();
  auto link = fs::StatAt(home, "secrets.env", false);
  if (link_present_) {
    if (!link.ok() || !fs::SameMetadata(*link, link_)) return Error(ErrRecovery);
  } else if (link.ok() || !fs::IsNotFound(link.status())) {
    return Error(ErrRecovery);
  }
  auto followed = fs::StatAt(home, "secrets.env", true);
  if (absent_) {
    if (followed.ok()) return Error(ErrRecovery);  // a file appeared
    return ctx.Err();
  }
  if (!followed.ok() || !fs::SameMetadata(*followed, target_)) return Error(ErrRecovery);
  auto held = fs::Fstat(file_.get());
  if (!held.ok() || !fs::SameMetadata(*held, target_)) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(secretNotSQLiteMember(home, *followed));
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, readPinnedSecrets(ctx, file_.get(), bootstrap_));
  Wiper wipe_bytes{&bytes};
  if (base::Sha256(bytes) != digest_) return Error(ErrRecovery);
  auto after = fs::Fstat(file_.get());
  if (!after.ok() || !fs::SameMetadata(*after, target_)) return Error(ErrRecovery);
  return ctx.Err();
}

Status CapturedSecrets::Revalidate(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  if (lease_ == nullptr) return Error(ErrRecovery);
  return revalidateLocked(ctx);
}

Result<std::shared_ptr<const SecretSnapshot>> CapturedSecrets::Snapshot(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  if (lease_ == nullptr) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(revalidateLocked(ctx));
  return snapshot_;
}

Status CapturedSecrets::Close() {
  // The secrets file may be open through a live database connection too: it stays open
  // until the database's consumers are gone.
  return closeLeaseHandle(gate_.get(), closed_, lease_, [this] { return closeLocked(); });
}

Status CapturedSecrets::closeLocked() {
  if (closed_) return Status();
  if (!file_.Close().ok()) return Error(ErrUnavailable);
  snapshot_.reset();
  digest_.fill(0);
  closed_ = true;
  if (lease_ != nullptr) Lease::Unregister(&lease_->secret_captures_, this);
  lease_ = nullptr;
  return Status();
}

std::ostream& operator<<(std::ostream& os, const CapturedSecrets& capture) {
  return os << capture.String();
}

}  // namespace quorvel::runtimeownership
