// The transport-facing HTTP surface of the control service. Messaging transports (the
// Telegram transport child, the WhatsApp transport) post every inbound message, album
// member, edit, reaction, poll vote and approval button press here with the transport token.
// `TransportIngress` checks the token and the service's authority, decodes each request
// strictly and decides, under the running configuration and inside the admission gate,
// what becomes of it: a message is only observed, or becomes one durable agent turn.
// `TransportState` keeps the transports' connection health and their outbound marks.
//
// Both values are read-only after construction and serve any number of request threads.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/time.h"
#include "control/configuration/gate.h"
#include "control/configuration/running.h"
#include "httpserver/http.h"
#include "storage/corestore/conversation/envelope.h"
#include "storage/corestore/conversation/text_event.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/store.h"

namespace quorvel::policy {
class Configuration;
}

namespace quorvel::operator_ {

// The approval hooks of the control service; any may be absent.
struct ApprovalHooks {
  std::function<base::Status(const base::Context&, const corestore::Approval&)> Verify;
  std::function<base::Result<std::optional<std::string>>(
      const base::Context&, const corestore::Approval&, bool approve, std::string_view actor)>
      Finalize;
  std::function<base::Status(const base::Context&, std::string_view approval_id)> Reconcile;
};

// The construction record. Later subsystems' collaborators are absent in this build; the
// admission answers as the missing back end requires.
struct TransportIngressConfig {
  // Whether speech transcription can take a job for the named provider.
  std::function<base::Status(const base::Context&, std::string_view provider)>
      TranscriptionReady;
  ApprovalHooks Approvals;
  // Whether the sender administers the group chat.
  std::function<base::Result<bool>(const base::Context&, std::string_view account,
                                   std::string_view chat, std::string_view sender)>
      IsGroupAdmin;
  // Interrupts the running turns of the account's chat whose jobs were marked cancelled;
  // run after a chat's reset or stop command was stored. Those commands' handlers come
  // with the session commands; until then nothing calls it.
  std::function<base::Status(const base::Context&, std::string_view account,
                             std::string_view chat)>
      CancelSuperseded;

  std::shared_ptr<corestore::Store> Store;                     // required
  std::shared_ptr<const configuration::Runtime> Runtime;       // required
  std::shared_ptr<configuration::AdmissionGate> Gate;          // required
  std::shared_ptr<const base::Secret> Token;                   // required, not empty
  std::function<base::Status(const base::Context&)> Check;     // required
  // The route hotword matcher; required.
  std::function<base::Result<bool>(const base::Context&, std::string_view route,
                                   std::string_view text)>
      Hotword;
  // The quiet-hours gate; required.
  std::function<base::Result<bool>(std::string_view configuration_json, std::string_view agent,
                                   std::string_view role, std::string_view account,
                                   std::string_view sender, base::Time now)>
      ReplyAllowed;
  // The live run a steering message may join (empty: none).
  std::function<base::Result<std::string>(const base::Context&, const corestore::MessageEnvelope&,
                                          std::string_view agent)>
      LiveTarget;
  // Reads a message from the transport provider, as raw JSON.
  std::function<base::Result<std::string>(const base::Context&, std::string_view account,
                                          std::string_view chat, std::string_view message)>
      ReadMessage;
  std::function<std::chrono::system_clock::time_point()> Clock;  // the system clock when absent
  base::Logger Logger;
};

// What admission answers: whether this request stored the message, and the decision shown
// to the transport (a JSON object with "decision").
struct transportIngestResult {
  bool stored = false;
  std::string routing;
  std::string JSON() const;
};

// One record of the running configuration's "routing"."routes".
struct transportRoute {
  std::string Account;
  std::string Conversation;
  std::string Agent;
  std::string Mode;  // "activation"."mode"
  std::vector<std::string> Roles;
  std::vector<std::string> Senders;
};

class TransportIngress {
 public:
  // `NewTransportIngress`: ErrUnavailable without store, runtime, gate, check, hotword
  // matcher or quiet-hours gate, or with an empty token.
  static base::Result<std::shared_ptr<const TransportIngress>> New(TransportIngressConfig config);

  // Mounts the ten routes: the group routes first, then the approval decisions, the history
  // routes (a stand-in in this build), ingest, lifecycle and poll answers.
  base::Status Register(httpserver::Router& router) const;
  base::Status RegisterGroups(httpserver::Router& router) const;

  void Ingest(httpserver::Request& request, httpserver::ResponseWriter& response) const;
  void Lifecycle(httpserver::Request& request, httpserver::ResponseWriter& response) const;
  void PollAnswer(httpserver::Request& request, httpserver::ResponseWriter& response) const;
  void TelegramApprovalDecision(httpserver::Request& request,
                                httpserver::ResponseWriter& response) const;
  void GroupMember(httpserver::Request& request, httpserver::ResponseWriter& response) const;
  void GroupExpectation(httpserver::Request& request, httpserver::ResponseWriter& response) const;
  void GroupsReady(httpserver::Request& request, httpserver::ResponseWriter& response) const;
  void GroupDelivered(httpserver::Request& request, httpserver::ResponseWriter& response) const;
  void HistoryNotAvailable(httpserver::Request& request,
                           httpserver::ResponseWriter& response) const;

  // The admission of one decoded message: (result, 200 or 202) or the error.
  base::Result<std::pair<transportIngestResult, int>> accept(const base::Context& ctx,
                                                             corestore::ConversationTextEvent event,
                                                             bool recovered,
                                                             corestore::MessageEnvelope envelope) const;
  // The frozen quote of a message that replies to another; "{}" when nothing is recovered.
  base::Result<std::string> recoverQuote(const base::Context& ctx, base::Time now,
                                         const corestore::MessageEnvelope& message) const;
  // The message whose voice note a transcription of `request` works on.
  base::Result<corestore::MessageEnvelope> transcriptionMediaSource(
      const base::Context& ctx, const corestore::MessageEnvelope& request,
      std::string_view frozen, base::Time now) const;
  // Whether the sender may run the command in this chat.
  bool commandAllowed(const base::Context& ctx, const policy::Configuration& authority,
                      std::string_view role, bool known, bool owner_only,
                      const corestore::MessageEnvelope& envelope) const;

  // The transport token check: the first "Authorization" value equals "Bearer " + token.
  bool authorized(const httpserver::Request& request) const;

  // A checked request body of the group and approval-decision routes: member name -> raw
  // value.
  using GroupMembers = std::map<std::string, std::string_view, std::less<>>;
  // The token, authority, media type and size checks, then the body: an object of the
  // `names` only, null only for `nullable`, with every `required` member. Writes the
  // refusal (status only) and returns none when one fails.
  std::optional<GroupMembers> groupBody(const httpserver::Request& request,
                                        httpserver::ResponseWriter& w,
                                        std::initializer_list<std::string_view> names,
                                        std::initializer_list<std::string_view> nullable,
                                        std::initializer_list<std::string_view> required) const;
  // Runs `call` with the clock's time inside the admission gate, once the authority holds,
  // the running configuration is the saved one and the account is enabled for `provider`
  // (else ErrUnavailable, the configuration's error, ErrUnauthorized).
  base::Status groupAdmission(
      const base::Context& ctx, std::string_view provider, std::string_view account,
      const std::function<base::Status(const base::Context&, base::Time)>& call) const;
  base::Time Now() const;

 private:
  explicit TransportIngress(TransportIngressConfig config) : config_(std::move(config)) {}
  base::Result<std::pair<transportIngestResult, int>> admit(
      const base::Context& caller, const configuration::Running& snapshot,
      corestore::ConversationTextEvent event, bool recovered,
      corestore::MessageEnvelope envelope) const;

  struct Prepared {
    std::optional<corestore::ConversationTextEvent> event;
    bool eligible = false;
    bool excluded = false;
  };
  base::Result<Prepared> prepareLifecycle(const base::Context& ctx,
                                          const corestore::TransportLifecycle& lifecycle,
                                          std::string_view normalized) const;
  base::Result<corestore::LifecycleResult> applyLifecycle(
      const base::Context& ctx, const corestore::TransportLifecycle& lifecycle,
      std::string_view normalized) const;

  TransportIngressConfig config_;
};

// The transport's health reports and outbound marks.
// The status an ingest body is refused with, carried by `DecodeIngestEnvelope`'s error.
struct IngestRefusal {
  int status = 400;
};

// The message and event of an ingest body: exactly {schema_version, event, message}, version
// 1. Refused with `IngestRefusal` 400 (not JSON, another version, an event the decoder
// refuses), 422 (another envelope, a refused message) or 503 (a message or event this build
// cannot take yet).
base::Result<corestore::TransportText> DecodeIngestEnvelope(std::string_view body);

// The members of a group or approval-decision body: an object of the `names` only, each named
// once, null only for `nullable`, with every `required` member; none when it is not.
std::optional<TransportIngress::GroupMembers> checkedGroupMembers(
    std::string_view body, std::initializer_list<std::string_view> names,
    std::initializer_list<std::string_view> nullable,
    std::initializer_list<std::string_view> required);

// The admission of a group member body; none for a body the member route refuses with 400.
std::optional<corestore::TransportGroupAdmission> DecodeGroupMember(std::string_view body);

class TransportState {
 public:
  // ErrUnavailable without store, runtime or check, or with an empty token.
  static base::Result<std::shared_ptr<const TransportState>> New(
      std::shared_ptr<corestore::Store> store, std::shared_ptr<const configuration::Runtime> runtime,
      std::shared_ptr<const base::Secret> token, std::function<base::Status(const base::Context&)> check);
  base::Status Register(httpserver::Router& router) const;
  void Put(httpserver::Request& request, httpserver::ResponseWriter& response) const;
  void Get(httpserver::Request& request, httpserver::ResponseWriter& response) const;
  void MarkOutbound(httpserver::Request& request, httpserver::ResponseWriter& response) const;

 private:
  TransportState() = default;
  bool authorized(const httpserver::Request& request, httpserver::ResponseWriter& response) const;
  std::shared_ptr<corestore::Store> store_;
  std::shared_ptr<const configuration::Runtime> runtime_;
  std::shared_ptr<const base::Secret> bearer_;
  std::function<base::Status(const base::Context&)> check_;
};

// The transport routes read at most this many bytes and refuse more.
inline constexpr size_t kTransportBodyMax = 2097152;

// The route records of a running configuration JSON, by route name in byte order.
// ErrUnavailable when the routes do not decode.
base::Result<std::vector<std::pair<std::string, transportRoute>>> transportRoutes(
    std::string_view configuration_json);
// The route's raw JSON, by name (for the authority fingerprint).
base::Result<std::string> transportRouteJSON(std::string_view configuration_json,
                                             std::string_view name);

// Whether the routed request becomes a turn of `agent` once transcribed.
base::Result<bool> TranscriptionRequestRoutes(
    const base::Context& ctx, const configuration::Running* snapshot,
    const corestore::MessageEnvelope& request, std::string_view agent,
    const std::function<base::Result<bool>(const base::Context&, std::string_view,
                                           std::string_view)>& hotword);

}  // namespace quorvel::operator_
