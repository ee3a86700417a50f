// The product lane: the control service's one application lane, an ordered list of
// sub-lanes started and stopped as one, with the health and readiness facts the operator
// probes read of it.
//
// In this build the lane's members are those whose subsystems exist; an absent member is
// absent (never a stand-in that pretends to work), and health reports what is missing.
// `StartOwned` and `Stop` are called by the application under its operation token, one at
// a time; the health and readiness functions may be called from any request thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "control/application/lane.h"
#include "control/configuration/running.h"
#include "control/operator/health.h"
#include "control/registration/registry.h"
#include "storage/corestore/store.h"

namespace quorvel::application {

// One entry of the start list, with the service name a failed start reports.
struct SubLane {
  std::string service;  // "unknown" for a kind without a name
  std::shared_ptr<Lane> lane;
};

// A failure code of a sub-lane whose start failed with (or wrapping) `error`.
struct FailureCode {
  const base::Sentinel* error;
  const char* code;
};

// The failure codes of the subsystems this build has, in the order they are compared.
std::vector<FailureCode> DefaultFailureCodes();

// What the assembly put into the lane; absent members are false or empty.
struct ProductMembers {
  bool conversation_runtime = false;
  bool transport_ingress = false;
  bool tools = false;
  bool skill_selections = false;
  bool workspace_available = false;
  // The Soniox credential of the provider environment is present and not empty.
  bool soniox_credential = false;
};

class ProductLane : public Lane {
 public:
  ProductLane(std::vector<SubLane> lanes, ProductMembers members,
              std::shared_ptr<const configuration::Runtime> runtime,
              std::function<base::Status(const base::Context&)> check_control,
              std::shared_ptr<registration::Registry> registry, base::Logger logger,
              std::vector<FailureCode> codes = DefaultFailureCodes(), bool refuse_empty = true);

  base::Status StartOwned(const base::Context& startup, const base::Context& lifetime) override;
  base::Status Stop(const base::Context& ctx) override;
  base::Status StopFailedStartup(const base::Context& ctx) override { return Stop(ctx); }
  // The conversation runtime's recovery, when it is a member.
  base::Status Recover(const base::Context& startup) override;
  // Closes the configuration files handle when there is one; never stops a sub-lane.
  base::Status CloseDormant(const base::Context& ctx) override;
  std::optional<base::Result<std::map<std::string, std::string>>> HealthUnavailableFeatures(
      const base::Context& ctx) override;
  // The conversation runtime's limiter and local run cancellation, when it is a member.
  std::optional<base::Result<nlohmann::json>> HealthReasoningAdmission(
      const base::Context& ctx) override;
  LocalRunCancel CancelLocalRun() override;
  void SetConversationRuntime(std::shared_ptr<Lane> conversation) {
    conversation_ = std::move(conversation);
  }

  // The readiness functions of "GET /readyz".
  operator_::ReadinessConfig readinessConfig() const;

  // Set by the assembly when the configuration files are open; closed by `Stop` and
  // `CloseDormant`.
  void SetConfigurationFilesClose(std::function<base::Status(const base::Context&)> close) {
    close_files_ = std::move(close);
  }
  size_t size() const { return lanes_.size(); }
  // The service names of the start list, in order.
  std::vector<std::string> services() const {
    std::vector<std::string> out;
    for (const SubLane& l : lanes_) out.push_back(l.service);
    return out;
  }
  // The store whose transport health records readiness lists.
  void SetTransportHealthStore(std::shared_ptr<corestore::Store> store) {
    transport_store_ = std::move(store);
  }

 private:
  std::string Classify(const base::Context& startup, const base::Error& err) const;

  std::vector<SubLane> lanes_;
  ProductMembers members_;
  std::shared_ptr<const configuration::Runtime> runtime_;
  std::function<base::Status(const base::Context&)> check_control_;
  std::shared_ptr<registration::Registry> registry_;
  base::Logger logger_;
  std::vector<FailureCode> codes_;
  // An assembly whose members are all absent starts an empty list instead of refusing it.
  bool refuse_empty_ = true;
  bool started_ = false;
  std::function<base::Status(const base::Context&)> close_files_;
  std::shared_ptr<Lane> conversation_;  // also in `lanes_`
  std::shared_ptr<corestore::Store> transport_store_;

  std::vector<bool> attempted_;
  std::vector<bool> stopped_;
  std::unique_ptr<base::CancelScope> cancel_;
};

}  // namespace quorvel::application
