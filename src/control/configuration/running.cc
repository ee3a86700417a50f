#include "control/configuration/running.h"

#include "base/sha256.h"
#include "control/configuration/errors.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::configuration {

base::Result<Running> Running::New(std::string_view prepared_json,
                                   std::optional<int64_t> revision) {
  std::optional<std::string> canonical = corestore::CanonicalStoredJSON(prepared_json);
  if (!canonical || canonical->empty() || (*canonical)[0] != '{') {
    return ErrPreparedConfiguration;
  }
  if (revision && *revision <= 0) return ErrPreparedConfiguration;
  Running r;
  r.digest_ = base::Sha256Hex(*canonical);
  r.json_ = std::move(*canonical);
  r.revision_ = revision;
  return r;
}

bool validSaved(const SavedConfiguration* active) {
  if (active == nullptr || active->ID <= 0) return false;
  std::optional<std::string> canonical = corestore::CanonicalStoredJSON(active->JSON);
  if (!canonical || canonical->empty() || (*canonical)[0] != '{') return false;
  return base::Sha256Hex(active->JSON) == active->SHA256;
}

base::Result<Running> Running::FromActive(std::string_view prepared_json,
                                          const SavedConfiguration* active) {
  if (!validSaved(active)) return ErrPreparedConfiguration;
  QUORVEL_ASSIGN_OR_RETURN(Running r, New(prepared_json, active->ID));
  r.saved_digest_ = active->SHA256;
  return r;
}

base::Status Running::RequireAvailable() const {
  if (!available()) return ErrRecoveryRequired;
  return base::Status();
}

Readiness Running::GetReadiness() const { return Readiness{available(), revision_}; }

base::Status Running::RequireSaved(const SavedConfiguration* active) const {
  if (!available()) return ErrRecoveryRequired;
  if (validSaved(active) && revision_ && *revision_ == active->ID && !saved_digest_.empty() &&
      saved_digest_ == active->SHA256) {
    return base::Status();
  }
  return ErrPreparedConfiguration;
}

base::Status RequireAvailable(const Running* snapshot) {
  if (snapshot == nullptr) return ErrRecoveryRequired;
  return snapshot->RequireAvailable();
}

base::Status RequireSaved(const Running* snapshot, const SavedConfiguration* active) {
  if (snapshot == nullptr) return ErrRecoveryRequired;
  return snapshot->RequireSaved(active);
}

bool sameInstalled(const Running* a, const Running* b) {
  return a != nullptr && b != nullptr && a->valid() && b->valid() && a->Digest() == b->Digest() &&
         a->SavedDigest() == b->SavedDigest() && a->Revision() == b->Revision();
}

base::Result<std::unique_ptr<Runtime>> Runtime::New(const Running& initial) {
  if (!initial.valid()) return ErrPreparedConfiguration;
  return std::unique_ptr<Runtime>(new Runtime(std::make_shared<const Running>(initial)));
}

std::optional<Running> Runtime::Snapshot() const {
  std::shared_ptr<const Running> current = current_.load();
  if (!current) return std::nullopt;
  return *current;
}

base::Status Runtime::RequireAvailable() const {
  std::shared_ptr<const Running> current = current_.load();
  return configuration::RequireAvailable(current.get());
}

// Runs the compare-and-swap loop: `change` builds the next snapshot from the current one or
// returns an error, which ends the loop with nothing changed.
template <typename F>
base::Status Runtime::Change(F&& change) {
  std::shared_ptr<const Running> current = current_.load();
  for (;;) {
    if (!current) return ErrPreparedConfiguration;
    Running next;
    base::Status s = change(*current, &next);
    if (!s.ok()) return s;
    auto replacement = std::make_shared<const Running>(std::move(next));
    if (current_.compare_exchange_weak(current, replacement)) return base::Status();
  }
}

base::Status Runtime::Publish(const Running& next) {
  if (!next.valid()) return ErrPreparedConfiguration;
  return Change([&](const Running& current, Running* out) {
    *out = next;
    out->recovery_error_ = current.recovery_error_;
    out->file_recovery_ = current.file_recovery_;
    return base::Status();
  });
}

base::Status Runtime::RequireRecovery(std::string reason) {
  return Change([&](const Running& current, Running* out) {
    *out = current;
    out->recovery_error_ = reason;
    return base::Status();
  });
}

base::Status Runtime::requireFileRecovery(std::string reason) {
  return Change([&](const Running& current, Running* out) {
    *out = current;
    out->recovery_error_ = reason;
    out->file_recovery_ = true;
    return base::Status();
  });
}

base::Status Runtime::confirmFileRecovery(const Running& expected) {
  if (!current_.load()) return ErrRecoveryChanged;
  return Change([&](const Running& current, Running* out) -> base::Status {
    if (!sameInstalled(&current, &expected)) return ErrRecoveryChanged;
    *out = current;
    out->file_recovery_ = false;
    return base::Status();
  });
}

base::Status Runtime::ConfirmRecovery(const Running& previous) {
  if (!current_.load()) return ErrRecoveryChanged;
  return Change([&](const Running& current, Running* out) -> base::Status {
    if (!sameInstalled(&current, &previous)) return ErrRecoveryChanged;
    if (current.file_recovery_) return ErrFilesRecovery;
    *out = current;
    out->recovery_error_.reset();
    return base::Status();
  });
}

}  // namespace quorvel::configuration
