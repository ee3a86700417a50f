// A home for the benchmarks of the control application: its core store created with a
// configuration and open under the home's writer lease, as the control service holds it; and
// the registration and lane the application needs without a Supervisor or a running lane.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "control/application/application.h"
#include "control/runtimeownership/gate.h"
#include "storage/corestore/store.h"

namespace quorvel::bench {

struct Home {
  std::shared_ptr<runtimeownership::Gate> gate;
  std::unique_ptr<runtimeownership::Lease> lease;
  std::shared_ptr<runtimeownership::CoreStore> store;
  std::shared_ptr<corestore::Store> core;  // the canonical store behind `store`
};

// Makes the home directory `path`, creates its core store with `key` and `config`, and opens
// it under the lease. The core store engine must be set.
base::Result<Home> OpenHome(const std::string& path, const std::string& key,
                            const std::string& config);

// A registration with the Supervisor that holds for the whole run.
class HeldRegistration : public application::ControlRegistration {
 public:
  base::Status Check(const base::Context& ctx) override { return ctx.Err(); }
  std::shared_ptr<registration::Signal> Done() override { return done_; }

 private:
  std::shared_ptr<registration::Signal> done_ = std::make_shared<registration::Signal>();
};

// The conversation lane, never started: no turn runs while a benchmark measures.
class IdleLane : public application::Lane {
 public:
  base::Status StartOwned(const base::Context&, const base::Context&) override {
    return base::Status();
  }
  base::Status Stop(const base::Context&) override { return base::Status(); }
};

}  // namespace quorvel::bench
