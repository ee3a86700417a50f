// The control-delivery lane: it performs the jobs of the delivery queue on Telegram and
// WhatsApp accounts.
//
// For each claimed job `Execute` checks that the job is still wanted and still authorised
// (the operation, the principal re-derived from the running configuration, approvals,
// quiet hours), waits for a ready transport and a pacing slot of the account, cuts a text
// into at most four transport messages, reserves one at-most-once effect slot per message,
// calls the provider once and records the receipt. A call that provably did not reach the
// provider (the transport's `Dispatched` flag is false) is retried after 30 s and then
// 120 s; a call that may have reached it leaves the item "ambiguous", never resent, for an
// owner to settle; every other failure is permanent. Outcome writes run under a fresh 8 s
// deadline that does not inherit the job's cancellation, so a call that returned is always
// recorded.
//
// `Runtime` is one per control service: built by `New`, started by `StartOwned` (a new
// dispatch epoch: every known account is quarantined for 10 s and every transport health
// reset to "starting"), stopped by `Stop`. It is at the same time its job engine's
// `Authority` (`ValidateLease`), `Handler` (`Execute`) and `SettlementObserver`
// (`AfterSettlement`). All methods are thread-safe; the engine runs four workers at once.
//
// Time comes only from `Config::Clock`; the lifetime context given to `StartOwned` should
// run on the same clock, so that waits and deadlines move with it.
//
// Refusals, tested by identity: `ErrAuthority` and `ErrUnsupported`; a `Superseded` error
// (`As<Superseded>()`) ends a job as no longer wanted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "channel/telegram/client.h"
#include "channel/whatsapp/client.h"
#include "control/configuration/running.h"
#include "control/jobloop/engine.h"
#include "storage/corestore/store.h"

namespace quorvel::delivery {

// "delivery lacks current original authority"
extern const base::Sentinel ErrAuthority;
// "delivery action requires its source adapter"
extern const base::Sentinel ErrUnsupported;

using corestore::DurableJob;

// A delivery that is no longer wanted; the error's message is the reason.
struct Superseded {
  std::string Reason;
};
base::Error NewSuperseded(std::string reason);

// The classified failure of one delivery; the error's message is the reason.
struct DispatchFailure {
  std::string Class;  // "permanent", "retryable_before_dispatch", "ambiguous_after_dispatch"
  bool Retryable = false;
};

// One account's outbound channel, made per job by the `Transport` lookup. Every call takes
// the job's bounded context and returns the provider's JSON response. A failure that
// certainly did not reach the provider is a `whatsapp::Failure` with `Dispatched` false;
// any other error may have reached it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<std::string> CreatePoll(const base::Context& ctx,
                                               const whatsapp::CreatePollRequest& r) = 0;
  virtual base::Result<std::string> EditText(const base::Context& ctx,
                                             const whatsapp::EditTextRequest& r) = 0;
  virtual base::Result<std::string> Revoke(const base::Context& ctx,
                                           const whatsapp::RevokeRequest& r) = 0;
  virtual base::Result<std::string> SendFile(const base::Context& ctx,
                                             const whatsapp::SendFileRequest& r) = 0;
  virtual base::Result<std::string> SendText(const base::Context& ctx,
                                             const whatsapp::SendTextRequest& r) = 0;
};

// The optional operations; an adapter offers one by implementing its interface.
class Reactor {
 public:
  virtual ~Reactor() = default;
  virtual base::Result<std::string> React(const base::Context& ctx,
                                          const whatsapp::ReactRequest& r) = 0;
};
class PollVoter {
 public:
  virtual ~PollVoter() = default;
  virtual base::Result<std::string> VotePoll(const base::Context& ctx,
                                             const whatsapp::VotePollRequest& r) = 0;
};
class StickerPackSender {
 public:
  virtual ~StickerPackSender() = default;
  virtual base::Result<std::string> SendStickerPack(const base::Context& ctx,
                                                    const whatsapp::SendStickerPackRequest& r) = 0;
};
class PromptCleaner {
 public:
  virtual ~PromptCleaner() = default;
  virtual base::Result<std::string> CleanupPrompt(const base::Context& ctx, std::string_view chat,
                                                  std::string_view message, std::string_view text,
                                                  std::string_view reaction) = 0;
};
class PollReader {
 public:
  virtual ~PollReader() = default;
  virtual base::Result<std::string> ReadPoll(const base::Context& ctx,
                                             const whatsapp::ReadPollRequest& r) = 0;
};
class TypingSetter {
 public:
  virtual ~TypingSetter() = default;
  virtual base::Status SetTyping(const base::Context& ctx, std::string_view chat, bool active) = 0;
};
class GroupAdminChecker {
 public:
  virtual ~GroupAdminChecker() = default;
  virtual base::Result<bool> IsGroupAdmin(const base::Context& ctx, std::string_view chat,
                                          std::string_view sender) = 0;
};

using TransportLookup = std::function<base::Result<std::unique_ptr<Transport>>(
    const base::Context&, std::string_view account)>;
using TelegramFactory = std::function<base::Result<telegram::Client>(const base::Context&,
                                                                     std::string_view account)>;

struct Config {
  corestore::Store* Store = nullptr;             // required
  const configuration::Runtime* Runtime = nullptr;  // required
  std::string Home;                              // required, absolute
  // Required: fails once this process lost control of the home.
  std::function<base::Status(const base::Context&)> CheckControl;
  // Optional: ok while an approval's stored preview still holds. Unset, approval prompts
  // are superseded.
  std::function<base::Status(const base::Context&, const corestore::Approval&)>
      VerifyApprovalPreview;
  // Optional: the default lookup of `New` when unset.
  TransportLookup Transport;
  // Optional: without it Telegram accounts have no transport.
  TelegramFactory Telegram;
  // Optional: a non-empty reason supersedes the job, an error fails it.
  std::function<base::Result<std::string>(const base::Context&, const DurableJob&)>
      DispatchBlocker;
  // Optional: run after the lane's own settlement work.
  std::function<base::Status(const base::Context&, const DurableJob&)> AfterSettlement;
  // The lane's clock; the real clock when unset. Not owned.
  base::Clock* Clock = nullptr;
  // Lifecycle events ("delivery.lane" with its state).
  base::Logger Log;
};

// What `Accounts` lists.
struct Account {
  std::string AccountID;  // "account_id"
  std::string Channel;    // "channel"
  bool operator==(const Account&) const = default;
};

class Runtime final : public jobloop::Authority,
                      public jobloop::Handler,
                      public jobloop::SettlementObserver {
 public:
  // `ErrAuthority` unless the store, the configuration runtime and the control check are
  // given, the home is absolute and the running configuration needs no recovery; the
  // engine's `ErrConfiguration` for a bad engine configuration.
  static base::Result<std::unique_ptr<Runtime>> New(Config config, jobloop::Config engine);
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // "prepared", "recovering", "recovery_required", "running", "stopping" or "stopped".
  std::string State() const;
  jobloop::EventQueue& Events() { return engine_->Events(); }

  // Recovers (control check, a new dispatch epoch, reaction clean-ups of the last 24 hours,
  // schedule deliveries) under `startup` and starts the engine for `lifetime`. From
  // "prepared" or "recovery_required" only (else `ErrAuthority`); a failed step leaves
  // "recovery_required" and is returned. An ended lifetime is `ErrAuthority` at once.
  base::Status StartOwned(const base::Context& startup, const base::Context& lifetime);
  // Stops the engine; a repeated call returns nothing. A stop that runs out of `ctx` stays
  // "stopping" and may be called again.
  base::Status Stop(const base::Context& ctx);
  base::Status StopFailedStartup(const base::Context& ctx) { return Stop(ctx); }
  base::Result<std::function<void()>> PauseClaims(const base::Context& ctx) {
    return engine_->PauseClaims(ctx);
  }
  bool NoActiveClientWork() const { return engine_->NoActiveJobs(); }

  // The engine's checks of a leased job (control, the stored job, its lease at the clock's
  // now, the running configuration being the saved active revision).
  base::Status ValidateLease(const base::Context& ctx, const DurableJob& job) override;
  jobloop::Outcome Execute(const base::Context& ctx, const DurableJob& job) override;
  base::Status AfterSettlement(const base::Context& ctx, const DurableJob& job) override;

  // Services outside the queue, on the account's current transport.
  base::Result<std::string> ReadPoll(const base::Context& ctx, std::string_view account,
                                     std::string_view chat, std::string_view message);
  base::Status SetTyping(const base::Context& ctx, std::string_view account,
                         std::string_view chat, bool active);
  // Within 2 s.
  base::Result<bool> IsGroupAdmin(const base::Context& ctx, std::string_view account,
                                  std::string_view chat, std::string_view sender);
  // The enabled accounts by id; `ErrUnsupported` for an enabled account delivery does not
  // serve (a Telegram account without the Telegram factory included).
  base::Result<std::vector<Account>> Accounts(const base::Context& ctx);

 private:
  struct ReactionGate;
  friend class Lane;
  explicit Runtime(Config config);

  base::Time now() const;
  void setState(std::string state);
  base::Status acquire(const base::Context& ctx);
  void release();

  Config config_;
  std::unique_ptr<jobloop::Engine> engine_;
  std::mutex operation_mu_;
  std::condition_variable operation_cv_;
  bool operation_held_ = false;  // guarded by operation_mu_

  mutable std::mutex mu_;
  std::string state_ = "prepared";  // guarded by mu_
  bool engine_started_ = false;     // guarded by mu_
  std::map<std::string, std::shared_ptr<ReactionGate>, std::less<>> reactions_;  // guarded by mu_
};

// The quiet-hours rule for a reply that transport ingress is about to produce: whether the
// agent's quiet hours let it through at `instant`. An empty role means no role. The typed
// configuration's error or `ErrAuthority` (a view that does not decode) with false.
base::Result<bool> ReplyAllowed(std::string_view configuration_json, std::string_view agent,
                                std::string_view role, std::string_view account,
                                std::string_view sender, base::Time instant);

// The provider message id of a transport response: the first present of "id", "message.id",
// "message_id", "data.id", "data.message_id", "data.message.id" must be a non-empty string.
// `ErrAuthority` otherwise.
base::Result<std::string> ProviderMessageID(std::string_view response);

// The duration in whole seconds of an Ogg Opus stream, from its page headers alone.
base::Result<uint32_t> OpusDuration(std::string_view bytes);

}  // namespace quorvel::delivery
