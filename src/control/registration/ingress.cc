#include "control/registration/ingress.h"

#include <sys/socket.h>
#include <unistd.h>

#include "control/registration/seqpacket.h"

namespace quorvel::registration {

using base::Error;
using base::Result;
using base::Status;

namespace {

Status CheckExpectations(const Expectations& e) {
  if (e.StartupTimeout <= base::Duration::zero() || e.StartupTimeout > kMaxStartupTimeout) {
    return Error(ErrRegistration);
  }
  if (e.Control.PID != static_cast<uint32_t>(::getpid()) || e.Control.UID != ::getuid()) {
    return Error(ErrRegistration);
  }
  if (!e.Control.Check().ok() || !e.Issuer.Check().ok()) return Error(ErrRegistration);
  if (!e.Selected.valid()) return Error(ErrRegistration);
  QUORVEL_RETURN_IF_ERROR(ValidateWorkers(e.Workers));
  auto image = e.Workers.find("image-worker");
  if (image == e.Workers.end() || image->second != "image") return Error(ErrRegistration);
  return Status();
}

}  // namespace

Ingress::Ingress(std::shared_ptr<registration::Registry> registry, base::fs::Fd channel)
    : registry_(std::move(registry)), channel_(std::move(channel)) {}

Ingress::~Ingress() {
  (void)Close(base::Context::Background());
  if (task_.joinable()) task_.join();
}

void Ingress::Run() {
  base::Context forever = base::Context::Background();
  auto recheck = [this, &forever] { return registry_->Check(forever); };
  for (;;) {
    auto packet = ReceiveDatagram(forever, channel_.get(), kMaxFrame, recheck);
    if (!packet.ok()) break;
    auto frame = DecodeFrame(*packet);
    if (!frame.ok()) break;
    Status s;
    if (frame->type == "install") {
      s = registry_->install(frame->registration);
    } else if (frame->type == "revoke") {
      s = registry_->revoke(frame->worker_id, frame->registration_revision, frame->server_epoch);
    } else {
      s = Error(ErrRegistration);
    }
    if (!s.ok()) break;
  }
  // The descriptor itself is closed only by whoever joins this task, so that no other
  // thread can see its number reused while the task may still read it.
  ::shutdown(channel_.get(), SHUT_RDWR);
  registry_->invalidate();
  joined_->Raise();
}

Status Ingress::Close(const base::Context& ctx) {
  std::call_once(close_once_, [this] {
    registry_->invalidate();
    ::shutdown(channel_.get(), SHUT_RDWR);
  });
  Status s = joined_->Wait(ctx);
  if (!s.ok()) return s;
  // Runner clients belong to the registry's client operations, which this build does not
  // have yet; there is nothing else to close.
  return Status();
}

Result<std::unique_ptr<Ingress>> Start(const base::Context& ctx, base::fs::Fd channel,
                                       Expectations expected) {
  if (!channel.valid()) return Error(ErrRegistration);
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_RETURN_IF_ERROR(CheckExpectations(expected));
  auto peer = CheckSeqPacketPeer(channel.get());
  if (!peer.ok() || static_cast<uint32_t>(peer->pid) != expected.Issuer.PID ||
      peer->uid != expected.Issuer.UID) {
    return Error(ErrRegistration);
  }
  const base::Duration timeout = expected.StartupTimeout;
  auto registry = std::make_shared<registration::Registry>(std::move(expected));
  auto fail = [&registry](Error e) {
    registry->invalidate();
    return e;
  };
  base::CancelScope startup = base::WithTimeout(ctx, timeout);
  auto recheck = [&registry, &startup] { return registry->Check(startup); };
  for (;;) {
    auto packet = ReceiveDatagram(startup, channel.get(), kMaxFrame, recheck);
    if (!packet.ok()) return fail(std::move(packet).error());
    auto frame = DecodeFrame(*packet);
    if (!frame.ok()) return fail(std::move(frame).error());
    if (frame->type == "install") {
      auto role = registry->ExpectedRole(frame->registration.Worker);
      if (!role || *role != frame->registration.Role) return fail(Error(ErrRegistration));
      Status s = registry->install(frame->registration);
      if (!s.ok()) return fail(std::move(s).error());
      continue;
    }
    if (frame->type == "ready" || frame->type == "ready_degraded") {
      bool degraded = frame->type == "ready_degraded";
      Status s = registry->ready(frame->unavailable_workers, degraded);
      if (!s.ok()) return fail(std::move(s).error());
      std::unique_ptr<Ingress> ingress(new Ingress(registry, std::move(channel)));
      Ingress* raw = ingress.get();
      ingress->task_ = std::thread([raw] { raw->Run(); });
      return ingress;
    }
    return fail(Error(ErrRegistration));
  }
}

}  // namespace quorvel::registration
