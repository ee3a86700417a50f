#include "control/runtimeownership/control_parent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/sha256.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/process_generation.h"
#include "control/runtimeownership/registration_packets.h"

namespace quorvel::runtimeownership {

using base::Error;
using base::Result;
using base::Status;
using registration::ErrRegistration;

namespace {

// The placeholder epoch of an identity whose epoch is not issued yet.
constexpr char kPlaceholderEpoch[] = "00000000000000000000000000000001";

}  // namespace

Result<ControlExpectations> controlExpectations(const RuntimeDerivation* derivation) {
  if (derivation == nullptr) return Error(ErrStartupAssets);
  nlohmann::json doc = nlohmann::json::parse(derivation->JSON(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(ErrStartupAssets);
  ControlExpectations out;
  out.workers["image-worker"] = "image";
  uint64_t pooled = 0;
  if (auto sup = doc.find("supervision"); sup != doc.end() && sup->is_object()) {
    if (auto n = sup->find("reasoning_workers"); n != sup->end()) {
      if (!n->is_number_unsigned()) return Error(ErrStartupAssets);
      pooled = n->get<uint64_t>();
    }
  }
  if (pooled > 16) return Error(ErrStartupAssets);
  for (uint64_t i = 0; i < pooled; ++i) out.workers["reasoning-" + std::to_string(i)] = "reasoning";
  if (auto agents = doc.find("agents"); agents != doc.end() && agents->is_object()) {
    for (auto it = agents->begin(); it != agents->end(); ++it) {
      if (!it->is_object()) continue;
      auto runtime = it->find("runtime");
      if (runtime == it->end() || !runtime->is_object()) continue;
      auto dedicated = runtime->find("dedicated_reasoning_worker");
      if (dedicated != runtime->end() && dedicated->is_boolean() && dedicated->get<bool>()) {
        out.workers["reasoning-agent-" + it.key()] = "reasoning";
      }
    }
  }
  QUORVEL_RETURN_IF_ERROR(registration::ValidateWorkers(out.workers));
  QUORVEL_ASSIGN_OR_RETURN(bool required, derivation->NativeReadinessRequired());
  out.optional_native = !required;
  return out;
}

Result<ControlParent> ProveControlParent(const base::Context& ctx, pid_t parent,
                                         const std::optional<base::fs::FileID>& expected,
                                         std::string_view artifact_sha256) {
  QUORVEL_ASSIGN_OR_RETURN(registration::Identity identity,
                           registration::CaptureIdentity(parent, kPlaceholderEpoch));
  std::string exe = "/proc/" + std::to_string(parent) + "/exe";
  int fd = ::open(exe.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(ErrUnavailable);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  if (expected) {
    struct stat have {};
    if (::fstat(fd, &have) != 0 || !(base::fs::IdOf(have) == *expected)) {
      return Error(ErrRegistration);
    }
  }
  base::Sha256Hasher hasher;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrUnavailable);
    }
    if (n == 0) break;
    hasher.Update(buffer.data(), static_cast<size_t>(n));
  }
  ControlParent out;
  out.artifact_sha256 = base::HexLower(hasher.Finish());
  if (!artifact_sha256.empty() && out.artifact_sha256 != artifact_sha256) {
    return Error(ErrRegistration);
  }
  identity.Epoch = IssuerEpochHex(identity.PID, identity.UID, identity.Start, out.artifact_sha256);
  out.identity = identity;
  return out;
}

std::string ControlAssetGenerationRoot() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "";
  std::string self(buf.data(), static_cast<size_t>(n));
  const std::string suffix = std::string("/") + kControlMember;
  if (self.size() <= suffix.size() ||
      self.compare(self.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return "";
  }
  return self.substr(0, self.size() - suffix.size());
}

Status CheckGenerationParent(const base::Context& ctx) {
  std::string root = ControlAssetGenerationRoot();
  if (root.empty()) return Status();
  pid_t parent = ::getppid();
  if (parent <= 1) return Error(ErrRegistration);
  struct stat program {};
  std::string path = root + "/" + kProductMember;
  if (::lstat(path.c_str(), &program) != 0 || !S_ISREG(program.st_mode)) {
    return Error(ErrRegistration);
  }
  auto proof = ProveControlParent(ctx, parent, base::fs::IdOf(program), "");
  if (!proof.ok()) {
    if (proof.error().Is(ErrUnavailable)) return proof.error();
    return Error(ErrRegistration);
  }
  return Status();
}

}  // namespace quorvel::runtimeownership
