// The home the application tests serve from: a new encrypted core store holding the
// configuration as its active revision, that configuration running with its admission gate
// and admin authenticator, and the store opened under the home's writer lease.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/sha256.h"
#include "control/application/application.h"
#include "control/configuration/gate.h"
#include "control/runtimeownership/corestore_engine.h"
#include "control/runtimeownership/testdata/home.h"
#include "storage/corestore/create.h"
#include "storage/corestore/store.h"

namespace quorvel::application::testutil {

struct ServedConfiguration {
  std::shared_ptr<configuration::Runtime> runtime;
  std::shared_ptr<configuration::AdmissionGate> gate;
  std::shared_ptr<operator_::Authenticator> auth;
};

// Creates the home's core store with `config` and runs it; fails the test on any error.
inline void CreateServedHome(runtimeownership::testing::Home& home, const char* key,
                             const std::string& config, const std::string& admin,
                             ServedConfiguration* out) {
  runtimeownership::SetCoreStoreEngine(runtimeownership::NewCorestoreEngine());
  runtimeownership::testing::MakeDir(home.Join("state"));
  std::unique_ptr<corestore::Store> created;
  base::Status made = corestore::CreateExclusive(
      base::Context::Background(), home.Join("state/quorvel.db"), key, config,
      base::Time::FromWall(std::chrono::system_clock::now()), &created);
  ASSERT_TRUE(made.ok()) << made.message();
  ASSERT_TRUE(created->Close().ok());
  configuration::SavedConfiguration saved{1, config, base::Sha256Hex(config)};
  auto running = configuration::Running::FromActive(config, &saved);
  ASSERT_TRUE(running.ok());
  auto runtime = configuration::Runtime::New(*running);
  ASSERT_TRUE(runtime.ok());
  out->runtime = std::shared_ptr<configuration::Runtime>(std::move(*runtime));
  auto gate = configuration::AdmissionGate::New(out->runtime.get(), std::chrono::seconds(30));
  ASSERT_TRUE(gate.ok());
  out->gate = std::shared_ptr<configuration::AdmissionGate>(std::move(*gate));
  auto auth = operator_::Authenticator::New(nullptr, out->runtime, base::Secret(admin));
  ASSERT_TRUE(auth.ok());
  out->auth = std::make_shared<operator_::Authenticator>(*auth);
}

// Takes the home's writer lease into `own` and opens the core store under it.
inline void OpenOwnedStore(runtimeownership::testing::Home& home, const char* key,
                           Ownership* own, std::shared_ptr<corestore::Store>* core) {
  own->gate = home.Open();
  auto lease = own->gate->Admit(base::Context::Background());
  ASSERT_TRUE(lease.ok());
  own->lease = std::move(*lease);
  auto prepared = own->lease->PrepareCanonicalStore(base::Context::Background(), key);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  auto store = own->lease->ActivateCanonicalStore(base::Context::Background(), *prepared);
  ASSERT_TRUE(store.ok());
  own->store = *store;
  *core = std::shared_ptr<corestore::Store>(own->store,
                                            runtimeownership::CorestoreOf(own->store.get()));
  ASSERT_NE(*core, nullptr);
}

// A control registration that stays current until the test's context ends.
class AlwaysRegistered : public ControlRegistration {
 public:
  base::Status Check(const base::Context& ctx) override { return ctx.Err(); }
  std::shared_ptr<registration::Signal> Done() override { return done_; }

 private:
  std::shared_ptr<registration::Signal> done_ = std::make_shared<registration::Signal>();
};

}  // namespace quorvel::application::testutil
