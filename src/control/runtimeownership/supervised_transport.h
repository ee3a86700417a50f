// The messaging transport children of the Supervisor: one per enabled channel account, each
// started from the pinned release generation, holding a writer lease of its own on the home,
// probed through the control service's transport state and stopped, quiesced or restarted
// one account at a time.
//
// The table lives on the prepared asset start-up and is guarded by the gate's mutex; each
// record has its own mutex, held for a whole probe and a whole stop and always taken after
// the gate's mutex was released (closing a record's lease takes the gate's mutex inside it).
// A `SupervisedTransport` holds the transport token: it prints only as a redaction marker
// and refuses serialisation.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/registration/identity.h"
#include "control/runtimeownership/asset_startup.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/supervised_command.h"

namespace quorvel::runtimeownership {

struct SupervisedTransportHealth {
  std::string Account;
  registration::Identity Identity;
  base::WallTime Started{};
  base::WallTime Ready{};  // zero until the first successful probe
  bool Healthy = false;
};

class SupervisedTransport : public SupervisedChild {
 public:
  ~SupervisedTransport() override;
  SupervisedTransport(const SupervisedTransport&) = delete;
  SupervisedTransport& operator=(const SupervisedTransport&) = delete;

  // Probes the child (record, lease, identity, then the control service's view of its
  // heartbeat) and marks it ready on the first success.
  SupervisedTransportHealth Health(const base::Context& ctx);
  // Stops the child and closes its lease; a second call does nothing. A failure leaves the
  // record as it was.
  base::Status Stop(const base::Context& ctx);

  static constexpr const char* kRedacted = "[redacted supervised account]";
  std::string String() const { return kRedacted; }
  // Always "startup credentials cannot be serialized".
  base::Result<std::string> MarshalJSON() const;

  // For the table and its tests.
  const std::string& account() const { return account_; }
  const std::string& channel() const { return channel_; }
  pid_t pid() const;
  bool stopped() const;
  SupervisedTransportHealth snapshot() const;

 private:
  friend class TransportTable;
  SupervisedTransport() = default;
  base::Status probeLocked(const base::Context& ctx);  // REQUIRES: mu_
  // The child is not stopped, runs, and is still the lifetime that was started.
  base::Status liveLocked();  // REQUIRES: mu_

  std::string channel_;
  std::string account_;
  std::string home_;
  std::string address_;
  std::string token_;
  // Held for a whole probe and a whole stop.
  mutable std::mutex mu_;
  // Guards the fields below for short reads (the start's adoption reads them with the
  // gate's mutex held, so it never waits for a probe or a stop). A leaf lock.
  mutable std::mutex state_mu_;
  std::unique_ptr<Lease> lease_;                 // GUARDED_BY(state_mu_), changed under mu_
  std::shared_ptr<SupervisedProcess> process_;   // GUARDED_BY(state_mu_)
  registration::Identity identity_;              // GUARDED_BY(state_mu_)
  base::WallTime started_{};                     // GUARDED_BY(state_mu_)
  base::WallTime ready_{};                       // GUARDED_BY(state_mu_)
  bool stopped_ = false;                         // GUARDED_BY(state_mu_)
};
std::ostream& operator<<(std::ostream& os, const SupervisedTransport& transport);

// The pinned program of a channel and the file the generation's snapshot records for it.
struct TransportImage {
  int fd = -1;  // owned by the generation
  base::fs::FileID file;
};

// What the table reads of the start-up it belongs to; every call runs with the gate's
// mutex held. The prepared asset start-up supplies it; tests supply their own.
class TransportAssets {
 public:
  virtual ~TransportAssets() = default;
  // The start-up still holds exactly what was prepared, for `derived`, and runs the pinned
  // "bin/quorvel"; "startup assets are incomplete or changed" or the revalidation's error
  // otherwise.
  virtual base::Status checkLocked(const base::Context& ctx, const RuntimeDerivation* derived) = 0;
  // Whether the generation carries the WhatsApp transport.
  virtual bool whatsappLocked() = 0;
  // "startup assets are incomplete or changed" for a program that is not pinned.
  virtual base::Result<TransportImage> imageLocked(const std::string& member) = 0;
};

// The inputs of a start (and of a restart's start).
struct TransportLaunch {
  const RuntimeDerivation* derived = nullptr;
  std::vector<std::string> environment;  // NAME=value entries of the Supervisor
  std::string token;                     // the transport token
  std::map<std::string, std::string> credentials;  // provider environment values
  int stdout_fd = 1;
  int stderr_fd = 2;
};

using TransportRecords = std::map<std::string, std::shared_ptr<SupervisedTransport>>;

// The operations over one table. `lease` is the Supervisor's own; the table and the
// assets outlive the object.
class TransportTable {
 public:
  TransportTable(std::shared_ptr<Gate> gate, Lease* lease, TransportAssets* assets,
                 TransportRecords* records)
      : gate_(std::move(gate)), lease_(lease), assets_(assets), records_(records) {}

  // Starts the children of every enabled account missing from the table and adopts the
  // running ones; the records in account order. A failure writes
  // {"event":"account.startup_refused","stage":"..."} to the launch's standard error and
  // keeps every record made so far in the table.
  base::Result<std::vector<std::shared_ptr<SupervisedTransport>>> Start(
      const base::Context& ctx, const TransportLaunch& launch);
  // Probes every record in account order, one at a time; empty without a lease or gate.
  std::vector<SupervisedTransportHealth> Health(const base::Context& ctx);
  // Stops every record (failures joined) and, when all stopped, empties the table.
  base::Status StopAll(const base::Context& ctx);
  // Stops one account's child and keeps its record.
  base::Status Quiesce(const base::Context& ctx, const std::string& account);
  // Quiesces the account and starts it anew; a failed start leaves the old stopped record
  // in the table (unless its replacement could not be stopped either).
  base::Status Restart(const base::Context& ctx, const std::string& account,
                       const TransportLaunch& launch);
  // The recorded rows without probing, `Healthy` false.
  std::vector<SupervisedTransportHealth> Snapshot();

 private:
  std::vector<std::shared_ptr<SupervisedTransport>> list();
  base::Result<std::shared_ptr<SupervisedTransport>> find(const std::string& account);

  std::shared_ptr<Gate> gate_;
  Lease* lease_;
  TransportAssets* assets_;
  TransportRecords* records_;
};

// The operations of the prepared asset start-up over its `transports` table.
base::Result<std::vector<std::shared_ptr<SupervisedTransport>>> StartSupervisorTransports(
    const base::Context& ctx, PreparedAssetStartup* assets, const TransportLaunch& launch);
// Transports inside an update trial are handed to the trial coordinator, which this build
// does not have: always "ownership_recovery_required".
base::Status PrepareTrialTransports(const base::Context& ctx, PreparedAssetStartup* assets,
                                    const TransportLaunch& launch, const std::string& digest);
std::vector<SupervisedTransportHealth> SupervisorTransportHealth(const base::Context& ctx,
                                                                 PreparedAssetStartup* assets);
base::Status StopSupervisorTransports(const base::Context& ctx, PreparedAssetStartup* assets);
base::Status QuiesceTransport(const base::Context& ctx, PreparedAssetStartup* assets,
                              const std::string& account);
base::Status RestartTransport(const base::Context& ctx, PreparedAssetStartup* assets,
                              const std::string& account, const TransportLaunch& launch);
base::Result<std::vector<SupervisedTransportHealth>> SupervisorTransportSnapshot(
    PreparedAssetStartup* assets);

}  // namespace quorvel::runtimeownership
