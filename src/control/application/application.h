// The control application: carries the control service from a built product lane to
// serving and back. It owns the HTTP server and its router, the home's gate and writer
// lease with the core store bound to it, the control registration (when the Supervisor
// registered the service) and the product lane.
//
// Lifecycle: "prepared" (mounts allowed) -> `Start` -> "recovering" -> "serving" ->
// `Stop` -> "stopping" -> "stopped"; a failed lane start leaves "recovery_required". The
// operation token serialises `Start`, `Stop` and every mount. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "control/application/lane.h"
#include "control/application/semantic_index_writer.h"
#include "control/operator/auth.h"
#include "control/operator/health.h"
#include "control/operator/local_chat.h"
#include "control/operator/local_chat_admission.h"
#include "control/operator/transport_ingress.h"
#include "control/registration/signal.h"
#include "control/runtimeownership/control_registration.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/process_generation.h"
#include "httpserver/http.h"

namespace quorvel::application {

// The control registration as the application sees it: a liveness check and the signal
// raised when the registration ends.
class ControlRegistration {
 public:
  virtual ~ControlRegistration() = default;
  virtual base::Status Check(const base::Context& ctx) = 0;
  virtual std::shared_ptr<registration::Signal> Done() = 0;
  // Closes the registration's runner clients.
  virtual base::Status CloseClients(const base::Context&) { return base::Status(); }
};

// The lease's prepared control registration as the application's registration.
std::shared_ptr<ControlRegistration> FromPreparedRegistration(
    std::shared_ptr<runtimeownership::PreparedControlRegistration> registration);

// What activation hands over: the gate, the writer lease with the core store bound to it,
// and the registration when there is one. Closed in reverse order by the application.
struct Ownership {
  std::shared_ptr<runtimeownership::Gate> gate;
  std::unique_ptr<runtimeownership::Lease> lease;
  std::shared_ptr<runtimeownership::CoreStore> store;
  std::shared_ptr<ControlRegistration> registration;
  std::shared_ptr<SemanticIndexWriter> writer;  // the semantic index side files
  // Admits local chat texts as durable turns; without it the local chat cannot be mounted.
  std::shared_ptr<const operator_::LocalChatAdmission> local_admission;
};

struct ApplicationOptions {
  httpserver::Limits limits{};
  base::Logger logger{};
  std::shared_ptr<operator_::SessionReader> sessions;  // the store's admin sessions
};

class Application : public std::enable_shared_from_this<Application> {
 public:
  // `New`: the router with "GET /healthz" and the application's own operator routes, in
  // state "prepared". ErrState without store, authenticator or lane.
  static base::Result<std::shared_ptr<Application>> New(
      Ownership ownership, std::shared_ptr<const operator_::Authenticator> auth,
      std::shared_ptr<Lane> lane, ApplicationOptions options = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The seventeen surface mounts, in the order the control service mounts them. Each runs
  // under the operation token (the context's error when it ends first), only in state
  // "prepared", once, and (except approvals, connectors and artifacts) only when
  // registered: ErrState otherwise (the history inventory also needs the semantic index
  // writer). Surfaces whose subsystems this build does not have
  // answer "not available in this build" behind operator authentication.
  base::Status MountReadiness(const base::Context& ctx, operator_::ReadinessConfig config);
  // The local chat: "POST /api/v1/chat/runs", the messages of a session, the session, its
  // snapshot, a run's partial text and its cancellation; the chat routes whose subsystems
  // come later answer "not available". At most one attachment vault (ErrState for more),
  // which must have both functions (ErrUnavailable); without one every text with
  // attachments is refused. Needs the registration and the local chat admission.
  base::Status MountLocalChatIngress(const base::Context& ctx,
                                     std::vector<operator_::AttachmentVault> vaults = {});
  base::Status MountSchedules(const base::Context& ctx);
  base::Status MountHistoryInventory(const base::Context& ctx);
  base::Status MountOverview(const base::Context& ctx);
  base::Status MountInsights(const base::Context& ctx);
  base::Status MountSettings(const base::Context& ctx);
  base::Status MountConfiguration(const base::Context& ctx);
  base::Status MountSentinel(const base::Context& ctx);
  base::Status MountReferences(const base::Context& ctx);
  base::Status MountWorkspaces(const base::Context& ctx);
  base::Status MountWorkspaceSkills(const base::Context& ctx);
  base::Status MountApprovals(const base::Context& ctx);
  // The transport surfaces check the transport token themselves. The state surface is
  // built from the store, the authenticator's runtime, the token and the registration
  // check ("operator authentication unavailable" for an empty token); the ingress surface
  // is the lane's, and an absent one is ErrState.
  base::Status MountTransportState(const base::Context& ctx, const base::Secret& transport_token);
  base::Status MountTransportIngress(
      const base::Context& ctx, std::shared_ptr<const operator_::TransportIngress> ingress);
  base::Status MountConnectors(const base::Context& ctx);
  base::Status MountArtifacts(const base::Context& ctx);

  // Starts the lane and serves `listener` (closed when `Start` fails). The start-up
  // context bounds the lane start only.
  base::Status Start(const base::Context& startup, httpserver::Listener listener);
  // Stops serving, the lane, and closes the registration's clients, the database, the
  // lease and the gate, in that order. Each wait ends with the context's error.
  base::Status Stop(const base::Context& ctx);
  // Raised once serving has ended or will never begin.
  std::shared_ptr<registration::Signal> Served() const { return served_; }
  // Empty after an orderly close; carries ErrControlAuthority after a loss of the
  // registration.
  base::Status ServeError() const;
  std::string State() const;

  // `submitLocalChat`: the one way a local chat text enters the system. Checks the request
  // (ErrLocalChatInput; ErrPendingControl for a context session), stores its attachments
  // and admits it through `AcceptQueuedLocalText`.
  base::Result<operator_::LocalChatAcceptance> submitLocalChat(
      const base::Context& ctx, const httpserver::Headers& headers,
      const operator_::LocalChatRequest& request);
  // Admits `request` while serving (ErrState otherwise), counted so that `Stop` waits for
  // it, under a 5 s limit: ErrControlAuthority without registration or admission, the
  // registration check's error, or the admission's answer.
  base::Result<operator_::LocalChatAcceptance> AcceptQueuedLocalText(
      const base::Context& ctx, const httpserver::Headers& headers,
      operator_::QueuedLocalText request);

  // The router, for tests and for the surfaces' own registrations before `Start`.
  httpserver::Router& router() { return router_; }

 private:
  Application() = default;
  struct TokenGuard;
  base::Result<TokenGuard> acquire(const base::Context& ctx);
  void release();
  base::Status Mount(const base::Context& ctx, bool needs_registration, bool* flag,
                     const std::function<base::Status()>& build);
  base::Status MountUnavailable(const base::Context& ctx, bool needs_registration, bool* flag,
                                const char* surface, std::vector<std::string> patterns);
  base::Status stopLocked(const base::Context& ctx);
  base::Status closeDormant(const base::Context& ctx);
  // Waits until no local chat admission is in flight, or `ctx` ends (its error).
  base::Status joinAdmissions(const base::Context& ctx);
  base::Status closeOwned(const base::Context& ctx);
  void stopForAuthorityLoss();
  void setState(const char* state);
  void recordServeError(const base::Error& err);
  void Handle(httpserver::Request& request, httpserver::ResponseWriter& response);

  // Operation token.
  std::mutex token_mu_;
  std::condition_variable token_cv_;
  bool token_held_ = false;

  mutable std::mutex mu_;  // guards state_, serve_error_, admissions_
  std::string state_ = "prepared";
  std::optional<base::Error> serve_error_;
  int64_t admissions_ = 0;                // local chat admissions in flight
  std::condition_variable admissions_cv_;  // signalled when admissions_ falls to 0

  Ownership own_;
  std::shared_ptr<const operator_::Authenticator> auth_;
  std::shared_ptr<Lane> lane_;
  ApplicationOptions options_;
  std::shared_ptr<operator_::HealthStore> health_store_;
  std::optional<operator_::AttachmentVault> attachment_vault_;  // set by the local chat mount
  // The transport surfaces, kept alive while their routes are mounted.
  std::shared_ptr<const operator_::TransportState> transport_state_;
  std::shared_ptr<const operator_::TransportIngress> transport_ingress_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::shared_ptr<registration::Signal> served_ = std::make_shared<registration::Signal>();
  std::shared_ptr<registration::Signal> reads_stop_ = std::make_shared<registration::Signal>();
  std::shared_ptr<base::CancelScope> lane_ctx_;
  std::thread serve_thread_;
  std::thread authority_thread_;
  // Keeps the release generation's health verdict current while serving; stopped before the
  // lease closes.
  std::unique_ptr<runtimeownership::GenerationWatch> generation_watch_;
  std::mutex join_mu_;  // one joiner of the authority watch at a time
  std::atomic<bool> registration_lost_{false};

  bool readiness_mounted_ = false, local_chat_mounted_ = false, schedules_mounted_ = false,
       history_inventory_mounted_ = false, overview_mounted_ = false, insights_mounted_ = false,
       settings_mounted_ = false, configuration_mounted_ = false, sentinel_mounted_ = false,
       references_mounted_ = false, workspaces_mounted_ = false, workspace_skills_mounted_ = false,
       approvals_mounted_ = false, transport_state_mounted_ = false,
       transport_ingress_mounted_ = false, connectors_mounted_ = false, artifacts_mounted_ = false;
};

}  // namespace quorvel::application
