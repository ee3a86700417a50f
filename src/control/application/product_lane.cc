#include "control/application/product_lane.h"

#include <nlohmann/json.hpp>

#include "control/application/errors.h"
#include "control/delivery/delivery.h"
#include "control/application/internal/json_member.h"
#include "storage/corestore/errors.h"

namespace quorvel::application {

using base::Error;
using base::Result;
using base::Status;

std::vector<FailureCode> DefaultFailureCodes() {
  // The other codes of the table come with their subsystems.
  return {{&corestore::ErrData, "stored_data"}, {&delivery::ErrAuthority, "delivery_authority"}};
}

ProductLane::ProductLane(std::vector<SubLane> lanes, ProductMembers members,
                         std::shared_ptr<const configuration::Runtime> runtime,
                         std::function<Status(const base::Context&)> check_control,
                         std::shared_ptr<registration::Registry> registry, base::Logger logger,
                         std::vector<FailureCode> codes, bool refuse_empty)
    : lanes_(std::move(lanes)),
      members_(members),
      runtime_(std::move(runtime)),
      check_control_(std::move(check_control)),
      registry_(std::move(registry)),
      logger_(logger),
      codes_(std::move(codes)),
      refuse_empty_(refuse_empty) {}

std::string ProductLane::Classify(const base::Context& startup, const Error& err) const {
  Status ctx_err = startup.Err();
  if (ctx_err.Is(base::ErrDeadlineExceeded)) return "startup_deadline_exceeded";
  if (ctx_err.Is(base::ErrCanceled)) return "startup_cancelled";
  for (const auto& c : codes_) {
    if (err.Is(*c.error)) return c.code;
  }
  return "recovery_required";
}

Status ProductLane::StartOwned(const base::Context& startup, const base::Context& lifetime) {
  if (started_ || (lanes_.empty() && refuse_empty_) || lifetime.Done()) return Error(ErrState);
  started_ = true;
  attempted_.assign(lanes_.size(), false);
  stopped_.assign(lanes_.size(), false);
  cancel_ = std::make_unique<base::CancelScope>(base::WithCancel(lifetime));
  for (size_t i = 0; i < lanes_.size(); ++i) {
    attempted_[i] = true;
    Status s = lanes_[i].lane->StartOwned(startup, cancel_->context());
    if (s.ok()) continue;
    logger_.Warn("Control service startup requires reconciliation",
                 {{"service", lanes_[i].service},
                  {"service_index", static_cast<int64_t>(i)},
                  {"code", Classify(startup, s.error())}});
    cancel_->Cancel();
    base::CancelScope stop_ctx =
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    std::vector<Error> errors{s.error()};
    if (Status ctx = startup.Err(); !ctx.ok()) errors.push_back(ctx.error());
    if (Status stop = Stop(stop_ctx); !stop.ok()) errors.push_back(stop.error());
    return Error::Join(std::move(errors));
  }
  return Status();
}

Status ProductLane::Recover(const base::Context& startup) {
  return conversation_ ? conversation_->Recover(startup) : Status();
}

Status ProductLane::Stop(const base::Context& ctx) {
  if (cancel_) cancel_->Cancel();
  for (size_t i = attempted_.size(); i-- > 0;) {
    if (!attempted_[i] || stopped_[i]) continue;
    QUORVEL_RETURN_IF_ERROR(lanes_[i].lane->Stop(ctx));
    stopped_[i] = true;
  }
  if (close_files_) return close_files_(ctx);
  return Status();
}

Status ProductLane::CloseDormant(const base::Context& ctx) {
  if (close_files_) return close_files_(ctx);
  return Status();
}

namespace {

using internal::Member;

std::string TextAt(const nlohmann::json& doc, std::string_view a, std::string_view b) {
  const nlohmann::json* section = Member(doc, a);
  if (section == nullptr) return "";
  const nlohmann::json* v = Member(*section, b);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

}  // namespace

std::optional<Result<nlohmann::json>> ProductLane::HealthReasoningAdmission(
    const base::Context& ctx) {
  if (!conversation_) return std::nullopt;
  return conversation_->HealthReasoningAdmission(ctx);
}

LocalRunCancel ProductLane::CancelLocalRun() {
  return conversation_ ? conversation_->CancelLocalRun() : LocalRunCancel();
}

std::optional<Result<std::map<std::string, std::string>>> ProductLane::HealthUnavailableFeatures(
    const base::Context& ctx) {
  if (!check_control_) return Result<std::map<std::string, std::string>>(Error(ErrProfile));
  if (Status s = check_control_(ctx); !s.ok()) {
    return Result<std::map<std::string, std::string>>(std::move(s).error());
  }
  std::map<std::string, std::string> out;
  if (!members_.conversation_runtime || !members_.transport_ingress) {
    out["chat_ingress"] = "Complete chat and transport ingress is not mounted.";
  }
  if (!members_.tools) out["tools"] = "Tool execution is unavailable.";
  if (!members_.skill_selections) out["skills"] = "Skill discovery is unavailable.";
  if (lanes_.empty()) out["background_jobs"] = "Background domain orchestration is incomplete.";
  if (!members_.workspace_available) {
    out["workspace.execution"] =
        "Workspace runtime is unavailable. Run quorvel maintenance assets reconcile "
        "workspace-runtime and restart Quorvel.";
  }
  std::optional<configuration::Running> snapshot;
  if (runtime_) snapshot = runtime_->Snapshot();
  if (!snapshot) return Result<std::map<std::string, std::string>>(Error(ErrProfile));
  nlohmann::json doc = nlohmann::json::parse(snapshot->JSON(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Result<std::map<std::string, std::string>>(Error(ErrProfile));
  }
  if (!members_.soniox_credential) {
    if (TextAt(doc, "speech", "transcription") == "soniox") {
      out["speech.transcription"] =
          "Transcription prerequisites are unavailable. Text conversations remain available. "
          "Repair the configured provider and restart Quorvel.";
    }
    if (TextAt(doc, "speech", "text_to_speech") == "soniox") {
      out["speech.text_to_speech"] =
          "Speech output prerequisites are unavailable; replies use text. Repair the "
          "configured provider and restart Quorvel.";
    }
  }
  return Result<std::map<std::string, std::string>>(std::move(out));
}

operator_::ReadinessConfig ProductLane::readinessConfig() const {
  operator_::ReadinessConfig cfg;
  // Runner accounts are probed through the registered runner clients, which this build
  // does not make yet: no runner answers, and readiness says so.
  cfg.Runners = [](const base::Context&) {
    return std::map<std::string, operator_::RunnerReadiness>();
  };
  cfg.Transports = [store = transport_store_](const base::Context& ctx)
      -> Result<std::vector<operator_::TransportHealth>> {
    if (!store) return Error(ErrNotAvailable);
    QUORVEL_ASSIGN_OR_RETURN(auto records, store->ListTransportHealth(ctx));
    std::vector<operator_::TransportHealth> out;
    for (const corestore::TransportHealth& r : records) {
      QUORVEL_ASSIGN_OR_RETURN(std::string state, r.SourceJSON());
      operator_::TransportHealth h;
      h.AccountID = r.AccountID;
      h.Connection = r.Connection;
      if (r.HeartbeatAt) h.Heartbeat = r.HeartbeatAt->ToWall();
      h.JSON = nlohmann::json::parse(state);
      out.push_back(std::move(h));
    }
    return out;
  };
  cfg.Sentinel = [](const base::Context&) -> Result<operator_::SentinelReadiness> {
    return Error(ErrNotAvailable);
  };
  auto runtime = runtime_;
  cfg.WorkerConfigured = [runtime] {
    if (!runtime) return false;
    auto snapshot = runtime->Snapshot();
    if (!snapshot) return false;
    nlohmann::json doc = nlohmann::json::parse(snapshot->JSON(), nullptr, false);
    const nlohmann::json* index = doc.is_discarded() ? nullptr : Member(doc, "semantic_index");
    const nlohmann::json* enabled = index ? Member(*index, "enabled") : nullptr;
    return enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
  };
  cfg.SearchProviders = [] { return std::vector<std::string>(); };
  return cfg;
}

}  // namespace quorvel::application
