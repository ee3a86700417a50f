// The two unauthenticated probes: "GET /healthz" (is the control service alive, and what
// is missing) and "GET /readyz" (are runners, transports and the sentinel ready). Neither
// changes anything. Both handlers are read-only and safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/operator/auth.h"
#include "httpserver/http.h"

namespace quorvel::operator_ {

// What the probes read of the store.
class HealthStore {
 public:
  virtual ~HealthStore() = default;
  // True while the encrypted database is open.
  virtual bool Encrypted() const = 0;
  // The executor's metrics record, when the store offers one.
  virtual std::optional<nlohmann::json> ExecutorHealth() const { return std::nullopt; }
};

struct ReleaseGenerationHealth {
  std::string GenerationID;
  std::string ManifestDigest;
};

struct HealthProjection {
  std::optional<std::map<std::string, std::string>> UnavailableFeatures;
  std::optional<ReleaseGenerationHealth> ReleaseGeneration;
  std::optional<nlohmann::json> ReasoningAdmission;
};
using HealthProjector = std::function<base::Result<HealthProjection>(const base::Context&)>;

class Health {
 public:
  // ErrUnavailable without an authenticator runtime or a store.
  static base::Result<std::shared_ptr<Health>> New(std::shared_ptr<const Authenticator> auth,
                                                   std::shared_ptr<const HealthStore> store,
                                                   HealthProjector projector = {});
  void Get(httpserver::Request& request, httpserver::ResponseWriter& response) const;

 private:
  std::shared_ptr<const configuration::Runtime> runtime_;
  std::shared_ptr<const HealthStore> store_;
  std::chrono::steady_clock::time_point started_;
  HealthProjector project_;
};

struct RunnerReadiness {
  bool Reachable = false;
  std::optional<bool> Authenticated;
  std::optional<std::string> AccountType;
  std::optional<std::string> Error;
};

// A transport's health record as the store keeps it.
struct TransportHealth {
  std::string AccountID;
  std::string Connection;  // "connected", ...
  std::optional<std::chrono::system_clock::time_point> Heartbeat;
  nlohmann::json JSON;  // the record in the store's transport health JSON
};

struct SentinelReadiness {
  bool Required = false;
  bool Ready = false;
  nlohmann::json Health;  // null when absent
};

struct ReadinessConfig {
  std::function<std::map<std::string, RunnerReadiness>(const base::Context&)> Runners;
  std::function<base::Result<std::vector<TransportHealth>>(const base::Context&)> Transports;
  std::function<base::Result<SentinelReadiness>(const base::Context&)> Sentinel;
  std::function<bool()> WorkerConfigured;
  std::function<std::vector<std::string>()> SearchProviders;
  std::function<std::chrono::system_clock::time_point()> Clock;
};

class Readiness {
 public:
  // ErrUnavailable without the authenticator's runtime, a store or any of the first five
  // functions; the system clock stands in for a missing `Clock`.
  static base::Result<std::shared_ptr<Readiness>> New(std::shared_ptr<const Authenticator> auth,
                                                      std::shared_ptr<const HealthStore> store,
                                                      ReadinessConfig config);
  void Get(httpserver::Request& request, httpserver::ResponseWriter& response) const;

 private:
  std::shared_ptr<const configuration::Runtime> runtime_;
  std::shared_ptr<const HealthStore> store_;
  ReadinessConfig config_;
};

// The configuration readiness record {"ready", "running_revision"}.
nlohmann::json ConfigurationReadiness(const configuration::Runtime* runtime);

}  // namespace quorvel::operator_
