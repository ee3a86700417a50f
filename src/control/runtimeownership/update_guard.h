// The reading side of an update guard, the stored selection check and the image check of
// an update.
//
// During an update the coordinator swaps a small guard directory with the home's
// `.runtime-ownership` in one atomic exchange; every ordinary opener then finds
// `update-guard.json` and is refused with ErrFenced. Trial participants open the guard
// from its intent, tell whether it is interposed, prove every object still is what the
// intent names, read the decision and the authority record, and finally hand the home's
// gate to the selected trial as an ordinary writer lease. These readers never write.
//
// A guard is used by one task at a time; `promoteTrial` runs under the gate's mutex.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/update_records.h"

namespace quorvel::runtimeownership {

class updateGuard {
 public:
  updateGuard(const updateGuard&) = delete;
  updateGuard& operator=(const updateGuard&) = delete;
  ~updateGuard();

  // True while the guard is interposed, false once restored; ErrRecovery for any other
  // arrangement.
  base::Result<bool> live();
  // Every held object is still the named one and the intent on disk is unchanged.
  base::Status checkGateObjects();
  // The decision, or none while undecided.
  base::Result<std::optional<updateDecision>> decision();
  // The home's authority record, consistent with the intent and the decision.
  base::Result<AuthorityRead> authority();
  base::Status checkPreparing();
  base::Status checkSelected();
  // Turns the selected trial's inherited `writers.lock` description into an ordinary lease.
  base::Result<std::unique_ptr<Lease>> promoteTrial(Fd writer);
  base::Status close();

  const std::shared_ptr<Gate>& gate() const { return original_; }
  const installIdentity& identity() const { return identity_; }

 private:
  friend base::Result<std::unique_ptr<updateGuard>> openTrialGuard(
      const std::string& home, const updateTransition& transition, const std::string& retained);
  updateGuard() = default;

  std::shared_ptr<Gate> original_;
  installIdentity identity_;
  updateTransition transition_;
  std::string retained_;
  std::string retained_name_;
  std::string home_;
  updateGuardIntent intent_;
  std::string intent_bytes_;
  Fd directory_;
  Fd parent_;
  bool promoted_ = false;
  bool closed_ = false;
};

base::Result<std::unique_ptr<updateGuard>> openTrialGuard(const std::string& home,
                                                          const updateTransition& transition,
                                                          const std::string& retained);

// The process that holds the only lock on an open file description, read from the kernel's
// lock lines; `mode` is "READ" (shared) or "WRITE" (exclusive).
base::Result<pid_t> updateFDLock(int fd, const std::string& mode);

// Proves that `selection` names exactly the generation `releases/current` points at, with
// the recorded manifest and `bin/quorvel` bytes, intact and verified.
base::Status validateUpdateStoredSelection(const base::Context& ctx, Gate* gate,
                                           const updateSelection& selection);

// Proves that the calling process runs the member of its role in the selected, current
// generation ("" accepts any of the generation's role executables).
base::Status validateUpdateRoleImage(const base::Context& ctx, Gate* gate,
                                     const updateSelection& selection, const std::string& role);
base::Status validateUpdateRoleProcessImage(const base::Context& ctx, Gate* gate,
                                            const updateSelection& selection,
                                            const std::string& role, uint32_t pid);
bool validTelegramProcessArgs(std::string_view cmdline);

}  // namespace quorvel::runtimeownership
