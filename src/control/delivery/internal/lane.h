// The lane's machinery behind `Runtime`: the payload and action records, the failure
// classes, the job handler's steps, the authority check with quiet hours, the reaction
// rules, the transport adapters and the media preparation. Shared by the package's files
// and its tests.
#pragma once

#include <cstdint>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/delivery/delivery.h"
#include "control/mediajobs/sticker_canvas.h"
#include "control/policy/configuration.h"
#include "control/policy/principal.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::delivery {

inline constexpr std::chrono::seconds kOutcomeWriteBound{8};
inline constexpr std::chrono::seconds kJobBound{20};
inline constexpr std::chrono::seconds kStickerPackBound{240};
inline constexpr size_t kMaxTextBytes = 65536;
inline constexpr size_t kMaxTextCodePoints = 32768;
inline constexpr size_t kMaxChunks = 4;
inline constexpr int64_t kTelegramChunk = 4096;
inline constexpr int64_t kOtherChunk = 65536;
inline constexpr uint64_t kMaxMediaBytes = 104857600;       // 100 MiB
inline constexpr uint64_t kMaxLegacyMediaBytes = 52428800;  // 50 MiB, outbound_file jobs

// ---- failures ----

inline constexpr std::string_view kPermanent = "permanent";
inline constexpr std::string_view kRetryable = "retryable_before_dispatch";
inline constexpr std::string_view kAmbiguous = "ambiguous_after_dispatch";
// A classified failure whose message is `reason`.
base::Error failure(std::string_view cls, std::string reason, bool retryable);
base::Error permanent(std::string reason);

// ---- the payload and the action ----

struct PromptBinding {
  std::string OwnerID;                           // "owner_id"
  std::optional<std::string> OriginAccountID;    // "origin_account_id"
  std::optional<std::string> OriginChatID;       // "origin_chat_id"
  std::optional<std::string> OriginLabel;        // "origin_label"
  std::optional<std::string> ResultAccountID;    // "result_account_id"
  std::optional<std::string> ResultChatID;       // "result_chat_id"
};

struct Action {
  std::string PackID, Name;
  std::optional<std::string> Description;
  std::vector<std::string> Paths, ArtifactDigests;
  std::string Kind, Text;
  std::optional<std::string> ReplyTo, ReplyToSender;
  std::vector<std::string> Mentions;
  std::string Path;
  std::optional<std::string> MediaType, Caption, ArtifactDigest;
  bool Sticker = false, Generated = false, Voice = false;
  std::optional<uint32_t> DurationSeconds;
  std::string MessageID, PollID, Reaction;
  std::optional<std::string> Sender;
  std::string Question;
  std::vector<std::string> Options;
  uint8_t Selectable = 0;
  std::optional<std::string> ApprovalID;
  std::optional<PromptBinding> Binding;
};

struct Payload {
  std::optional<corestore::ControlReplyOrigin> ControlReplyOrigin;
  std::string AccountID, ChatID, Source;
  std::optional<std::string> Logical;
  std::string Action;  // raw JSON
  std::string Class;
  std::optional<base::Time> ExpiresAt;
  std::optional<std::string> Relay;      // raw JSON when present
  std::optional<std::string> CleanupOf;  // raw JSON when present
  std::optional<std::string> NotificationID, NotificationClaim;
  // Read by the reaction rules.
  std::optional<std::string> CleanupDelay;  // raw JSON of "cleanup_delay_seconds"
  bool WorkingStatus = false;               // "working_status" is true
  std::string EffectSlotPrefix;

  // A relay value that is present and not null, or a source of an agent relay.
  bool HasRelay() const;
  bool IsCleanup() const { return CleanupOf && *CleanupOf != "null"; }
};

struct Parsed {
  Payload payload;
  Action action;
  std::string action_json;  // normalised
};

// `NormalizeDeliveryAction`'s error as it is; a record that does not read `ErrAuthority`.
base::Result<std::pair<Action, std::string>> decodeAction(std::string_view raw);
// Writes `value` and normalises it.
base::Result<std::string> encodeAction(const corestore::OwnedValue& value);
// `ErrAuthority` for a job without a readable payload, account or chat; `ErrUnsupported`
// for a kind outside the delivery family.
base::Result<Parsed> parsePayload(const DurableJob* job);
base::Result<std::string> telegramReceiptID(std::string_view response);
// The action's request with the delivery class, as the reservation records it.
base::Result<std::string> effectRequest(std::string_view action_json, std::string_view cls);

// ---- the delivery view of the configuration ----

struct QuietWindow {
  std::vector<std::string> Days;
  std::string Start, End;
  std::vector<std::string> AllowedRoles;
};
struct QuietPolicy {
  std::string Timezone;
  std::vector<QuietWindow> Windows;
};
struct AgentView {
  std::optional<QuietPolicy> QuietHours;
  // role name -> account -> identities
  std::map<std::string, std::map<std::string, std::vector<std::string>>> CustomRoles;
};
struct AccountView {
  bool Enabled = false;
  std::string Channel;
};
struct RouteView {
  std::string Account, Conversation, Agent;
};
struct View {
  std::map<std::string, AccountView, std::less<>> Accounts;
  std::map<std::string, AgentView, std::less<>> Agents;
  std::map<std::string, RouteView, std::less<>> Routes;
};
// Members it does not know are ignored; a known member of another type fails.
base::Result<View> decodeView(std::string_view json);

// "HH:MM" as minutes of the day; none unless exactly five characters with h < 24, m < 60.
std::optional<int> minute(std::string_view text);
bool quietAllows(const View& view, std::string_view agent, base::Time instant,
                 const std::optional<std::string>& role, std::string_view identity_account,
                 std::string_view sender);

// The working-signal reactions by status.
const std::map<std::string, std::string>& workingEmoji();

// ---- media ----

// ffmpeg for media normalisation: `QUORVEL_FFMPEG_BINARY`, else the managed asset under
// `home`, else "ffmpeg" on the search path; run with an empty environment in a group of its
// own, killed as a group after 120 s or when `ctx` ends.
base::Status runMediaFFmpeg(const base::Context& ctx, const std::string& home,
                            const std::vector<std::string>& args);
base::Result<uint32_t> opusDuration(std::string_view bytes);

struct Prepared {
  std::string path;
  uint32_t seconds = 0;
  std::function<void()> cleanup;  // never empty
};
// An Ogg Opus voice note of `source` in <home>/run/media.
base::Result<Prepared> prepareVoice(const base::Context& ctx, const std::string& home,
                                    const std::string& source);
// The sticker canvas of a source (media generation's `WhatsAppStickerCanvas`).
using CanvasFn =
    std::function<base::Result<mediajobs::StickerCanvas>(std::string_view source, bool generated)>;
base::Result<Prepared> prepareStickerWith(const base::Context& ctx, const std::string& home,
                                          const std::string& source, bool generated,
                                          const CanvasFn& canvas);
// A native sticker of `source`: the source itself when it already is one, else a new WebP
// of at most 100 KiB in <home>/run/stickers. On error no file is left.
base::Result<Prepared> prepareSticker(const base::Context& ctx, const std::string& home,
                                      const std::string& source, bool generated);

// ---- the lane ----

// The Telegram adapter (its own type, so the lane can tell Telegram accounts apart).
class TelegramTransport;
std::unique_ptr<Transport> NewTelegramTransport(telegram::Client client);
std::unique_ptr<Transport> NewWhatsAppTransport(whatsapp::Client client);
// The approval prompt of the Telegram adapter; null for other transports.
TelegramTransport* AsTelegram(Transport* transport);
base::Result<std::string> SendApproval(TelegramTransport* t, const base::Context& ctx,
                                       std::string_view chat, std::string_view text,
                                       std::string_view approve, std::string_view deny,
                                       std::string_view approval_id);

// A one-slot token per account and chat: the reactions of one chat go out one at a time.
struct Runtime::ReactionGate {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;  // guarded by mu
  int users = 0;      // waiting and holding jobs; guarded by the runtime's mu_
};

// The reaction clean-up state of a job.
struct CleanupState {
  bool ready = false;
  std::optional<base::Time> due;
  bool obsolete = false;
};

class Lane {
 public:
  explicit Lane(Runtime& runtime);

  jobloop::Outcome execute(const base::Context& ctx, const DurableJob& job);
  base::Status authority(const base::Context& ctx, const DurableJob& job, const Payload& payload,
                         const Action& action);
  base::Result<CleanupState> cleanupState(const base::Context& ctx, const DurableJob& job,
                                          const Payload& payload, const Action& action);
  base::Result<bool> isWorkingStatus(const base::Context& ctx, const DurableJob& job,
                                     const Payload& payload, const Action& action);
  // The release function, or none when the chat's reaction gate stayed busy for 100 ms.
  std::optional<std::function<void()>> lockReaction(const base::Context& ctx,
                                                    const Payload& payload);
  base::Result<std::optional<base::Time>> slot(const base::Context& ctx, std::string_view account,
                                               bool status);
  base::Status followupSlot(const base::Context& ctx, std::string_view account);
  jobloop::Outcome failed(const DurableJob& job, const base::Error& err);

  base::Time now() const;

 private:
  using Call = std::function<base::Result<std::string>()>;
  struct Receipt {
    std::string id;
    std::optional<std::string> response;  // none for a saved receipt
  };

  base::Result<std::optional<std::string>> process(const base::Context& ctx, const DurableJob& job,
                                    const Parsed& parsed, Transport* transport);
  base::Result<Receipt> dispatch(const base::Context& ctx, const DurableJob& job,
                                 const Parsed& parsed, uint32_t ordinal,
                                 const std::string& item_json, Transport* transport,
                                 const Call& call, std::string_view fallback);
  base::Error markUnknown(const base::Context& ctx, const DurableJob& job, uint32_t ordinal,
                          const std::optional<corestore::DeliveryEffect>& effect,
                          const std::string& reason);
  void project(const base::Context& ctx, const Parsed& parsed, const std::string& id);
  base::Result<std::optional<std::string>> sendText(const base::Context& ctx, const DurableJob& job,
                                     const Parsed& parsed, Transport* transport);
  base::Result<std::optional<std::string>> sendFile(const base::Context& ctx, const DurableJob& job,
                                     const Parsed& parsed, Transport* transport);
  base::Result<std::optional<std::string>> sendStickerPack(const base::Context& ctx, const DurableJob& job,
                                            const Parsed& parsed, Transport* transport);
  std::optional<jobloop::Outcome> recoverPrompt(const base::Context& ctx, const DurableJob& job,
                                                const Parsed& parsed);

  // Steps of the authority check.
  base::Status sourceAuthority(const base::Context& ctx, const policy::Configuration& policy,
                               const View& view, const DurableJob& job, const Payload& payload,
                               const Action& action, const corestore::JobOrigin& origin,
                               const std::optional<corestore::AcceptedOperation>& op);
  base::Status approvalAllowed(const base::Context& ctx, const policy::Configuration& policy,
                               const Payload& payload, const Action& action);
  base::Status commandArtifactAllowed(const Payload& payload, const Action& action);

  Runtime& rt_;
  const Config& cfg_;
};

// The principal to check an operation against now, and the one stored with it.
base::Result<policy::Principal> deliveryCurrentPrincipal(const base::Context& ctx,
                                                         corestore::Store& store,
                                                         const corestore::AcceptedOperation& op);
base::Result<policy::Principal> deliveryOperationPrincipal(const corestore::AcceptedOperation& op);
// The payload's source fits its command reply origin.
bool controlReplySourceMatches(const Payload& payload, const Action& action);

}  // namespace quorvel::delivery
