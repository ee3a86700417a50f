// Local chat admission: turns a text the owner typed into the local chat into one durable
// conversation turn (a new turn, a correction of a paused turn, or a steer of a running
// one), with the stored message, its conversation event, the accepted operation with its
// principal and authority fingerprint, and the queued job, all accepted by the turn store
// in one write. A repeat under the same correlation identifier with the same content is
// answered with the first acceptance.
//
// Built once at start-up and read-only from then on; `AcceptQueuedText` is safe from many
// request threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/gate.h"
#include "control/operator/auth.h"
#include "control/operator/local_chat_decode.h"
#include "httpserver/http.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store.h"

namespace quorvel::operator_ {

// The input of one admission.
struct QueuedLocalText {
  std::string AgentID;
  std::string SessionID;
  std::string Text;
  std::optional<std::string> CorrelationID;  // the client's idempotency and run identifier
  bool ExplicitQueue = false;
  std::optional<std::string> Disposition;
  bool RequireIdle = false;  // refused while the chat has an unfinished agent turn
  std::optional<std::string> TargetRunID;
  std::optional<uint64_t> ExpectedAttachmentGeneration;
  std::vector<LocalChatAttachment> Attachments;
  std::optional<corestore::MediaAttachment> Media;  // the stored form of the attachments
};

struct LocalChatAcceptance {
  std::string RunID;
  std::string OperationID;
  std::string JobID;
  std::string EventID;  // empty for a replay
  bool Replay = false;
};

// Names the live run of a running turn that a steer must reach.
using LiveTextTarget = std::function<base::Result<std::string>(
    const base::Context&, const corestore::AcceptedOperation&)>;

class LocalChatAdmission {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `NewLocalChatAdmission`: ErrUnavailable without the authenticator's runtime, a store or
  // a gate, with more than one live hook or an empty one. The admission keeps its own copy
  // of `auth` reading sessions from `store`; the system clock when `clock` is empty. `store`
  // and `gate` must outlive the admission.
  static base::Result<std::shared_ptr<const LocalChatAdmission>> New(
      const Authenticator& auth, std::shared_ptr<corestore::Store> store,
      std::shared_ptr<configuration::AdmissionGate> gate, Clock clock,
      std::vector<LiveTextTarget> live);

  // Admits `request` for the owner that `headers` authenticate (as a mutation). Errors:
  // the authenticator's; ErrLocalChatInput for malformed input; ErrLocalChatConflict when
  // the request contradicts what is stored; corestore's ErrPausedRunChanged when the
  // targeted turn is no longer correctable; corestore's ErrPendingControl when the chat
  // cannot take it now (a slash command, an unfinished turn with `RequireIdle`, steering
  // without a live run); ErrUnavailable when configuration or stored context cannot be
  // read consistently; the gate's and the store's own errors otherwise. Nothing is written
  // on a refusal (a replay rewrites its operation's frozen context with the same content).
  base::Result<LocalChatAcceptance> AcceptQueuedText(const base::Context& ctx,
                                                     const httpserver::Headers& headers,
                                                     QueuedLocalText request) const;

  const Authenticator& authenticator() const { return auth_; }
  const std::shared_ptr<corestore::Store>& store() const { return store_; }

 private:
  LocalChatAdmission(Authenticator auth) : auth_(std::move(auth)) {}
  base::Result<LocalChatAcceptance> admitted(const base::Context& caller,
                                             const httpserver::Request& headers,
                                             const QueuedLocalText& request,
                                             const configuration::Running& snapshot) const;

  Authenticator auth_;
  std::shared_ptr<corestore::Store> store_;
  std::shared_ptr<configuration::AdmissionGate> gate_;
  Clock clock_;
  LiveTextTarget live_;  // empty without a live hook
};

// The session identifier rule of the local chat: 1 to 128 bytes of ASCII letters, digits,
// "-" and "_".
bool localSessionIdentifier(std::string_view id);

}  // namespace quorvel::operator_
