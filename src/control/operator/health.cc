#include "control/operator/health.h"

#include <cctype>

#include "control/operator/internal/json_body.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;

nlohmann::json ConfigurationReadiness(const configuration::Runtime* runtime) {
  std::optional<configuration::Running> snapshot;
  if (runtime != nullptr) snapshot = runtime->Snapshot();
  configuration::Readiness r;
  if (snapshot) r = snapshot->GetReadiness();
  nlohmann::json out = {{"ready", snapshot ? r.Ready : false}};
  if (snapshot && r.RunningRevision) {
    out["running_revision"] = *r.RunningRevision;
  } else {
    out["running_revision"] = nullptr;
  }
  return out;
}

Result<std::shared_ptr<Health>> Health::New(std::shared_ptr<const Authenticator> auth,
                                            std::shared_ptr<const HealthStore> store,
                                            HealthProjector projector) {
  if (!auth || !auth->runtime() || !store) return Error(ErrUnavailable);
  auto h = std::make_shared<Health>();
  h->runtime_ = auth->runtime();
  h->store_ = std::move(store);
  h->started_ = std::chrono::steady_clock::now();
  h->project_ = std::move(projector);
  return h;
}

void Health::Get(httpserver::Request& request, httpserver::ResponseWriter& response) const {
  std::map<std::string, std::string> features = {
      {"chat_ingress", "Complete chat and transport ingress is not mounted."},
      {"tools", "Tool execution is unavailable."},
      {"skills", "Skill discovery is unavailable."},
      {"background_jobs", "Background domain orchestration is incomplete."},
  };
  nlohmann::json generation = nullptr;
  nlohmann::json admission = nullptr;
  if (project_) {
    auto projection = project_(request.context);
    if (!projection.ok() || !projection->UnavailableFeatures) {
      response.SetHeader("Content-Type", "text/plain; charset=utf-8");
      response.SetHeader("X-Content-Type-Options", "nosniff");
      response.Write(503, "Control health projection unavailable\n");
      return;
    }
    features = *projection->UnavailableFeatures;
    if (projection->ReleaseGeneration) {
      generation = {{"generation_id", projection->ReleaseGeneration->GenerationID},
                    {"manifest_digest", projection->ReleaseGeneration->ManifestDigest}};
    }
    if (projection->ReasoningAdmission) admission = *projection->ReasoningAdmission;
  }
  auto executor = store_->ExecutorHealth();
  auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_)
          .count();
  nlohmann::json body = {
      {"configuration", ConfigurationReadiness(runtime_.get())},
      {"encrypted_store", store_->Encrypted()},
      {"ok", true},
      {"reasoning_admission", admission},
      {"release_generation", generation},
      {"store_executor", executor ? *executor : nlohmann::json(nullptr)},
      {"unavailable_features", features},
      {"uptime_seconds", uptime},
  };
  credentialJSON(response, 200, body);
}

Result<std::shared_ptr<Readiness>> Readiness::New(std::shared_ptr<const Authenticator> auth,
                                                  std::shared_ptr<const HealthStore> store,
                                                  ReadinessConfig config) {
  if (!auth || !auth->runtime() || !store || !config.Runners || !config.Transports ||
      !config.Sentinel || !config.WorkerConfigured || !config.SearchProviders) {
    return Error(ErrUnavailable);
  }
  if (!config.Clock) config.Clock = [] { return std::chrono::system_clock::now(); };
  auto r = std::make_shared<Readiness>();
  r->runtime_ = auth->runtime();
  r->store_ = std::move(store);
  r->config_ = std::move(config);
  return r;
}

namespace {

// The enabled accounts of the configuration, or none when it does not decode.
std::optional<std::vector<std::string>> EnabledAccounts(
    const std::optional<configuration::Running>& snapshot) {
  nlohmann::json doc =
      nlohmann::json::parse(snapshot ? snapshot->JSON() : std::string(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string key = it.key();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key != "accounts") continue;
    if (it->is_null()) return out;
    if (!it->is_object()) return std::nullopt;
    for (auto a = it->begin(); a != it->end(); ++a) {
      if (!a->is_object()) return std::nullopt;
      auto enabled = a->find("enabled");
      if (enabled != a->end() && enabled->is_boolean() && enabled->get<bool>()) {
        out.push_back(a.key());
      }
    }
    return out;
  }
  return out;
}

}  // namespace

void Readiness::Get(httpserver::Request& request, httpserver::ResponseWriter& response) const {
  const base::Context& ctx = request.context;
  std::optional<configuration::Running> snapshot = runtime_->Snapshot();
  auto accounts = EnabledAccounts(snapshot);

  auto runners = config_.Runners(ctx);
  bool reachable = !runners.empty();
  int known = 0;
  bool authenticated = true;
  nlohmann::json table = nlohmann::json::object();
  for (const auto& [id, r] : runners) {
    reachable = reachable && r.Reachable;
    nlohmann::json entry = {{"reachable", r.Reachable}};
    entry["authenticated"] = r.Authenticated ? nlohmann::json(*r.Authenticated) : nullptr;
    if (r.Authenticated) {
      ++known;
      authenticated = authenticated && *r.Authenticated;
    }
    if (r.AccountType) entry["account_type"] = *r.AccountType;
    if (r.Error) entry["error"] = *r.Error;
    table[id] = entry;
  }
  bool runners_authenticated = known > 0 && authenticated;
  nlohmann::json codex = runners.empty() ? nlohmann::json{{"authenticated", false},
                                                          {"error", "no agent runner"},
                                                          {"reachable", false}}
                                         : nlohmann::json{{"authenticated", runners_authenticated},
                                                          {"reachable", reachable},
                                                          {"runners", table}};

  std::vector<TransportHealth> transports;
  if (auto got = config_.Transports(ctx); got.ok()) transports = std::move(*got);
  auto now = config_.Clock();
  bool transports_ok = accounts.has_value();
  if (accounts) {
    for (const std::string& account : *accounts) {
      bool fresh = false;
      for (const auto& t : transports) {
        if (t.AccountID != account || t.Connection != "connected" || !t.Heartbeat) continue;
        if (now - *t.Heartbeat < std::chrono::seconds(120)) fresh = true;
      }
      transports_ok = transports_ok && fresh;
    }
  }
  nlohmann::json transport_list = nlohmann::json::array();
  for (const auto& t : transports) transport_list.push_back(t.JSON);

  nlohmann::json sentinel;
  bool sentinel_ready = false;
  if (auto s = config_.Sentinel(ctx); s.ok()) {
    sentinel = {{"health", s->Health}, {"ready", s->Ready}, {"required", s->Required}};
    sentinel_ready = s->Ready;
  } else {
    sentinel = {{"health", nullptr}, {"ready", false}, {"required", true}};
  }
  nlohmann::json providers = nlohmann::json::array();
  for (const auto& p : config_.SearchProviders()) providers.push_back(p);
  bool worker = config_.WorkerConfigured();
  bool recovery_pending = !snapshot || !snapshot->available();
  bool ok =
      runners_authenticated && reachable && transports_ok && sentinel_ready && !recovery_pending;
  nlohmann::json body = {
      {"codex", codex},
      {"configuration", ConfigurationReadiness(runtime_.get())},
      {"encrypted_store", store_->Encrypted()},
      {"ok", ok},
      {"runners", runners.size()},
      {"search_providers", providers},
      {"sentinel", sentinel},
      {"transports", transport_list},
      {"transports_ok", transports_ok},
      {"worker_configured", worker},
  };
  credentialJSON(response, 200, body);
}

}  // namespace quorvel::operator_
