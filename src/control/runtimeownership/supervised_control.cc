#include "control/runtimeownership/supervised_control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sha256.h"
#include "control/registration/frames.h"
#include "control/registration/seqpacket.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/process_generation.h"
#include "control/runtimeownership/release_generation.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Status;

namespace {
constexpr char kPlaceholderEpoch[] = "00000000000000000000000000000001";
constexpr auto kFrameWriteLimit = std::chrono::seconds(2);
}  // namespace

SupervisedControl::~SupervisedControl() = default;

registration::Identity SupervisedControl::Identity() const {
  std::lock_guard<std::mutex> l(mu_);
  return identity_;
}

Status SupervisedControl::Stop(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  if (stopped_) return Status();
  QUORVEL_RETURN_IF_ERROR(process_->Stop(ctx));
  Status closed = channel_.Close();
  stopped_ = true;
  return closed;
}

std::vector<std::string> ControlArguments(const ControlLaunch& launch) {
  std::vector<std::string> args = {
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(launch.control_fd),
      "--home",
      launch.home,
      "internal",
      "control",
      "--startup-config-digest",
      launch.startup_digest};
  if (launch.trial) args.push_back("--update-trial");
  return args;
}

std::pair<std::shared_ptr<SupervisedControl>, Status> StartControl(const base::Context& ctx,
                                                                   const ControlLaunch& launch) {
  using Out = std::pair<std::shared_ptr<SupervisedControl>, Status>;
  if (!ctx.Err().ok()) return Out(nullptr, ctx.Err());
  // Runner workers are not started by this build; a configuration that cannot be ready
  // without them cannot start either.
  if (launch.native || !launch.expectations.optional_native) {
    return Out(nullptr, ErrStartupAssets);
  }
  if (launch.control_fd < 0) return Out(nullptr, ErrStartupAssets);

  // Our own identity, with the issuer epoch the owner packet carries.
  auto self = registration::CaptureIdentity(::getpid(), kPlaceholderEpoch);
  if (!self.ok()) return Out(nullptr, self.status());
  registration::Identity issuer = *self;
  issuer.Epoch = IssuerEpochHex(issuer.PID, issuer.UID, issuer.Start, launch.artifact_sha256);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return Out(nullptr, fs::SystemError("control channel", errno));
  }
  fs::Fd child_end(sv[1]);
  auto channel = openControlChannel(fs::Fd(sv[0]));
  if (!channel.ok()) return Out(nullptr, channel.status());

  SupervisedCommand cmd;
  std::vector<std::string> args = ControlArguments(launch);
  cmd.path = args[0];
  cmd.argv = args;
  cmd.env = launch.environment;
  cmd.stdout_fd = launch.stdout_fd;
  cmd.stderr_fd = launch.stderr_fd;
  cmd.extra_fds = {child_end.get()};
  auto process = SupervisedProcess::Start(cmd);
  child_end.Close().IgnoreError();
  if (!process.ok()) return Out(nullptr, process.status());

  std::shared_ptr<SupervisedControl> control(new SupervisedControl());
  control->process_ = *process;
  control->channel_ = std::move(channel->fd);
  int fd = control->channel_.get();
  auto fail = [&control](Status s) { return Out(control, std::move(s)); };

  auto identity = registration::CaptureIdentity(control->pid(), kPlaceholderEpoch);
  if (!identity.ok()) return fail(identity.status());
  {
    std::lock_guard<std::mutex> l(control->mu_);
    control->identity_ = *identity;
  }
  // The running image must be the pinned control asset itself.
  struct stat exe {};
  if (::stat(("/proc/" + std::to_string(control->pid()) + "/exe").c_str(), &exe) != 0 ||
      fs::IdOf(exe) != launch.control_file) {
    return fail(registration::ErrRegistration);
  }
  OwnerBody owner;
  owner.identity = controlUpperIdentity(issuer);
  owner.selected = launch.selection;
  if (Status s = sendControlPacket(fd, kControlPacketSchema, kOwnerKind, EncodeOwnerBody(owner));
      !s.ok()) {
    return fail(s);
  }
  if (launch.trial) return Out(control, Status());

  auto packet = receiveSupervisorControlPacket(ctx, fd);
  if (!packet.ok()) return fail(packet.status());
  auto decoded = DecodeControlPacket(*packet);
  if (!decoded.ok() || decoded->schema != kControlPacketSchema ||
      decoded->kind != kControlReadyKind) {
    return fail(registration::ErrRegistration);
  }
  auto ready = DecodeControlReadyBody(kControlPacketSchema, decoded->body);
  if (!ready.ok()) return fail(registration::ErrRegistration);
  std::vector<std::string> expected;
  for (const auto& [worker, role] : launch.expectations.workers) expected.push_back(worker);
  std::sort(expected.begin(), expected.end());
  const std::array<uint8_t, 16> zero{};
  if (ready->selected != launch.selection ||
      ready->optional_native != launch.expectations.optional_native ||
      ready->expected_workers != expected ||
      ready->identity.PID != static_cast<int32_t>(identity->PID) ||
      ready->identity.UID != identity->UID || ready->identity.StartTicks != identity->Start ||
      ready->identity.Epoch == zero) {
    return fail(registration::ErrRegistration);
  }
  {
    std::lock_guard<std::mutex> l(control->mu_);
    control->identity_.Epoch =
        base::HexLower(ready->identity.Epoch.data(), ready->identity.Epoch.size());
  }
  // No runner workers: every expected worker is unavailable.
  registration::Frame degraded;
  degraded.type = "ready_degraded";
  degraded.unavailable_workers = expected;
  Status sent =
      registration::SendDatagram(fd, registration::EncodeFrame(degraded), kFrameWriteLimit);
  if (!sent.ok()) {
    return fail(base::Error::Join({sent.error(), base::Error(registration::ErrShortWrite)}));
  }
  return Out(control, Status());
}

std::pair<std::shared_ptr<SupervisedControl>, Status> StartSupervisorControl(
    const base::Context& ctx, PreparedAssetStartup* assets, const RuntimeDerivation* derived,
    const std::string& home, const std::vector<std::string>& environment, int stdout_fd,
    int stderr_fd, bool native) {
  using Out = std::pair<std::shared_ptr<SupervisedControl>, Status>;
  if (assets == nullptr || assets->closed() || derived == nullptr) {
    return Out(nullptr, ErrStartupAssets);
  }
  if (Status s = assets->Revalidate(ctx); !s.ok()) return Out(nullptr, s);
  PreparedProcessGeneration* process = assets->process();
  if (assets->producer() != derived->JSON() || process == nullptr || !process->pinned() ||
      process->member() != kProductMember || process->inspected() == nullptr ||
      !process->inspected()->control()) {
    return Out(nullptr, ErrStartupAssets);
  }
  const InspectedReleaseGeneration& generation = *process->inspected();
  std::string artifact;
  for (const auto& member : generation.manifest().members) {
    if (member.relative == kProductMember) artifact = member.digest;
  }
  auto pinned = generation.snapshot().files.find(kControlMember);
  if (artifact.empty() || pinned == generation.snapshot().files.end()) {
    return Out(nullptr, ErrStartupAssets);
  }
  auto startup_digest = ControlStartupDigest(derived);
  if (!startup_digest.ok()) return Out(nullptr, startup_digest.status());
  auto expectations = controlExpectations(derived);
  if (!expectations.ok()) return Out(nullptr, ErrStartupAssets);
  // The pinned control asset: opened without following links and proven to be the very
  // file the generation's snapshot recorded.
  auto control_fd = fs::OpenPath(fs::JoinPath(process->pinned()->root, kControlMember), O_RDONLY);
  if (!control_fd.ok()) return Out(nullptr, ErrStartupAssets);
  auto st = fs::Fstat(control_fd->get());
  if (!st.ok() || fs::IdOf(*st) != fs::IdOf(pinned->second.metadata)) {
    return Out(nullptr, ErrStartupAssets);
  }
  ControlLaunch launch;
  launch.control_fd = control_fd->get();
  launch.control_file = fs::IdOf(*st);
  launch.home = home;
  launch.startup_digest = *startup_digest;
  launch.selection = ControlSelection{
      generation.manifest().id,     generation.manifestDigest(),      artifact,
      generation.control()->digest, generation.control()->descriptor, *startup_digest};
  launch.artifact_sha256 = artifact;
  launch.expectations = std::move(*expectations);
  launch.native = native;
  launch.environment = environment;
  launch.stdout_fd = stdout_fd;
  launch.stderr_fd = stderr_fd;
  return StartControl(ctx, launch);
}

}  // namespace quorvel::runtimeownership
