// The account runtime of one Telegram bot: its private state directory (the account lock and
// the update offset), the long-polling loop with its back-off, and the cadence of health
// reports.
//
// Intake is at least once: the offset moves past an update only after `Accept` took it and
// the offset file was replaced durably, so an update accepted but not yet saved is handed
// over again after a restart (the control service recognises the repeat by its event id).
//
// A `Runtime` is owned by one thread: `New`, then `Run` once, then `Close`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "channel/telegram/client.h"

namespace quorvel::telegramaccount {

// Every refusal of the state directory, the lock or the offset file, and every failed save.
extern const base::Sentinel ErrState;  // "Telegram account state unavailable"

// The Bot API operations of the loop (the Bot API client implements them).
class API {
 public:
  virtual ~API() = default;
  virtual base::Status DeleteWebhook(const base::Context& ctx) = 0;
  virtual base::Result<telegram::User> GetMe(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<telegram::Update>> GetUpdates(const base::Context& ctx,
                                                                 std::optional<int64_t> offset,
                                                                 uint64_t timeout_seconds) = 0;
  virtual base::Status SetCommands(
      const base::Context& ctx, const std::vector<std::map<std::string, std::string>>& commands) = 0;
};

// `API` over a Bot API client, which the caller keeps alive.
std::shared_ptr<API> ClientAPI(const telegram::Client* client);

// One connection report.
struct Health {
  bool Connected = false;
  uint64_t Reconnects = 0;
  std::optional<base::Time> Since;
  // "long_polling_connected", "long_poll", "long_polling_error" or "stopped".
  std::string Event;
  std::optional<std::string> Error;
  base::Time At;
};

struct Config {
  std::string Account;
  std::string StateDir;  // absolute and clean
  std::shared_ptr<API> Client;
  std::vector<std::map<std::string, std::string>> Commands;
  // Fails once the process may no longer act for the home.
  std::function<base::Status(const base::Context&)> Check;
  // Hands one update over; true when the offset may move past it.
  std::function<base::Result<bool>(const base::Context&, const telegram::Update&,
                                   const telegram::User&)>
      Accept;
  std::function<base::Status(const base::Context&, const telegramaccount::Health&)> Health;
  // Optional: runs before each poll; a deadline ends that poll early.
  std::function<base::Result<std::optional<base::Time>>(const base::Context&,
                                                        const telegram::User&)>
      BeforePoll;
  // Optional: the wall clock (the system clock when empty).
  std::function<base::Time()> Clock;
  // Optional: the waits of the loop (`base::Sleep` on the context's clock when empty).
  std::function<base::Status(const base::Context&, base::Duration)> Wait;
};

class Runtime {
 public:
  // Validates `config`, opens or creates the state directory, takes the account lock, removes
  // candidates a crash left behind and loads the offset. ErrState for every refusal.
  static base::Result<std::unique_ptr<Runtime>> New(Config config);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The polling loop. Returns only with an error: the context's, `Check`'s, a failed GetMe or
  // DeleteWebhook at the start, or ErrState (a closed runtime, a failed save, an update id
  // with no successor).
  base::Status Run(const base::Context& ctx);
  // Releases the lock, then closes the directory; both errors joined. A second call does
  // nothing.
  base::Status Close();

  // Replaces "update-offset" durably with `next`; ErrState on any failure.
  base::Status saveOffset(int64_t next);
  std::optional<int64_t> offset() const { return offset_; }

 private:
  explicit Runtime(Config config) : config_(std::move(config)) {}
  base::Time now() const;
  base::Status wait(const base::Context& ctx, base::Duration d) const;
  void health(const base::Context& ctx, Health h) const;

  Config config_;
  base::fs::Fd dir_;
  base::fs::Fd lock_;
  std::optional<int64_t> offset_;
  bool closed_ = false;
};

// Reads an offset file's bytes: surrounding white space ignored, a signed 64-bit decimal.
// ErrState for anything else (empty, more than 32 bytes, not a number).
base::Result<int64_t> parseOffset(std::string_view bytes);

}  // namespace quorvel::telegramaccount
