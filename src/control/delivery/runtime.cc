// The delivery lane's runtime: construction, the lifecycle, the engine's lease check and
// settlement hook, the default transport lookup and the direct transport services.
#include "base/fs.h"
#include "control/configuration/types.h"
#include "control/delivery/internal/lane.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::delivery {

namespace {

bool validAccountID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The channel of an enabled account of the configuration, or `ErrAuthority`.
base::Result<std::string> enabledChannel(std::string_view json, std::string_view account) {
  auto view = decodeView(json);
  if (!view.ok()) return ErrAuthority;
  auto it = view->Accounts.find(account);
  if (it == view->Accounts.end() || !it->second.Enabled) return ErrAuthority;
  return it->second.Channel;
}

}  // namespace

Runtime::Runtime(Config config) : config_(std::move(config)) {}

Runtime::~Runtime() {
  // The engine's destructor ends its lifetime and waits for it; it runs first so that no
  // worker outlives the runtime it calls.
  engine_.reset();
}

base::Result<std::unique_ptr<Runtime>> Runtime::New(Config config, jobloop::Config engine) {
  if (config.Store == nullptr || config.Runtime == nullptr || !config.CheckControl ||
      config.Home.empty() || config.Home.front() != '/') {
    return ErrAuthority;
  }
  std::optional<configuration::Running> running = config.Runtime->Snapshot();
  if (!running || !running->available()) return ErrAuthority;
  if (config.Clock == nullptr) config.Clock = &base::Clock::Real();
  std::unique_ptr<Runtime> rt(new Runtime(std::move(config)));
  if (!rt->config_.Transport) {
    Runtime* self = rt.get();
    rt->config_.Transport = [self](const base::Context& ctx, std::string_view account)
        -> base::Result<std::unique_ptr<Transport>> {
      const Config& c = self->config_;
      if (!validAccountID(account)) return ErrAuthority;
      std::optional<configuration::Running> snapshot = c.Runtime->Snapshot();
      if (!snapshot) return ErrAuthority;
      base::Result<std::string> entry = enabledChannel(snapshot->JSON(), account);
      if (!entry.ok()) return entry.error();
      const std::string& channel = *entry;
      if (channel == "telegram") {
        if (!c.Telegram) return ErrUnsupported;
        QUORVEL_ASSIGN_OR_RETURN(telegram::Client client, c.Telegram(ctx, account));
        return NewTelegramTransport(std::move(client));
      }
      if (channel == "whatsapp") {
        whatsapp::Client client;
        client.Socket = c.Home + "/state/channels/whatsapp/" + std::string(account) + "/transport.sock";
        client.CheckControl = c.CheckControl;
        QUORVEL_RETURN_IF_ERROR(ctx.Err());
        return NewWhatsAppTransport(std::move(client));
      }
      return ErrAuthority;
    };
  }
  if (!engine.Clock) {
    base::Clock* clock = rt->config_.Clock;
    engine.Clock = [clock] { return base::Time::FromWall(clock->WallNow()); };
  }
  QUORVEL_ASSIGN_OR_RETURN(rt->engine_,
                           jobloop::NewDelivery(rt->config_.Store, rt.get(), rt.get(), engine));
  return rt;
}

base::Time Runtime::now() const { return base::Time::FromWall(config_.Clock->WallNow()); }

std::string Runtime::State() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void Runtime::setState(std::string state) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == state) return;
    state_ = state;
  }
  config_.Log.Event("delivery.lane", {{"state", state}});
}

base::Status Runtime::acquire(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  std::unique_lock<std::mutex> lock(operation_mu_);
  QUORVEL_RETURN_IF_ERROR(
      base::WaitUntil(ctx, lock, operation_cv_, [this] { return !operation_held_; }));
  operation_held_ = true;
  return base::Status();
}

void Runtime::release() {
  {
    std::lock_guard<std::mutex> lock(operation_mu_);
    operation_held_ = false;
  }
  operation_cv_.notify_one();
}

base::Status Runtime::StartOwned(const base::Context& startup, const base::Context& lifetime) {
  if (lifetime.Done()) return ErrAuthority;
  QUORVEL_RETURN_IF_ERROR(acquire(startup));
  struct Release {
    Runtime* rt;
    ~Release() { rt->release(); }
  } token{this};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != "prepared" && state_ != "recovery_required") return ErrAuthority;
  }
  setState("recovering");
  auto step = [&]() -> base::Status {
    QUORVEL_RETURN_IF_ERROR(config_.CheckControl(startup));
    const base::Time t = now();
    QUORVEL_RETURN_IF_ERROR(
        config_.Store->BeginDeliveryDispatchEpoch(startup, t.Add(std::chrono::seconds(10)), t));
    QUORVEL_RETURN_IF_ERROR(
        config_.Store->RecoverReactionCleanup(startup, t.Add(-std::chrono::hours(24))));
    QUORVEL_RETURN_IF_ERROR(config_.Store->RecoverScheduleDeliveries(startup, t));
    return engine_->Start(lifetime);
  };
  if (base::Status s = step(); !s.ok()) {
    setState("recovery_required");
    return s;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    engine_started_ = true;
  }
  setState("running");
  return base::Status();
}

base::Status Runtime::Stop(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  struct Release {
    Runtime* rt;
    ~Release() { rt->release(); }
  } token{this};
  std::string state;
  bool started;
  {
    std::lock_guard<std::mutex> lock(mu_);
    state = state_;
    started = engine_started_;
  }
  if (state == "stopped") return base::Status();
  if (!started && (state == "prepared" || state == "recovery_required")) {
    setState("stopped");
    return base::Status();
  }
  if (state != "running" && state != "stopping") return ErrAuthority;
  setState("stopping");
  QUORVEL_RETURN_IF_ERROR(engine_->Stop(ctx));
  setState("stopped");
  return base::Status();
}

base::Status Runtime::ValidateLease(const base::Context& ctx, const DurableJob& expected) {
  QUORVEL_RETURN_IF_ERROR(config_.CheckControl(ctx));
  if (!expected.LeaseOwner || !expected.LeaseToken) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> stored,
                           config_.Store->DurableJob(ctx, expected.ID));
  if (!stored || stored->Queue != "delivery" || stored->State != "running" ||
      stored->CancellationRequested || stored->Kind != expected.Kind ||
      stored->PayloadJSON != expected.PayloadJSON || stored->OriginJSON != expected.OriginJSON ||
      stored->LeaseOwner != expected.LeaseOwner || stored->LeaseToken != expected.LeaseToken ||
      !stored->LeaseExpiresAt) {
    return ErrAuthority;
  }
  std::optional<base::Time> expires = corestore::parseStoredTime(*stored->LeaseExpiresAt);
  if (!expires || !(now() < *expires)) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::Configuration> active,
                           config_.Store->ActiveConfiguration(ctx));
  std::optional<configuration::Running> running = config_.Runtime->Snapshot();
  return configuration::RequireSaved(running ? &*running : nullptr, active ? &*active : nullptr);
}

jobloop::Outcome Runtime::Execute(const base::Context& ctx, const DurableJob& job) {
  return Lane(*this).execute(ctx, job);
}

base::Status Runtime::AfterSettlement(const base::Context& ctx, const DurableJob& job) {
  QUORVEL_RETURN_IF_ERROR(config_.Store->SettleScheduleDelivery(ctx, job.ID, now()));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> stored, config_.Store->DurableJob(ctx, job.ID));
  if (stored) {
    auto parsed = parsePayload(&*stored);
    // Settling a notification needs the notification outbox, which this build does not
    // keep; a delivery that names one is refused before it is sent.
    if (parsed.ok() && parsed->payload.NotificationID && parsed->payload.NotificationClaim) {
      return ErrAuthority;
    }
  }
  if (config_.AfterSettlement) return config_.AfterSettlement(ctx, job);
  return base::Status();
}

namespace {

// The guarded lookup of the direct services: control, the saved configuration, an enabled
// account of a served channel.
base::Result<std::unique_ptr<Transport>> currentTransport(const Config& c,
                                                          const base::Context& ctx,
                                                          std::string_view account) {
  QUORVEL_RETURN_IF_ERROR(c.CheckControl(ctx));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::Configuration> active,
                           c.Store->ActiveConfiguration(ctx));
  std::optional<configuration::Running> running = c.Runtime->Snapshot();
  QUORVEL_RETURN_IF_ERROR(
      configuration::RequireSaved(running ? &*running : nullptr, active ? &*active : nullptr));
  QUORVEL_ASSIGN_OR_RETURN(std::string typed,
                           configuration::DecodeConfigurationType(ctx, running->JSON()));
  base::Result<std::string> channel = enabledChannel(typed, account);
  if (!channel.ok()) return channel.error();
  if (*channel != "whatsapp" && *channel != "telegram") return ErrAuthority;
  return c.Transport(ctx, account);
}

}  // namespace

base::Result<std::string> Runtime::ReadPoll(const base::Context& ctx, std::string_view account,
                                            std::string_view chat, std::string_view message) {
  if (chat.empty() || message.empty()) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Transport> t, currentTransport(config_, ctx, account));
  auto* reader = dynamic_cast<PollReader*>(t.get());
  if (reader == nullptr) return ErrUnsupported;
  return reader->ReadPoll(ctx, {std::string(chat), std::string(message)});
}

base::Status Runtime::SetTyping(const base::Context& ctx, std::string_view account,
                                std::string_view chat, bool active) {
  if (chat.empty()) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Transport> t, currentTransport(config_, ctx, account));
  auto* typing = dynamic_cast<TypingSetter*>(t.get());
  if (typing == nullptr) return ErrUnsupported;
  return typing->SetTyping(ctx, chat, active);
}

base::Result<bool> Runtime::IsGroupAdmin(const base::Context& ctx, std::string_view account,
                                         std::string_view chat, std::string_view sender) {
  if (chat.empty() || sender.empty()) return ErrAuthority;
  base::CancelScope bound = base::WithTimeout(ctx, std::chrono::seconds(2));
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Transport> t, currentTransport(config_, bound, account));
  auto* checker = dynamic_cast<GroupAdminChecker*>(t.get());
  if (checker == nullptr) return ErrUnsupported;
  return checker->IsGroupAdmin(bound, chat, sender);
}

base::Result<std::vector<Account>> Runtime::Accounts(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(config_.CheckControl(ctx));
  if (State() != "running") return ErrAuthority;
  std::optional<configuration::Running> running = config_.Runtime->Snapshot();
  if (!running || !running->available()) return ErrAuthority;
  auto view = decodeView(running->JSON());
  if (!view.ok()) return ErrAuthority;
  std::vector<Account> out;
  for (const auto& [id, account] : view->Accounts) {  // bytewise ascending
    if (!account.Enabled) continue;
    if (account.Channel == "whatsapp" || (account.Channel == "telegram" && config_.Telegram)) {
      out.push_back({id, account.Channel});
    } else {
      return ErrUnsupported;
    }
  }
  return out;
}

}  // namespace quorvel::delivery
