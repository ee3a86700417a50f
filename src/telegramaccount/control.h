// The Telegram transport's only way to the control service: one HTTP POST per exchange to a
// path below "/api/v1/transport/" of a loopback base URL, with the transport token as bearer.
// `Accept` routes each update kind to its endpoint (edits and reactions as lifecycle
// requests, poll answers, approval button presses, album members to the control service's
// group buffer, other messages as ingest requests); `Health` reports the connection state and
// `BeforePoll` turns complete albums into one event each.
//
// A `Control` holds no mutable state after creation; the runtime uses it from its one loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "base/secret.h"
#include "base/time.h"
#include "channel/telegram/native.h"
#include "telegramaccount/normalize.h"
#include "telegramaccount/runtime.h"

namespace quorvel::telegramaccount {

// The detail of a refused or unreadable answer (an error that `Is(ErrState)`, reading
// "Telegram update was not accepted by Control").
struct controlFailure {
  int status = 0;
};

// Answers a button press (the Bot API client's `AnswerCallback`).
using CallbackAnswer = std::function<base::Status(const base::Context&, std::string_view id,
                                                  std::string_view text, bool alert)>;

// A lifecycle request: the lifecycle record and the normalised event and envelope.
struct LifecycleRequest {
  base::json::Value Lifecycle;
  std::string Event;  // the event's JSON text
  MessageEnvelope Envelope;
  base::json::Value JSON() const;
};

class Control {
 public:
  // Accepts the update; true when the offset may move past it.
  base::Result<bool> Accept(const base::Context& ctx, const telegram::Update& update,
                            const telegram::User& bot) const;
  // Posts the seventeen-key health report.
  base::Status Health(const base::Context& ctx, const telegramaccount::Health& h) const;
  // Delivers the albums the control service reports ready; the deadline of the next poll
  // (never an error: a failed pass asks for another in a second).
  base::Result<std::optional<base::Time>> BeforePoll(const base::Context& ctx,
                                                     const telegram::User& bot) const;

  // One request: the body of a 2xx answer. The check's error unchanged; ErrState when no
  // answer came; a `controlFailure` for a refused or unreadable one.
  base::Result<std::string> post(const base::Context& ctx, std::string_view path,
                                 const base::json::Value& value) const;
  base::Result<bool> callback(const base::Context& ctx, const telegram::Update& update) const;
  base::Result<LifecycleRequest> lifecycle(const telegram::User& bot,
                                           const telegram::Update& update) const;
  base::Result<bool> admitGroup(const base::Context& ctx, const telegram::Update& update,
                                const telegram::User& bot, const std::string& group) const;
  // The album (or late member) event of a group buffer and its envelope.
  base::Result<Normalized> groupIngress(const base::json::Value& buffer, const telegram::User& bot,
                                        bool late) const;

  // Wall clock seam for tests; the system clock by default.
  std::function<base::Time()> clock;

 private:
  friend base::Result<Control> NewControl(std::string account, std::string base,
                                          std::string token,
                                          std::function<base::Status(const base::Context&)> check,
                                          CallbackAnswer answer);
  Control() = default;
  base::Time now() const;
  void answerCallback(const base::Context& ctx, std::string_view id, std::string_view text,
                      bool alert) const;
  base::Result<bool> ingest(const base::Context& ctx, const Normalized& normalized) const;

  CallbackAnswer answer_;
  std::string account_;
  std::string base_;
  base::Secret token_;
  std::function<base::Status(const base::Context&)> check_;
};

// ErrState unless `base` is "http://" and a loopback IP literal with a port (IPv6 in
// brackets), nothing after it; `token` and `account` are not empty and `check` is given.
base::Result<Control> NewControl(std::string account, std::string base, std::string token,
                                 std::function<base::Status(const base::Context&)> check,
                                 CallbackAnswer answer);

// The ingest request body of a normalised message.
base::json::Value IngestRequest(const Normalized& normalized);
// The seventeen-key health report.
base::json::Value HealthReport(std::string_view account, const telegramaccount::Health& h);

}  // namespace quorvel::telegramaccount
