#include "control/application/application.h"

#include <algorithm>

#include "base/text.h"
#include "control/application/errors.h"
#include "control/operator/chat_messages.h"
#include "control/operator/chat_runs.h"
#include "control/operator/store_sessions.h"
#include "storage/corestore/errors.h"
#include "control/runtimeownership/corestore_engine.h"
#include "storage/corestore/store.h"

namespace quorvel::application {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr auto kStopLimit = std::chrono::seconds(30);

// The health store of the application: open while the application holds the database.
class OwnedHealthStore : public operator_::HealthStore {
 public:
  bool Encrypted() const override { return open.load(); }
  std::atomic<bool> open{true};
};

bool IsMutation(const httpserver::Request& r) { return r.method != "GET" && r.method != "HEAD"; }

void WriteNotAvailable(httpserver::ResponseWriter& w, const char* surface) {
  operator_::errorJSON(w, 501, std::string(surface) + " is not available in this build",
                       "not_available");
}

// An operator route of a subsystem this build does not have: authenticated first, then a
// plain refusal, never a pretended success.
httpserver::Handler OperatorNotAvailable(std::shared_ptr<const operator_::Authenticator> auth,
                                         const char* surface) {
  return [auth, surface](httpserver::Request& r, httpserver::ResponseWriter& w) {
    auto owner = auth->authenticate(r.context, r, IsMutation(r), false);
    if (!owner.ok()) {
      w.Write(owner.error().Is(operator_::ErrUnavailable) ? 503 : 401, "");
      return;
    }
    WriteNotAvailable(w, surface);
  };
}

}  // namespace

namespace {

class PreparedRegistrationAdapter : public ControlRegistration {
 public:
  explicit PreparedRegistrationAdapter(
      std::shared_ptr<runtimeownership::PreparedControlRegistration> r)
      : r_(std::move(r)),
        done_(r_->Done() ? r_->Done() : std::make_shared<registration::Signal>()) {
    if (!r_->Done()) done_->Raise();  // without an ingress there is no registration to hold
  }
  Status Check(const base::Context& ctx) override { return r_->Check(ctx); }
  std::shared_ptr<registration::Signal> Done() override { return done_; }

 private:
  std::shared_ptr<runtimeownership::PreparedControlRegistration> r_;
  std::shared_ptr<registration::Signal> done_;
};

}  // namespace

std::shared_ptr<ControlRegistration> FromPreparedRegistration(
    std::shared_ptr<runtimeownership::PreparedControlRegistration> registration) {
  if (!registration) return nullptr;
  return std::make_shared<PreparedRegistrationAdapter>(std::move(registration));
}

struct Application::TokenGuard {
  explicit TokenGuard(Application* a) : app(a) {}
  TokenGuard(TokenGuard&& o) noexcept : app(std::exchange(o.app, nullptr)) {}
  TokenGuard& operator=(TokenGuard&&) = delete;
  ~TokenGuard() {
    if (app != nullptr) app->release();
  }
  Application* app;
};

Result<Application::TokenGuard> Application::acquire(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(token_mu_);
  QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, token_cv_, [this] { return !token_held_; }));
  token_held_ = true;
  return TokenGuard(this);
}

void Application::release() {
  {
    std::lock_guard<std::mutex> lock(token_mu_);
    token_held_ = false;
  }
  token_cv_.notify_one();
}

void Application::setState(const char* state) {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = state;
}

std::string Application::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void Application::recordServeError(const Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!serve_error_) serve_error_ = err;
}

Status Application::ServeError() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (serve_error_) return *serve_error_;
  return Status();
}

Result<std::shared_ptr<Application>> Application::New(
    Ownership ownership, std::shared_ptr<const operator_::Authenticator> auth,
    std::shared_ptr<Lane> lane, ApplicationOptions options) {
  if (!ownership.lease || !ownership.store || !auth || !lane) return Error(ErrState);
  std::shared_ptr<Application> app(new Application());
  app->own_ = std::move(ownership);
  app->auth_ = std::move(auth);
  app->lane_ = std::move(lane);
  app->options_ = std::move(options);
  // The transport routes read one byte beyond their own limit so that they answer an
  // oversized body themselves.
  app->options_.limits.max_body_bytes =
      std::max(app->options_.limits.max_body_bytes, operator_::kTransportBodyMax + 1);
  auto store = std::make_shared<OwnedHealthStore>();
  app->health_store_ = store;

  // The health projection: the lane's features and reasoning admission, and the release
  // generation the lease runs from.
  std::weak_ptr<Application> weak = app;
  operator_::HealthProjector projector =
      [weak](const base::Context& ctx) -> Result<operator_::HealthProjection> {
    auto self = weak.lock();
    if (!self) return Error(ErrState);
    operator_::HealthProjection p;
    auto features = self->lane_->HealthUnavailableFeatures(ctx);
    if (features) {
      if (!features->ok()) return features->error();
      p.UnavailableFeatures = **features;
    } else {
      p.UnavailableFeatures = std::map<std::string, std::string>{
          {"chat_ingress", "Complete chat and transport ingress is not mounted."},
          {"tools", "Tool execution is unavailable."},
          {"skills", "Skill discovery is unavailable."},
          {"background_jobs", "Background domain orchestration is incomplete."}};
    }
    if (auto admission = self->lane_->HealthReasoningAdmission(ctx)) {
      if (!admission->ok()) return admission->error();
      p.ReasoningAdmission = **admission;
    }
    if (self->own_.lease) {
      QUORVEL_ASSIGN_OR_RETURN(auto generation, self->own_.lease->ProcessGenerationHealth(ctx));
      if (!generation.generation_id.empty()) {
        p.ReleaseGeneration = operator_::ReleaseGenerationHealth{generation.generation_id,
                                                                 generation.manifest_digest};
      }
    }
    return p;
  };
  QUORVEL_ASSIGN_OR_RETURN(auto health, operator_::Health::New(app->auth_, store, projector));
  // A probe: it answers from the last verdict of the generation watch, in bounded time,
  // on workers that slow routes cannot take.
  QUORVEL_RETURN_IF_ERROR(app->router_.Handle(
      "GET /healthz",
      [health](httpserver::Request& r, httpserver::ResponseWriter& w) { health->Get(r, w); },
      httpserver::Lane::kProbe));

  // The application's own operator routes whose subsystems come later.
  const struct {
    const char* surface;
    std::vector<std::string> patterns;
  } kOwn[] = {
      {"operations", {"/api/v1/operations", "/api/v1/operations/"}},
      {"general capabilities", {"/api/v1/capabilities", "/api/v1/capabilities/"}},
      {"admin credentials",
       {"POST /logout", "POST /api/v1/admin/bootstrap", "GET /api/v1/admin/sessions",
        "POST /api/v1/admin/sessions/{id}/revoke"}},
      {"jobs", {"/api/v1/jobs", "/api/v1/jobs/"}},
      {"runtime events", {"GET /api/v1/events"}},
  };
  for (const auto& own : kOwn) {
    for (const auto& pattern : own.patterns) {
      QUORVEL_RETURN_IF_ERROR(
          app->router_.Handle(pattern, OperatorNotAvailable(app->auth_, own.surface)));
    }
  }
  // Login takes no credentials of its own: it answers plainly.
  QUORVEL_RETURN_IF_ERROR(
      app->router_.Handle("POST /login", [](httpserver::Request&, httpserver::ResponseWriter& w) {
        WriteNotAvailable(w, "admin credentials");
      }));
  return app;
}

Application::~Application() {
  for (std::thread* t : {&serve_thread_, &authority_thread_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
}

Status Application::Mount(const base::Context& ctx, bool needs_registration, bool* flag,
                          const std::function<Status()>& build) {
  QUORVEL_ASSIGN_OR_RETURN(TokenGuard guard, acquire(ctx));
  if (State() != "prepared" || *flag || (needs_registration && !own_.registration)) {
    return Error(ErrState);
  }
  QUORVEL_RETURN_IF_ERROR(build());
  *flag = true;
  return Status();
}

Status Application::MountUnavailable(const base::Context& ctx, bool needs_registration, bool* flag,
                                     const char* surface, std::vector<std::string> patterns) {
  return Mount(ctx, needs_registration, flag, [&]() -> Status {
    for (const auto& pattern : patterns) {
      QUORVEL_RETURN_IF_ERROR(router_.Handle(pattern, OperatorNotAvailable(auth_, surface)));
    }
    return Status();
  });
}

Status Application::MountReadiness(const base::Context& ctx, operator_::ReadinessConfig config) {
  return Mount(ctx, true, &readiness_mounted_, [&]() -> Status {
    QUORVEL_ASSIGN_OR_RETURN(auto readiness,
                             operator_::Readiness::New(auth_, health_store_, std::move(config)));
    return router_.Handle(
        "GET /readyz",
        [readiness](httpserver::Request& r, httpserver::ResponseWriter& w) {
          readiness->Get(r, w);
        },
        httpserver::Lane::kProbe);
  });
}

Status Application::MountLocalChatIngress(const base::Context& ctx,
                                          std::vector<operator_::AttachmentVault> vaults) {
  if (vaults.size() > 1) return Error(ErrState);
  QUORVEL_ASSIGN_OR_RETURN(TokenGuard guard, acquire(ctx));
  if (State() != "prepared" || local_chat_mounted_ || !own_.registration ||
      !own_.local_admission) {
    return Error(ErrState);
  }
  const std::shared_ptr<corestore::Store>& store = own_.local_admission->store();
  const operator_::Authenticator auth = auth_->WithSessions(operator_::StoreSessions(store));
  std::weak_ptr<Application> weak = weak_from_this();
  operator_::LocalChatSubmit submit =
      [weak](const base::Context& c, const httpserver::Headers& headers,
             const operator_::LocalChatRequest& request) -> Result<operator_::LocalChatAcceptance> {
    auto self = weak.lock();
    if (!self) return Error(ErrState);
    return self->submitLocalChat(c, headers, request);
  };
  QUORVEL_ASSIGN_OR_RETURN(auto create, operator_::LocalChat::New(auth, submit));
  QUORVEL_ASSIGN_OR_RETURN(auto messages, operator_::ChatMessages::New(auth, store));
  // Without a conversation runtime there is nothing to cancel through; the cancel route then
  // answers that cancellation could not be confirmed.
  QUORVEL_ASSIGN_OR_RETURN(auto runs, operator_::ChatRuns::New(auth, store, lane_->CancelLocalRun()));
  if (!vaults.empty() && (!vaults[0].Put || !vaults[0].Get)) return Error(operator_::ErrUnavailable);

  using Member = void (operator_::ChatRuns::*)(httpserver::Request&, httpserver::ResponseWriter&)
      const;
  auto run_route = [runs](Member member) {
    return [runs, member](httpserver::Request& r, httpserver::ResponseWriter& w) {
      ((*runs).*member)(r, w);
    };
  };
  // The chat routes whose subsystems come later: the session catalog, attachments, the
  // queue, task detail and the event sync.
  for (const char* pattern :
       {"GET /api/v1/chat/sessions", "POST /api/v1/chat/sessions",
        "PATCH /api/v1/chat/sessions/{id}", "POST /api/v1/chat/sessions/{id}/archive",
        "POST /api/v1/chat/sessions/{id}/runs", "POST /api/v1/chat/attachments",
        "GET /api/v1/chat/attachments/{id}", "DELETE /api/v1/chat/attachments/{id}",
        "POST /api/v1/chat/attachments/{id}/retry", "GET /api/v1/chat/sessions/{id}/queue",
        "POST /api/v1/chat/sessions/{id}/queue/reorder", "PATCH /api/v1/chat/queued-inputs/{id}",
        "POST /api/v1/chat/queued-inputs/{id}/cancel",
        "GET /api/v1/chat/sessions/{id}/tasks/{task}", "GET /api/v1/chat/sessions/{id}/events"}) {
    QUORVEL_RETURN_IF_ERROR(router_.Handle(pattern, OperatorNotAvailable(auth_, "local chat")));
  }
  QUORVEL_RETURN_IF_ERROR(router_.Handle(
      "POST /api/v1/chat/runs",
      [create](httpserver::Request& r, httpserver::ResponseWriter& w) { create->Create(r, w); }));
  QUORVEL_RETURN_IF_ERROR(router_.Handle(
      "GET /api/v1/chat/sessions/{session}/messages",
      [messages](httpserver::Request& r, httpserver::ResponseWriter& w) { messages->Get(r, w); }));
  QUORVEL_RETURN_IF_ERROR(router_.Handle("GET /api/v1/chat/sessions/{id}",
                                         run_route(&operator_::ChatRuns::Session)));
  QUORVEL_RETURN_IF_ERROR(router_.Handle("GET /api/v1/chat/sessions/{id}/snapshot",
                                         run_route(&operator_::ChatRuns::Snapshot)));
  QUORVEL_RETURN_IF_ERROR(
      router_.Handle("GET /api/v1/chat/runs/{id}/stream", run_route(&operator_::ChatRuns::Stream)));
  QUORVEL_RETURN_IF_ERROR(router_.Handle("POST /api/v1/chat/runs/{id}/cancel",
                                         run_route(&operator_::ChatRuns::Cancel)));
  if (!vaults.empty()) attachment_vault_ = vaults[0];
  local_chat_mounted_ = true;
  return Status();
}

Result<operator_::LocalChatAcceptance> Application::submitLocalChat(
    const base::Context& ctx, const httpserver::Headers& headers,
    const operator_::LocalChatRequest& request) {
  constexpr char kNil[] = "00000000-0000-0000-0000-000000000000";
  const auto& d = request.InputDisposition;
  const bool live = d && (*d == "append" || *d == "correct" || *d == "interrupt");
  if (!operator_::localSessionIdentifier(request.SessionID) || request.Text.size() > 131072 ||
      (base::TrimSpace(request.Text).empty() && request.Attachments.empty()) ||
      (request.CorrelationID && *request.CorrelationID == kNil) ||
      (live && (!request.TargetRunID || *request.TargetRunID == kNil)) ||
      (!live && request.TargetRunID)) {
    return Error(operator_::ErrLocalChatInput);
  }
  if (request.ContextSessionID) return Error(corestore::ErrPendingControl);
  std::optional<corestore::MediaAttachment> media;
  if (!request.Attachments.empty()) {
    httpserver::Request carrier;
    carrier.headers = headers;
    QUORVEL_RETURN_IF_ERROR(auth_->Authenticate(ctx, carrier, true).status());
    if (!own_.registration) return Error(ErrControlAuthority);
    QUORVEL_RETURN_IF_ERROR(own_.registration->Check(ctx));
    QUORVEL_ASSIGN_OR_RETURN(
        media, operator_::PrepareLocalAttachments(
                   ctx, request.Attachments, attachment_vault_ ? &*attachment_vault_ : nullptr));
  }
  operator_::QueuedLocalText text;
  text.AgentID = request.AgentID;
  text.SessionID = request.SessionID;
  text.Text = request.Text;
  text.CorrelationID = request.CorrelationID;
  text.TargetRunID = request.TargetRunID;
  text.ExpectedAttachmentGeneration = request.ExpectedAttachmentGeneration;
  text.Attachments = request.Attachments;
  text.Disposition = request.InputDisposition;
  text.ExplicitQueue = false;
  text.RequireIdle = !request.InputDisposition;
  text.Media = std::move(media);
  return AcceptQueuedLocalText(ctx, headers, std::move(text));
}

Result<operator_::LocalChatAcceptance> Application::AcceptQueuedLocalText(
    const base::Context& ctx, const httpserver::Headers& headers,
    operator_::QueuedLocalText request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != "serving") return Error(ErrState);
    ++admissions_;
  }
  struct Counted {
    Application* app;
    ~Counted() {
      std::lock_guard<std::mutex> lock(app->mu_);
      if (--app->admissions_ == 0) app->admissions_cv_.notify_all();
    }
  } counted{this};
  base::CancelScope limited = base::WithTimeout(ctx, std::chrono::seconds(5));
  if (!own_.registration || !own_.local_admission) return Error(ErrControlAuthority);
  QUORVEL_RETURN_IF_ERROR(own_.registration->Check(limited));
  return own_.local_admission->AcceptQueuedText(limited, headers, std::move(request));
}

Status Application::joinAdmissions(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  return base::WaitUntil(ctx, lock, admissions_cv_, [this] { return admissions_ == 0; });
}

Status Application::MountSchedules(const base::Context& ctx) {
  return MountUnavailable(
      ctx, true, &schedules_mounted_, "schedules",
      {"POST /api/v1/send", "GET /api/v1/schedules", "GET /api/v1/schedules/summary",
       "POST /api/v1/schedules", "POST /api/v1/schedules/{id}/disable",
       "POST /api/v1/schedules/{id}/run", "DELETE /api/v1/schedules/{id}"});
}
Status Application::MountHistoryInventory(const base::Context& ctx) {
  if (!own_.writer) {
    QUORVEL_ASSIGN_OR_RETURN(TokenGuard guard, acquire(ctx));
    return Error(ErrState);
  }
  return MountUnavailable(ctx, true, &history_inventory_mounted_, "history inventory",
                          {"GET /api/v1/history/links/{agent}", "POST /api/v1/history/probe",
                           "GET /api/v1/index/status", "POST /api/v1/index/rebuild",
                           "POST /api/v1/index/verify", "POST /api/v1/index/gc"});
}
Status Application::MountOverview(const base::Context& ctx) {
  return MountUnavailable(ctx, true, &overview_mounted_, "operator overview",
                          {"GET /api/v1/operator/overview", "GET /api/v1/activities",
                           "GET /api/v1/activities/{id}", "GET /api/v1/audit"});
}
Status Application::MountInsights(const base::Context& ctx) {
  return MountUnavailable(ctx, true, &insights_mounted_, "insights",
                          {"GET /api/v1/usage", "GET /api/v1/statistics", "GET /api/v1/models"});
}
Status Application::MountSettings(const base::Context& ctx) {
  return MountUnavailable(
      ctx, true, &settings_mounted_, "settings",
      {"GET /api/v1/settings/catalog", "GET /api/v1/settings/catalog/{key}",
       "GET /api/v1/settings/effective", "GET /api/v1/settings/effective/{key}",
       "GET /api/v1/settings/export", "POST /api/v1/settings/plan",
       "POST /api/v1/settings/proposals", "PUT /api/v1/chat/sessions/{session_id}/settings/{key}",
       "DELETE /api/v1/chat/sessions/{session_id}/settings/{key}"});
}
Status Application::MountConfiguration(const base::Context& ctx) {
  return MountUnavailable(ctx, true, &configuration_mounted_, "configuration",
                          {"GET /api/v1/config/status", "GET /api/v1/config/revisions",
                           "GET /api/v1/config/revisions/{id}", "POST /api/v1/config/revisions",
                           "POST /api/v1/config/revisions/{id}/activate"});
}
Status Application::MountSentinel(const base::Context& ctx) {
  return MountUnavailable(
      ctx, true, &sentinel_mounted_, "sentinel",
      {"GET /api/v1/sentinel/learning/reviews",
       "POST /api/v1/sentinel/learning/reviews/{item_id}/decision", "GET /api/v1/sentinel/health",
       "POST /api/v1/sentinel/probe", "GET /api/v1/sentinel/support",
       "GET /api/v1/sentinel/profiles", "GET /api/v1/sentinel/profiles/{profile}",
       "POST /api/v1/sentinel/profiles", "POST /api/v1/sentinel/qualification",
       "DELETE /api/v1/sentinel/profiles/{profile}"});
}
Status Application::MountReferences(const base::Context& ctx) {
  return MountUnavailable(ctx, true, &references_mounted_, "references",
                          {"GET /api/v1/references"});
}
Status Application::MountWorkspaces(const base::Context& ctx) {
  return MountUnavailable(ctx, true, &workspaces_mounted_, "workspaces",
                          {"GET /api/v1/chat/agents/{agent_id}/files", "GET /api/v1/workspaces",
                           "/api/v1/workspaces/"});
}
Status Application::MountWorkspaceSkills(const base::Context& ctx) {
  return MountUnavailable(ctx, true, &workspace_skills_mounted_, "workspace skills",
                          {"GET /api/v1/skills", "/api/v1/agent-groups", "/api/v1/agent-groups/",
                           "/api/v1/workspaces/{id}/skills", "/api/v1/workspaces/{id}/skills/",
                           "GET /api/v1/agents/{agent_id}/skill-selections"});
}
Status Application::MountApprovals(const base::Context& ctx) {
  return MountUnavailable(
      ctx, false, &approvals_mounted_, "approvals",
      {"GET /api/v1/approvals", "GET /api/v1/approvals/{code}/review",
       "POST /api/v1/approvals/{code}/{decision}", "GET /api/v1/chat/sessions/{session}/reviews",
       "GET /api/v1/chat/reviews/{review}", "POST /api/v1/chat/reviews/{review}/decision"});
}
Status Application::MountConnectors(const base::Context& ctx) {
  return MountUnavailable(ctx, false, &connectors_mounted_, "connectors",
                          {"GET /api/v1/connectors/google-calendar/{agent_id}",
                           "POST /api/v1/connectors/google-calendar/{agent_id}/oauth/start",
                           "POST /api/v1/connectors/google-calendar/{agent_id}/disconnect",
                           "GET /oauth/google-calendar/callback"});
}
Status Application::MountArtifacts(const base::Context& ctx) {
  return MountUnavailable(
      ctx, false, &artifacts_mounted_, "artifacts",
      {"GET /api/v1/artifacts/{digest}", "GET /api/v1/artifacts/{digest}/content"});
}

Status Application::MountTransportState(const base::Context& ctx,
                                        const base::Secret& transport_token) {
  return Mount(ctx, true, &transport_state_mounted_, [&]() -> Status {
    std::shared_ptr<corestore::Store> core(own_.store, runtimeownership::CorestoreOf(own_.store.get()));
    auto registration = own_.registration;
    QUORVEL_ASSIGN_OR_RETURN(
        auto state,
        operator_::TransportState::New(
            core.get() != nullptr ? core : nullptr, auth_->runtime(),
            std::make_shared<const base::Secret>(std::string(transport_token.Reveal()),
                                                 "[redacted transport token]"),
            [registration](const base::Context& c) { return registration->Check(c); }));
    transport_state_ = state;
    return state->Register(router_);
  });
}

Status Application::MountTransportIngress(
    const base::Context& ctx, std::shared_ptr<const operator_::TransportIngress> ingress) {
  auto guard = acquire(ctx);
  if (!guard.ok()) return guard.error();
  if (State() != "prepared" || transport_ingress_mounted_ || !own_.registration || !ingress) {
    return Error(ErrState);
  }
  QUORVEL_RETURN_IF_ERROR(ingress->Register(router_));
  transport_ingress_ = std::move(ingress);
  transport_ingress_mounted_ = true;
  return Status();
}

void Application::Handle(httpserver::Request& request, httpserver::ResponseWriter& response) {
  // Authority guard: after the Supervisor registration is lost, nothing is served.
  if (own_.registration && !own_.registration->Check(request.context).ok()) {
    response.SetHeader("Content-Type", "text/plain; charset=utf-8");
    response.Write(503, "Control authority unavailable");
    return;
  }
  router_.Serve(request, response);
}

Status Application::Start(const base::Context& startup, httpserver::Listener listener) {
  auto guard = acquire(startup);
  if (!guard.ok()) return std::move(guard).error();
  std::string state = State();
  if (state != "prepared" && state != "recovery_required") return Error(ErrState);
  setState("recovering");
  // Conversation turns cut short by the last stop are settled first, from their journals:
  // the sweep below would take the running jobs and agent runs that this needs.
  if (Status recovered = lane_->Recover(startup); !recovered.ok()) {
    setState("recovery_required");
    return recovered;
  }
  // The rest of the work cut short is settled before any lane can lease it again: running
  // jobs become due again (or fail once out of attempts), in-flight deliveries ambiguous.
  if (corestore::Store* core = runtimeownership::CorestoreOf(own_.store.get())) {
    Status recovered =
        core->RecoverAfterRestart(startup, base::Time::FromWall(startup.clock().WallNow()));
    if (!recovered.ok()) {
      setState("recovery_required");
      return recovered;
    }
  }
  lane_ctx_ = std::make_shared<base::CancelScope>(base::WithCancel(base::Context::Background()));
  auto start_ctx = std::make_shared<base::CancelScope>(base::WithCancel(startup));
  auto registration = own_.registration;
  if (registration) {
    // A registration that ends while the lane starts makes the start give up.
    std::weak_ptr<base::CancelScope> start_weak = start_ctx;
    std::weak_ptr<base::CancelScope> lane_weak = lane_ctx_;
    registration->Done()->OnRaise([start_weak, lane_weak] {
      if (auto s = start_weak.lock()) s->Cancel();
      if (auto l = lane_weak.lock()) l->Cancel();
    });
  }
  Status started = lane_->StartOwned(start_ctx->context(), lane_ctx_->context());
  start_ctx.reset();
  if (!started.ok()) {
    lane_ctx_->Cancel();
    setState("recovery_required");
    return started;
  }
  if (registration) {
    if (Status s = registration->Check(startup); !s.ok()) {
      lane_ctx_->Cancel();
      setState("intake_stopped");
      served_->Raise();
      return s;
    }
  }
  server_ = std::make_unique<httpserver::Server>(
      [this](httpserver::Request& r, httpserver::ResponseWriter& w) { Handle(r, w); },
      options_.limits, [this](const httpserver::Request& r) { return router_.LaneOf(r); });
  runtimeownership::GenerationWatch::Options watch;
  watch.logger = options_.logger;
  generation_watch_ = runtimeownership::GenerationWatch::Start(*own_.lease, watch);
  setState("serving");
  auto self = shared_from_this();
  serve_thread_ = std::thread([self, l = std::move(listener)]() mutable {
    Status s = self->server_->Serve(std::move(l), self->lane_ctx_->context());
    if (!s.ok() && !s.Is(httpserver::ErrServerClosed)) self->recordServeError(s.error());
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (self->state_ == "serving") self->state_ = "intake_stopped";
    }
    self->served_->Raise();
  });
  if (registration) {
    auto wake = std::make_shared<registration::Signal>();
    registration->Done()->OnRaise([wake] { wake->Raise(); });
    authority_thread_ = std::thread([self, wake, registration] {
      base::HookRegistration hook =
          base::AfterFunc(self->lane_ctx_->context(), [wake] { wake->Raise(); });
      (void)wake->Wait(base::Context::Background());
      if (registration->Done()->Raised()) self->stopForAuthorityLoss();
    });
  }
  return Status();
}

void Application::stopForAuthorityLoss() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == "stopping" || state_ == "stopped") return;
    serve_error_ = serve_error_ ? Error::Join({*serve_error_, Error(ErrControlAuthority)})
                                : Error(ErrControlAuthority);
  }
  registration_lost_ = true;
  if (lane_ctx_) lane_ctx_->Cancel();
  base::CancelScope ctx = base::WithTimeout(base::Context::Background(), kStopLimit);
  if (Status s = Stop(ctx); !s.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    serve_error_ = Error::Join({*serve_error_, s.error()});
  }
}

Status Application::closeOwned(const base::Context& ctx) {
  if (generation_watch_) generation_watch_->Stop();
  if (own_.registration) QUORVEL_RETURN_IF_ERROR(own_.registration->CloseClients(ctx));
  if (own_.writer) QUORVEL_RETURN_IF_ERROR(own_.writer->Close(ctx));
  static_cast<OwnedHealthStore*>(health_store_.get())->open = false;
  if (own_.lease) {
    // Closing the lease closes the database bound to it first.
    QUORVEL_RETURN_IF_ERROR(own_.lease->Close());
  }
  if (own_.gate) QUORVEL_RETURN_IF_ERROR(own_.gate->Close());
  return Status();
}

Status Application::closeDormant(const base::Context& ctx) {
  Status s = lane_->CloseDormant(ctx);
  if (s.ok()) s = closeOwned(ctx);
  served_->Raise();
  setState("stopped");
  return s;
}

Status Application::Stop(const base::Context& ctx) {
  Status result = stopLocked(ctx);
  // The authority watch may itself be waiting for the token to stop the application, so it
  // is joined only once the token is free again.
  if (State() == "stopped" && authority_thread_.joinable() &&
      authority_thread_.get_id() != std::this_thread::get_id()) {
    std::lock_guard<std::mutex> lock(join_mu_);
    if (authority_thread_.joinable()) authority_thread_.join();
  }
  return result;
}

Status Application::stopLocked(const base::Context& ctx) {
  auto guard = acquire(ctx);
  if (!guard.ok()) return std::move(guard).error();
  std::string state = State();
  if (state == "stopped") return Status();
  if (state == "serving" || state == "stopping" || state == "intake_stopped") {
    setState("stopping");
    reads_stop_->Raise();
    std::vector<Error> errors;
    if (server_) {
      if (Status s = server_->Shutdown(ctx); !s.ok()) errors.push_back(s.error());
    }
    if (serve_thread_.joinable()) serve_thread_.join();
    if (Status s = joinAdmissions(ctx); !s.ok()) {
      errors.push_back(s.error());
      return Error::Join(std::move(errors));
    }
    if (lane_ctx_) lane_ctx_->Cancel();
    if (Status s = lane_->Stop(ctx); !s.ok()) {
      errors.push_back(s.error());
      return Error::Join(std::move(errors));
    }
    if (Status s = closeOwned(ctx); !s.ok()) errors.push_back(s.error());
    setState("stopped");
    served_->Raise();
    if (!errors.empty()) return Error::Join(std::move(errors));
    return Status();
  }
  if (state == "recovery_required") {
    QUORVEL_RETURN_IF_ERROR(lane_->StopFailedStartup(ctx));
    return closeDormant(ctx);
  }
  if (state == "prepared") return closeDormant(ctx);
  return Error(ErrState);
}

}  // namespace quorvel::application
