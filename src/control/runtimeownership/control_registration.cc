#include "control/runtimeownership/control_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include "control/runtimeownership/asset_startup.h"
#include "control/runtimeownership/captured_secrets.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/process_generation.h"
#include "control/runtimeownership/release_generation.h"
#include "runner/wire/codec.h"

namespace quorvel::runtimeownership {

using base::Error;
using base::Result;
using base::Status;
using registration::ErrRegistration;

Result<std::unique_ptr<registration::Ingress>> ExchangeControlRegistration(
    const base::Context& ctx, base::fs::Fd channel, const ControlExchange& exchange) {
  auto opened = openControlChannel(std::move(channel));
  if (!opened.ok()) return Error(ErrRegistration);
  if (opened->peer_pid != static_cast<int>(exchange.issuer.PID) ||
      opened->peer_uid != exchange.issuer.UID) {
    return Error(ErrRegistration);
  }
  base::CancelScope deadline = base::WithTimeout(ctx, exchange.startup_timeout);
  QUORVEL_RETURN_IF_ERROR(receiveControlOwner(deadline, opened->fd.get(), exchange.artifact_sha256,
                                              exchange.selection,
                                              controlUpperIdentity(exchange.issuer)));
  QUORVEL_ASSIGN_OR_RETURN(std::string epoch, registration::NewEpoch());
  QUORVEL_ASSIGN_OR_RETURN(registration::Identity self,
                           registration::CaptureIdentity(::getpid(), epoch));
  ControlReadyBody hello;
  hello.identity = controlUpperIdentity(self);
  hello.selected = exchange.selection;
  for (const auto& [worker, role] : exchange.expectations.workers) {
    hello.expected_workers.push_back(worker);  // the map's order is ascending byte order
  }
  hello.optional_native = exchange.expectations.optional_native;
  uint32_t schema = exchange.selection ? kControlPacketSchema : kLegacyControlPacketSchema;
  QUORVEL_RETURN_IF_ERROR(sendControlHello(opened->fd.get(), schema, hello));
  registration::Expectations expect;
  expect.Issuer = exchange.issuer;
  expect.Control = self;
  expect.Selected = exchange.selected;
  expect.Workers = exchange.expectations.workers;
  expect.OptionalNative = exchange.expectations.optional_native;
  expect.StartupTimeout = exchange.startup_timeout;
  return registration::Start(deadline, std::move(opened->fd), std::move(expect));
}

// The lease's side of the registration: the only code that touches the lease's
// registration fields.
class ControlRegistrationPeer {
 public:
  static Result<std::shared_ptr<PreparedControlRegistration>> Prepare(
      Lease& lease, const base::Context& ctx, base::fs::Fd file,
      const RuntimeDerivation* derivation);
  static Result<std::shared_ptr<PreparedControlRegistration>> Require(Lease& lease,
                                                                      const base::Context& ctx,
                                                                      const Running* running);
  static Status Check(PreparedControlRegistration& r, const base::Context& ctx);
  static Status Close(PreparedControlRegistration& r);
  static Status closeLocked(PreparedControlRegistration& r);
  static Status revalidateLocked(PreparedControlRegistration& r, const base::Context& ctx);
};

Result<std::shared_ptr<PreparedControlRegistration>> ControlRegistrationPeer::Prepare(
    Lease& lease, const base::Context& ctx, base::fs::Fd file,
    const RuntimeDerivation* derivation) {
  if (!file.valid()) return Error(ErrStartupAssets);
  if (!lease.gate_) return Error(ErrRecovery);
  std::shared_ptr<Gate> gate = lease.gate_;
  std::unique_lock<std::mutex> lock(gate->mu());

  // A descriptor 3 that is one of the core database's own files must not be closed: that
  // would drop the locks this process holds on the database through its other handles.
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && lease.storeBound()) {
    if (!secretNotSQLiteMember(gate->homeFd(), st).ok()) {
      lease.rejected_control_channels_.push_back(std::move(file));
      return Error(ErrRecovery);
    }
  }
  QUORVEL_RETURN_IF_ERROR(lease.checkSecretLeaseLocked(ctx));
  if (lease.preparing_native_ || lease.bound_store_ || lease.control_registration_) {
    return Error(ErrBusy);
  }
  std::shared_ptr<PreparedAssetStartup> assets = lease.asset_startup_;
  std::shared_ptr<PreparedProcessGeneration> process = lease.process_generation_;
  if (!lease.bound_prepared_ || derivation == nullptr || !assets ||
      assets->producer() != derivation->JSON() || !process || !process->pinned() ||
      process->inspected() == nullptr || !process->inspected()->runner()) {
    return Error(ErrStartupAssets);
  }
  QUORVEL_RETURN_IF_ERROR(assets->revalidateLocked(ctx));
  InspectedReleaseGeneration& generation = *process->inspected();
  const releaseRunnerManifest& runner = *generation.runner();
  if (runner.descriptor != wire::DescriptorSHA256Hex()) return Error(ErrStartupAssets);
  registration::Selected selected{generation.manifest().id, generation.manifestDigest(),
                                  runner.digest, runner.descriptor};
  std::string artifact;
  for (const auto& member : generation.manifest().members) {
    if (member.relative == kProductMember) artifact = member.digest;
  }
  auto program = generation.snapshot().files.find(kProductMember);
  if (artifact.empty() || program == generation.snapshot().files.end()) {
    return Error(ErrStartupAssets);
  }
  const base::fs::FileID program_id = base::fs::IdOf(program->second.metadata);
  std::optional<ControlSelection> selection;
  if (process->member() == kControlMember) {
    if (!generation.control()) return Error(ErrStartupAssets);
    QUORVEL_ASSIGN_OR_RETURN(std::string configuration, ControlStartupDigest(derivation));
    selection = ControlSelection{
        generation.manifest().id,     generation.manifestDigest(),      artifact,
        generation.control()->digest, generation.control()->descriptor, configuration};
  } else if (process->member() != kProductMember) {
    return Error(ErrStartupAssets);
  }

  // The exchange runs without the mutex; the preparing flag keeps the lease busy meanwhile.
  lease.preparing_control_ = true;
  lock.unlock();
  std::unique_ptr<registration::Ingress> ingress;
  Status exchanged = [&]() -> Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlExpectations expectations, controlExpectations(derivation));
    std::optional<base::fs::FileID> expected;
    if (selection) expected = program_id;
    QUORVEL_ASSIGN_OR_RETURN(ControlParent parent,
                             ProveControlParent(ctx, ::getppid(), expected, artifact));
    ControlExchange exchange;
    exchange.selection = selection;
    exchange.artifact_sha256 = artifact;
    exchange.issuer = parent.identity;
    exchange.selected = selected;
    exchange.expectations = std::move(expectations);
    QUORVEL_ASSIGN_OR_RETURN(ingress, ExchangeControlRegistration(ctx, std::move(file), exchange));
    return Status();
  }();
  lock.lock();
  lease.preparing_control_ = false;
  auto fail = [&ingress](Error err) -> Error {
    if (ingress) {
      (void)ingress->Close(base::Context::Background());
    }
    return err;
  };
  if (!exchanged.ok()) return fail(std::move(exchanged).error());
  if (Status s = lease.checkSecretLeaseLocked(ctx); !s.ok()) return fail(std::move(s).error());
  if (lease.asset_startup_ != assets || !lease.bound_prepared_) return fail(Error(ErrRecovery));
  if (Status s = assets->revalidateLocked(ctx); !s.ok()) return fail(std::move(s).error());
  std::shared_ptr<PreparedControlRegistration> r(new PreparedControlRegistration());
  r->lease_ = &lease;
  r->gate_ = gate;
  r->assets_ = assets;
  r->producer_ = derivation->JSON();
  r->ingress_ = std::move(ingress);
  lease.control_registration_ = r;
  return r;
}

Status ControlRegistrationPeer::revalidateLocked(PreparedControlRegistration& r,
                                                 const base::Context& ctx) {
  if (r.closed_ || r.lease_ == nullptr || r.lease_->asset_startup_ != r.assets_) {
    return Error(ErrRecovery);
  }
  if (!r.ingress_) return Error(ErrRegistration);
  return r.ingress_->Check(ctx);
}

Status ControlRegistrationPeer::Check(PreparedControlRegistration& r, const base::Context& ctx) {
  if (!r.gate_ || r.lease_ == nullptr) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(r.gate_->mu());
  if (r.closed_) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(r.lease_->checkSecretLeaseLocked(ctx));
  return revalidateLocked(r, ctx);
}

Status ControlRegistrationPeer::closeLocked(PreparedControlRegistration& r) {
  if (r.closed_) return Status();
  Status s;
  if (r.ingress_) s = r.ingress_->Close(base::Context::Background());
  r.closed_ = true;
  if (r.lease_ != nullptr && r.lease_->control_registration_.get() == &r) {
    r.lease_->control_registration_.reset();
  }
  r.lease_ = nullptr;
  return s;
}

Status ControlRegistrationPeer::Close(PreparedControlRegistration& r) {
  if (!r.gate_) return Status();
  std::lock_guard<std::mutex> lock(r.gate_->mu());
  if (r.closed_) return Status();
  if (r.lease_ != nullptr &&
      (r.lease_->bound_prepared_ || r.lease_->bound_store_ || r.lease_->preparing_control_)) {
    return Error(ErrBusy);
  }
  // The lease may drop its reference to `r` while it is being closed.
  std::shared_ptr<ControlRegistrationStage> keep =
      r.lease_ != nullptr ? r.lease_->control_registration_ : nullptr;
  return closeLocked(r);
}

Result<std::shared_ptr<PreparedControlRegistration>> ControlRegistrationPeer::Require(
    Lease& lease, const base::Context& ctx, const Running* running) {
  if (!lease.gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(lease.gate_->mu());
  QUORVEL_RETURN_IF_ERROR(lease.checkSecretLeaseLocked(ctx));
  auto r = std::dynamic_pointer_cast<PreparedControlRegistration>(lease.control_registration_);
  if (!r || running == nullptr || !running->available() || running->JSON() != r->producer_) {
    return Error(ErrRegistration);
  }
  QUORVEL_RETURN_IF_ERROR(revalidateLocked(*r, ctx));
  return r;
}

Status PreparedControlRegistration::Check(const base::Context& ctx) {
  return ControlRegistrationPeer::Check(*this, ctx);
}

std::shared_ptr<registration::Registry> PreparedControlRegistration::Registry() const {
  return ingress_ ? ingress_->Registry() : nullptr;
}

std::shared_ptr<registration::Signal> PreparedControlRegistration::Done() const {
  return ingress_ ? ingress_->Done() : nullptr;
}

Status PreparedControlRegistration::Close() { return ControlRegistrationPeer::Close(*this); }

Status PreparedControlRegistration::revalidateLocked(const base::Context& ctx) {
  return ControlRegistrationPeer::revalidateLocked(*this, ctx);
}

Status PreparedControlRegistration::closeLocked() {
  return ControlRegistrationPeer::closeLocked(*this);
}

Result<std::shared_ptr<PreparedControlRegistration>> PrepareControlRegistration(
    Lease& lease, const base::Context& ctx, base::fs::Fd file,
    const RuntimeDerivation* derivation) {
  return ControlRegistrationPeer::Prepare(lease, ctx, std::move(file), derivation);
}

Result<std::shared_ptr<PreparedControlRegistration>> RequireControlRegistration(
    Lease& lease, const base::Context& ctx, const Running* running) {
  return ControlRegistrationPeer::Require(lease, ctx, running);
}

}  // namespace quorvel::runtimeownership
