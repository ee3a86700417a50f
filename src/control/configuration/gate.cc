#include "control/configuration/gate.h"

#include "control/configuration/errors.h"

namespace quorvel::configuration {

base::Result<std::unique_ptr<AdmissionGate>> AdmissionGate::New(Runtime* runtime,
                                                                base::Duration change_timeout) {
  if (runtime == nullptr || change_timeout <= base::Duration(0)) return ErrPreparedConfiguration;
  auto current = runtime->Snapshot();
  if (!current || !current->valid()) return ErrPreparedConfiguration;
  return std::unique_ptr<AdmissionGate>(new AdmissionGate(runtime, change_timeout));
}

base::Status AdmissionGate::acquire(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  {
    std::unique_lock<std::mutex> lock(mu_);
    QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, cv_, [this] { return !held_; }));
    held_ = true;
  }
  if (base::Status s = ctx.Err(); !s.ok()) {
    release();
    return s;
  }
  return base::Status();
}

void AdmissionGate::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

namespace {

class Release {
 public:
  explicit Release(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Release() { fn_(); }

 private:
  std::function<void()> fn_;
};

}  // namespace

base::Status AdmissionGate::Admit(const base::Context& ctx, const GateCallback& admit) {
  if (!admit) return ErrPreparedConfiguration;
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  Release give_back([this] { release(); });
  std::optional<Running> snapshot = runtime_->Snapshot();
  if (!snapshot || !snapshot->available()) return ErrRecoveryRequired;
  return admit(ctx, *snapshot);
}

base::Status AdmissionGate::Change(const base::Context& ctx, const ChangeCallback& apply) {
  if (!apply) return ErrPreparedConfiguration;
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  // The token is returned last, so no admission starts between a failed change and its
  // recovery mark.
  Release give_back([this] { release(); });
  base::CancelScope change = base::WithTimeout(base::WithoutCancel(ctx), change_timeout_);
  std::optional<Running> snapshot = runtime_->Snapshot();
  base::Status result;
  try {
    result = apply(change, snapshot);
  } catch (...) {
    runtime_->RequireRecovery("configuration application threw an exception").IgnoreError();
    throw;
  }
  if (base::Status ended = change.context().Err(); !ended.ok()) {
    runtime_->RequireRecovery("configuration application deadline reached").IgnoreError();
    std::vector<base::Error> parts;
    if (!result.ok()) parts.push_back(result.error());
    parts.push_back(ended.error());
    parts.push_back(ErrRecoveryRequired);
    return base::Error::Join(std::move(parts));
  }
  return result;
}

}  // namespace quorvel::configuration
