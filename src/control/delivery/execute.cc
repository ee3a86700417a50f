// The job handler of the delivery lane: one queued delivery job becomes at most one provider
// call per item, and the call's result becomes the job's outcome.
#include <sys/stat.h>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/text.h"
#include "channel/presentation/presentation.h"
#include "control/delivery/internal/lane.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::delivery {

using corestore::OwnedValue;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const DispatchFailure* asFailure(const base::Error& err) { return err.As<DispatchFailure>(); }

jobloop::Outcome resultOutcome(std::optional<std::string> json) {
  jobloop::Outcome o;
  if (!json) {
    o.Failure = "delivery_result_invalid";
    return o;
  }
  o.Result = std::move(json);
  return o;
}

jobloop::Outcome superseded(std::string_view reason) {
  return resultOutcome(corestore::encodeOwnedValue(
      OwnedValue::Map{{"state", "superseded"}, {"reason", std::string(reason)}}));
}

jobloop::Outcome deferTo(base::Time when) {
  jobloop::Outcome o;
  o.DeferUntil = when;
  return o;
}

// {"provider_outcome": raw, "provider_transport_id": id} plus any extra members.
std::optional<std::string> receiptResult(const std::optional<std::string>& id,
                                         const std::optional<std::string>& outcome,
                                         bool recovered = false) {
  std::vector<corestore::taskPair> pairs = {
      {"provider_outcome", outcome ? *outcome : "null"},
      {"provider_transport_id", id ? base::json::Quote(*id) : "null"}};
  if (recovered) pairs.push_back({"recovered", "true"});
  return corestore::CanonicalStoredJSON(corestore::taskObject(pairs));
}

// A fresh bound for an outcome write: a call that returned is recorded even when the job's
// own context is ending.
base::CancelScope outcomeContext(const base::Context& ctx) {
  return base::WithTimeout(base::WithoutCancel(ctx), kOutcomeWriteBound);
}

base::Result<std::string> rendered(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(presentation::Rendered r, presentation::UnicodeIsolates(text));
  return std::move(r.Text);
}

}  // namespace

Lane::Lane(Runtime& runtime) : rt_(runtime), cfg_(runtime.config_) {}

base::Time Lane::now() const { return rt_.now(); }

jobloop::Outcome Lane::failed(const DurableJob& job, const base::Error& err) {
  std::string cls(kPermanent);
  bool retryable = false;
  if (const DispatchFailure* f = asFailure(err)) {
    cls = f->Class;
    retryable = f->Retryable;
  }
  jobloop::Outcome o;
  o.Failure = "delivery_" + cls;
  o.FailureResult = corestore::taskObject({{"class", base::json::Quote(cls)},
                                           {"safe_reason", base::json::Quote(err.message())},
                                           {"provider_code", "null"},
                                           {"retry_after_seconds", "null"}});
  if (retryable && job.Attempts < job.MaxAttempts) {
    const auto delay = job.Attempts <= 1 ? seconds(30) : job.Attempts == 2 ? seconds(120) : seconds(600);
    o.RetryAt = now().Add(delay);
  }
  return o;
}

base::Result<std::optional<base::Time>> Lane::slot(const base::Context& ctx,
                                                   std::string_view account, bool status) {
  if (status) {
    return cfg_.Store->ReserveDeliveryStatusDispatch(ctx, account, now(), milliseconds(250),
                                                     seconds(60), 30);
  }
  return cfg_.Store->ReserveDeliveryDispatch(ctx, account, now(), seconds(5), seconds(60), 10);
}

base::Status Lane::followupSlot(const base::Context& ctx, std::string_view account) {
  while (true) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<base::Time> until, slot(ctx, account, false));
    if (!until) return base::Status();
    base::Time t = now();
    base::Duration wait = milliseconds(25);
    if (*until > t) {
      auto left = std::chrono::seconds(until->seconds - t.seconds) +
                  std::chrono::nanoseconds(until->nanos - t.nanos);
      wait = std::max(wait, std::chrono::duration_cast<base::Duration>(left));
    }
    QUORVEL_RETURN_IF_ERROR(base::Sleep(ctx, wait));
  }
}

std::optional<std::function<void()>> Lane::lockReaction(const base::Context& ctx,
                                                        const Payload& payload) {
  const std::string key = payload.AccountID + std::string(1, '\0') + payload.ChatID;
  std::shared_ptr<Runtime::ReactionGate> gate;
  {
    std::lock_guard<std::mutex> lock(rt_.mu_);
    auto& slot = rt_.reactions_[key];
    if (!slot) slot = std::make_shared<Runtime::ReactionGate>();
    gate = slot;
    ++gate->users;
  }
  Runtime& rt = rt_;
  auto leave = [&rt, key, gate] {
    std::lock_guard<std::mutex> lock(rt.mu_);
    if (--gate->users == 0) {
      auto it = rt.reactions_.find(key);
      if (it != rt.reactions_.end() && it->second == gate) rt.reactions_.erase(it);
    }
  };
  base::CancelScope bound = base::WithTimeout(ctx, milliseconds(100));
  {
    std::unique_lock<std::mutex> lock(gate->mu);
    if (!base::WaitUntil(bound, lock, gate->cv, [&] { return !gate->held; }).ok()) {
      lock.unlock();
      leave();
      return std::nullopt;
    }
    gate->held = true;
  }
  return std::function<void()>([gate, leave] {
    {
      std::lock_guard<std::mutex> lock(gate->mu);
      gate->held = false;
    }
    gate->cv.notify_one();
    leave();
  });
}

base::Result<bool> Lane::isWorkingStatus(const base::Context& ctx, const DurableJob& job,
                                         const Payload& payload, const Action& action) {
  if (payload.Class != "status" || action.Kind != "react") return false;
  bool working = false;
  for (const auto& [status, reaction] : workingEmoji()) working = working || reaction == action.Reaction;
  if (!working) return false;
  if (!payload.WorkingStatus && payload.Source.find(":working:") == std::string::npos) return false;
  QUORVEL_ASSIGN_OR_RETURN(corestore::JobOrigin origin, job.Origin());
  if (!origin.OperationID) return false;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::AcceptedOperation> op,
                           cfg_.Store->AcceptedOperation(ctx, *origin.OperationID));
  if (!op || op->AccountID != payload.AccountID || op->ChatID != payload.ChatID ||
      op->SourceTransportID != action.MessageID) {
    return false;
  }
  auto principal = base::json::Parse(op->PrincipalJSON);
  if (!principal.ok() || !principal->is_object()) return ErrAuthority;
  const base::json::Value* kind = principal->Find("chat_kind");
  if (kind != nullptr && kind->is_string() && kind->text == "group") {
    const base::json::Value* sender = principal->Find("sender_id");
    if (sender == nullptr || !sender->is_string() || !action.Sender || *action.Sender != sender->text) {
      return false;
    }
  }
  return true;
}

base::Result<CleanupState> Lane::cleanupState(const base::Context& ctx, const DurableJob& job,
                                              const Payload& payload, const Action& action) {
  CleanupState state;
  if (!payload.IsCleanup()) {
    if (payload.Class == "status" && action.Kind == "react" &&
        payload.Source.find(":working:") != std::string::npos && action.Reaction.empty() &&
        !payload.WorkingStatus) {
      state.obsolete = true;
    }
    return state;
  }
  auto parent_id = base::json::Parse(*payload.CleanupOf);
  if (!parent_id.ok() || !parent_id->is_string()) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> parent,
                           cfg_.Store->DurableJob(ctx, parent_id->text));
  if (!parent) {
    state.obsolete = true;
    return state;
  }
  auto delay_value = base::json::Parse(payload.CleanupDelay.value_or("null"));
  if (!delay_value.ok() || delay_value->kind != base::json::Value::Kind::kNumber ||
      delay_value->text.size() > 3 || delay_value->text.find_first_not_of("0123456789") != std::string::npos) {
    return ErrAuthority;
  }
  const int64_t delay = std::stoll(delay_value->text);
  if (delay > 300) return ErrAuthority;
  auto implied = corestore::ReactionCleanupJob(parent, delay);
  if (!implied.ok()) return ErrAuthority;
  if (!*implied) {
    state.obsolete = true;
    return state;
  }
  auto mine = corestore::rawObjectMembers(job.PayloadJSON);
  auto theirs = corestore::rawObjectMembers((*implied)->PayloadJSON);
  if (!mine || !theirs || job.IdempotencyKey != (*implied)->IdempotencyKey) return ErrAuthority;
  for (std::string_view key : {"account_id", "chat_id", "action", "delivery_class",
                               "source_transport_id", "effect_slot_prefix"}) {
    auto find = [&](const auto& list) -> std::optional<std::string> {
      for (const auto& [k, raw] : list) {
        if (k == key) return corestore::CanonicalStoredJSON(raw);
      }
      return std::nullopt;
    };
    std::optional<std::string> a = find(*mine);
    if (!a || a != find(*theirs)) return ErrAuthority;
  }
  auto parent_parsed = parsePayload(&*parent);
  if (!parent_parsed.ok()) return ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(bool working, isWorkingStatus(ctx, *parent, parent_parsed->payload,
                                                         parent_parsed->action));
  QUORVEL_ASSIGN_OR_RETURN(bool newer, cfg_.Store->NewerReactionExists(ctx, parent->ID));
  if (!working || newer) {
    state.obsolete = true;
    return state;
  }
  QUORVEL_ASSIGN_OR_RETURN(auto receipt, cfg_.Store->ReactionDeliveryReceipt(ctx, parent->ID));
  const base::Time t = now();
  if (receipt.first == "delivered" && receipt.second) {
    base::Time due = receipt.second->Add(seconds(delay));
    if (t < due) {
      state.due = due;
    } else {
      state.ready = true;
    }
  } else if (receipt.first == "sending" || receipt.first == "ambiguous") {
    state.due = t.Add(seconds(30));
  } else if (parent->State == "queued" || parent->State == "running" ||
             parent->State == "interrupted") {
    state.due = t.Add(seconds(10));
  } else {
    state.obsolete = true;
  }
  return state;
}

std::optional<jobloop::Outcome> Lane::recoverPrompt(const base::Context& ctx, const DurableJob& job,
                                                    const Parsed& parsed) {
  auto item = cfg_.Store->Delivery(ctx, job.ID, 0);
  if (!item.ok()) return failed(job, item.error());
  if (!*item || (*item)->State != "delivered") return std::nullopt;
  auto slot_id = corestore::DeliveryEffectSlotForJob(job, parsed.action_json, 0);
  if (!slot_id.ok()) return failed(job, slot_id.error());
  auto origin = job.Origin();
  if (!origin.ok()) return failed(job, origin.error());
  auto request = effectRequest(parsed.action_json, parsed.payload.Class);
  if (!request.ok()) return failed(job, request.error());
  std::optional<corestore::DeliveryEffect> effect;
  if (origin->OperationID) effect = corestore::DeliveryEffect{*origin->OperationID, *slot_id, *request};
  auto saved = cfg_.Store->RecoverConfirmedDeliveryItem(ctx, job.ID, 0, parsed.action_json, effect, now());
  if (!saved.ok()) return failed(job, saved.error());
  if (!*saved) return failed(job, ErrAuthority);
  return resultOutcome(receiptResult((*saved)->ProviderID, (*saved)->OutcomeJSON, true));
}

jobloop::Outcome Lane::execute(const base::Context& ctx, const DurableJob& job) {
  auto retired = cfg_.Store->RetireLegacySentinelDelivery(ctx, job.ID, now());
  if (!retired.ok()) return failed(job, retired.error());
  if (*retired) return superseded("legacy_sentinel_draft_retired");

  auto parsed_or = parsePayload(&job);
  if (!parsed_or.ok()) return failed(job, parsed_or.error());
  const Parsed& parsed = *parsed_or;
  const Payload& payload = parsed.payload;

  std::optional<std::function<void()>> reaction_lock;
  struct Unlock {
    std::optional<std::function<void()>>& release;
    ~Unlock() {
      if (release) (*release)();
    }
  } unlock{reaction_lock};
  if (parsed.action.Kind == "react") {
    reaction_lock = lockReaction(ctx, payload);
    if (!reaction_lock) return deferTo(now().Add(seconds(1)));
  }

  auto cleanup = cleanupState(ctx, job, payload, parsed.action);
  if (!cleanup.ok()) return failed(job, cleanup.error());
  if (cleanup->obsolete) return superseded("reaction cleanup no longer current");
  if (cleanup->due) return deferTo(*cleanup->due);

  if (parsed.action.Kind == "approval_prompt") {
    if (auto recovered = recoverPrompt(ctx, job, parsed)) return *recovered;
  }

  if (payload.ExpiresAt && !(now() < *payload.ExpiresAt)) return superseded("expired");

  if (base::Status s = authority(ctx, job, payload, parsed.action); !s.ok()) {
    if (const Superseded* sup = s.error().As<Superseded>()) return superseded(sup->Reason);
    return failed(job, s.error());
  }

  auto health = cfg_.Store->TransportHealth(ctx, payload.AccountID);
  if (!health.ok()) return failed(job, health.error());
  if (!corestore::DeliveryReady(*health, now())) return deferTo(now().Add(seconds(5)));

  auto pacing = slot(ctx, payload.AccountID, payload.Class == "status");
  if (!pacing.ok()) return failed(job, pacing.error());
  if (*pacing) return deferTo(**pacing);

  base::CancelScope bounded = base::WithTimeout(
      ctx, parsed.action.Kind == "send_sticker_pack" ? base::Duration(kStickerPackBound)
                                                     : base::Duration(kJobBound));
  auto transport = cfg_.Transport(bounded, payload.AccountID);
  if (!transport.ok()) return failed(job, failure(kRetryable, transport.error().message(), true));

  if (payload.HasRelay()) {
    return failed(job, permanent("Relay withheld before dispatch: source access, route, lifetime "
                                 "or verified bytes changed"));
  }

  auto output = process(bounded, job, parsed, transport->get());
  if (!output.ok()) {
    if (const Superseded* sup = output.error().As<Superseded>()) return superseded(sup->Reason);
    return failed(job, output.error());
  }
  if (job.Kind == "delivery") return resultOutcome(std::move(*output));
  return resultOutcome(std::string("null"));
}

base::Result<std::optional<std::string>> Lane::process(const base::Context& ctx, const DurableJob& job,
                                        const Parsed& parsed, Transport* transport) {
  const Action& a = parsed.action;
  const std::string& chat = parsed.payload.ChatID;
  if (a.Kind == "send_text") return sendText(ctx, job, parsed, transport);
  if (a.Kind == "send_file" || a.Kind == "send_document") {
    if (a.Sticker && a.Voice) return permanent("Media cannot be both a sticker and a voice note");
    return sendFile(ctx, job, parsed, transport);
  }
  if (a.Kind == "send_sticker_pack") return sendStickerPack(ctx, job, parsed, transport);

  Call call;
  std::string fallback;
  if (a.Kind == "approval_prompt") {
    call = [&]() -> base::Result<std::string> {
      QUORVEL_ASSIGN_OR_RETURN(std::string text, rendered(a.Text));
      QUORVEL_ASSIGN_OR_RETURN(std::string approve, rendered("Approve"));
      QUORVEL_ASSIGN_OR_RETURN(std::string deny, rendered("Deny"));
      if (base::CodePoints(text) > 65536) return permanent("approval prompt exceeds provider limit");
      if (TelegramTransport* t = AsTelegram(transport)) {
        return SendApproval(t, ctx, chat, text, approve, deny, a.ApprovalID.value_or(""));
      }
      return transport->CreatePoll(ctx, {chat, text, {approve, deny}, 1});
    };
  } else if (a.Kind == "create_poll") {
    call = [&]() -> base::Result<std::string> {
      whatsapp::CreatePollRequest r{chat, "", {}, a.Selectable};
      QUORVEL_ASSIGN_OR_RETURN(r.Question, rendered(a.Question));
      for (const std::string& option : a.Options) {
        QUORVEL_ASSIGN_OR_RETURN(std::string o, rendered(option));
        r.Options.push_back(std::move(o));
      }
      return transport->CreatePoll(ctx, r);
    };
  } else if (a.Kind == "vote_poll") {
    call = [&]() -> base::Result<std::string> {
      auto* voter = dynamic_cast<PollVoter*>(transport);
      if (voter == nullptr) return permanent("Account does not support poll voting");
      return voter->VotePoll(ctx, {chat, a.PollID, a.Options});
    };
  } else if (a.Kind == "edit_text") {
    fallback = a.MessageID;
    call = [&]() -> base::Result<std::string> {
      QUORVEL_ASSIGN_OR_RETURN(std::string text, rendered(a.Text));
      return transport->EditText(ctx, {chat, a.MessageID, text});
    };
  } else if (a.Kind == "revoke") {
    fallback = a.MessageID;
    call = [&]() { return transport->Revoke(ctx, {chat, a.MessageID}); };
  } else if (a.Kind == "cleanup_prompt") {
    fallback = a.MessageID;
    call = [&]() -> base::Result<std::string> {
      if (auto* cleaner = dynamic_cast<PromptCleaner*>(transport)) {
        QUORVEL_ASSIGN_OR_RETURN(std::string text, rendered(a.Text));
        return cleaner->CleanupPrompt(ctx, chat, a.MessageID, text, a.Reaction);
      }
      QUORVEL_RETURN_IF_ERROR(transport->Revoke(ctx, {chat, a.MessageID}).status());
      return std::string(R"({"cleanup":"Deleted"})");
    };
  } else if (a.Kind == "react") {
    fallback = a.MessageID;
    call = [&]() -> base::Result<std::string> {
      auto* reactor = dynamic_cast<Reactor*>(transport);
      if (reactor == nullptr) return ErrUnsupported;
      return reactor->React(ctx, {chat, a.MessageID, a.Reaction, a.Sender});
    };
  } else {
    return ErrUnsupported;
  }
  QUORVEL_ASSIGN_OR_RETURN(Receipt receipt,
                           dispatch(ctx, job, parsed, 0, parsed.action_json, transport, call, fallback));
  return receiptResult(receipt.id, receipt.response);
}

base::Result<std::optional<std::string>> Lane::sendText(const base::Context& ctx, const DurableJob& job,
                                         const Parsed& parsed, Transport* transport) {
  const Action& a = parsed.action;
  if (a.Text.size() > kMaxTextBytes || base::CodePoints(a.Text) > kMaxTextCodePoints) {
    return permanent("outbound text exceeds the aggregate safety limit");
  }
  const int64_t limit = AsTelegram(transport) != nullptr ? kTelegramChunk : kOtherChunk;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<presentation::Rendered> chunks,
                           presentation::TransportChunks(a.Text, limit));
  if (chunks.size() > kMaxChunks) {
    return permanent("outbound text exceeds the four-message safety limit");
  }
  std::optional<std::string> last_id;
  std::optional<std::string> last_outcome;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) {
      base::Status waited = followupSlot(ctx, parsed.payload.AccountID);
      // A pacing wait that outlasts the job's bound has sent nothing of this chunk, which
      // is not reserved yet: the retry sends the chunks not yet delivered, like any retried
      // text, instead of losing the rest of the answer.
      if (!waited.ok() &&
          (waited.Is(base::ErrDeadlineExceeded) || waited.Is(base::ErrCanceled))) {
        return failure(kRetryable, waited.message(), true);
      }
      QUORVEL_RETURN_IF_ERROR(waited);
    }
    const bool first = i == 0;
    whatsapp::SendTextRequest request{parsed.payload.ChatID, chunks[i].Text,
                                      first ? a.ReplyTo : std::nullopt,
                                      first ? a.ReplyToSender : std::nullopt, a.Mentions};
    auto optional = [](const std::optional<std::string>& v) {
      return v ? OwnedValue(*v) : OwnedValue();
    };
    OwnedValue::List mentions(a.Mentions.begin(), a.Mentions.end());
    QUORVEL_ASSIGN_OR_RETURN(std::string item_json,
                             encodeAction(OwnedValue::Map{{"kind", "send_text"},
                                                          {"text", chunks[i].Text},
                                                          {"reply_to", optional(request.ReplyTo)},
                                                          {"reply_to_sender",
                                                           optional(request.ReplyToSender)},
                                                          {"mentions", std::move(mentions)}}));
    Call call = [&]() { return transport->SendText(ctx, request); };
    QUORVEL_ASSIGN_OR_RETURN(Receipt receipt, dispatch(ctx, job, parsed, static_cast<uint32_t>(i),
                                                       item_json, transport, call, ""));
    if (!receipt.id.empty()) last_id = receipt.id;
    if (receipt.response && *receipt.response != "null") last_outcome = receipt.response;
  }
  return receiptResult(last_id, last_outcome);
}

base::Result<std::optional<std::string>> Lane::sendFile(const base::Context& ctx, const DurableJob& job,
                                         const Parsed& parsed, Transport* transport) {
  const Action& a = parsed.action;
  Call call = [&]() -> base::Result<std::string> {
    struct stat st {};
    if (::stat(a.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return permanent("The saved media file is unavailable; nothing was sent.");
    }
    const uint64_t bound = job.Kind == "outbound_file" ? kMaxLegacyMediaBytes : kMaxMediaBytes;
    if (static_cast<uint64_t>(st.st_size) > bound) {
      return permanent("saved file exceeds WhatsApp's file bound");
    }
    whatsapp::SendFileRequest request{parsed.payload.ChatID, a.Path,  a.MediaType,
                                      a.Caption,             a.Voice, a.DurationSeconds,
                                      a.Sticker,             a.Kind == "send_document"};
    std::function<void()> cleanup = [] {};
    struct Cleanup {
      std::function<void()>& fn;
      ~Cleanup() { fn(); }
    } run_cleanup{cleanup};
    if (a.Sticker) {
      auto sticker = prepareSticker(ctx, cfg_.Home, a.Path, a.Generated);
      if (!sticker.ok()) {
        return permanent("Sticker preparation failed before provider dispatch: " +
                         sticker.error().message());
      }
      cleanup = sticker->cleanup;
      request.Path = sticker->path;
      request.MIMEType = "image/webp";
      request.Caption.reset();
      request.DurationSeconds.reset();
    }
    if (a.Voice) {
      auto voice = prepareVoice(ctx, cfg_.Home, a.Path);
      if (!voice.ok()) {
        return permanent("Voice-note preparation failed before provider dispatch: " +
                         voice.error().message());
      }
      cleanup = voice->cleanup;
      request.Path = voice->path;
      request.MIMEType = "audio/ogg; codecs=opus";
      request.DurationSeconds = voice->seconds;
      request.Caption.reset();
    }
    if (request.Caption) {
      QUORVEL_ASSIGN_OR_RETURN(request.Caption, rendered(*request.Caption));
    }
    if (base::Status s = authority(ctx, job, parsed.payload, a); !s.ok()) {
      return permanent("Media delivery authority changed before provider dispatch: " + s.message());
    }
    return transport->SendFile(ctx, request);
  };
  QUORVEL_ASSIGN_OR_RETURN(Receipt receipt,
                           dispatch(ctx, job, parsed, 0, parsed.action_json, transport, call, ""));
  return receiptResult(receipt.id, receipt.response);
}

base::Result<std::optional<std::string>> Lane::sendStickerPack(const base::Context& ctx, const DurableJob& job,
                                                const Parsed& parsed, Transport* transport) {
  const Action& a = parsed.action;
  Call call = [&]() -> base::Result<std::string> {
    auto* sender = dynamic_cast<StickerPackSender*>(transport);
    if (sender == nullptr) return permanent("Account does not support native sticker packs");
    if (a.Paths.empty() || a.Paths.size() > 60 || a.ArtifactDigests.size() != a.Paths.size()) {
      return permanent("Invalid sticker pack sources");
    }
    std::vector<std::function<void()>> cleanups;
    struct Cleanups {
      std::vector<std::function<void()>>& fns;
      ~Cleanups() {
        for (auto& fn : fns) fn();
      }
    } run_cleanups{cleanups};
    std::vector<std::string> paths;
    for (const std::string& path : a.Paths) {
      auto sticker = prepareSticker(ctx, cfg_.Home, path, false);
      if (!sticker.ok()) {
        return permanent("Sticker pack preparation failed before provider dispatch: " +
                         sticker.error().message());
      }
      cleanups.push_back(sticker->cleanup);
      paths.push_back(sticker->path);
    }
    if (base::Status s = authority(ctx, job, parsed.payload, a); !s.ok()) {
      return permanent("Sticker pack authority changed before provider dispatch: " + s.message());
    }
    return sender->SendStickerPack(
        ctx, {parsed.payload.ChatID, a.PackID, a.Name, a.Description, std::move(paths)});
  };
  QUORVEL_ASSIGN_OR_RETURN(Receipt receipt,
                           dispatch(ctx, job, parsed, 0, parsed.action_json, transport, call, ""));
  return receiptResult(receipt.id, receipt.response);
}

namespace {

// The identity of an item of the older job kinds for their reservation.
struct LegacyIdentity {
  std::string kind, request, digest;
};

base::Result<LegacyIdentity> legacyIdentity(const DurableJob& job, const Payload& payload,
                                            const std::string& item_json, uint32_t ordinal) {
  QUORVEL_ASSIGN_OR_RETURN(auto item, decodeAction(item_json));
  auto stored = base::json::Parse(job.PayloadJSON);
  if (!stored.ok() || !stored->is_object()) return ErrAuthority;
  if (job.Kind == "outbound_text") {
    const base::json::Value* source = stored->Find("source_transport_id");
    OwnedValue reply_to = source != nullptr && source->is_string() ? OwnedValue(source->text)
                                                                     : OwnedValue();
    std::optional<std::string> request = corestore::encodeOwnedValue(
        OwnedValue::Map{{"account_id", payload.AccountID},
                        {"chat_id", payload.ChatID},
                        {"reply_to", std::move(reply_to)},
                        {"text", item.first.Text}});
    if (!request) return ErrAuthority;
    const std::string material = payload.AccountID + std::string(1, '\0') + payload.ChatID +
                                 std::string(1, '\0') + std::to_string(ordinal) +
                                 std::string(1, '\0') + item.first.Text;
    return LegacyIdentity{"channel.send_text", *request, base::Sha256Hex(material)};
  }
  if (job.Kind == "outbound_file") {
    std::optional<std::string> request = corestore::CanonicalStoredJSON(job.PayloadJSON);
    if (!request) return ErrAuthority;
    std::string digest = item.first.ArtifactDigest
                             ? *item.first.ArtifactDigest
                             : base::Sha256Hex(item.first.Path + std::string(1, '\0') + *request);
    return LegacyIdentity{item.first.Sticker ? "channel.send_sticker" : "channel.send_file",
                          *request, digest};
  }
  return ErrUnsupported;
}

// "retry_wait" for a failure that did not reach the provider, "failed" for the call's own
// permanent refusal, "ambiguous" for everything else.
std::pair<std::string, base::Error> classify(const base::Error& err) {
  if (const whatsapp::Failure* f = err.As<whatsapp::Failure>(); f != nullptr && !f->Dispatched) {
    return {"retry_wait", failure(kRetryable, err.message(), true)};
  }
  if (asFailure(err) != nullptr) return {"failed", err};
  return {"ambiguous", failure(kAmbiguous, "ambiguous outbound delivery: " + err.message(), false)};
}

}  // namespace

base::Error Lane::markUnknown(const base::Context& ctx, const DurableJob& job, uint32_t ordinal,
                              const std::optional<corestore::DeliveryEffect>& effect,
                              const std::string& reason) {
  base::CancelScope write = outcomeContext(ctx);
  base::Status marked =
      cfg_.Store->MarkDeliveryAction(write, job.ID, ordinal, effect, "ambiguous", reason, now());
  if (!marked.ok()) return marked.error();
  return failure(kAmbiguous, "ambiguous outbound delivery: " + reason, false);
}

void Lane::project(const base::Context& ctx, const Parsed& parsed, const std::string& id) {
  const Payload& p = parsed.payload;
  const std::string& kind = parsed.action.Kind;
  base::Time t = now();
  if (kind != "edit_text" && kind != "revoke" && kind != "cleanup_prompt") {
    cfg_.Store->MarkOutbound(ctx, p.AccountID, id, t).IgnoreError();
  }
  if (p.Logical) {
    cfg_.Store->LinkMessageTransportID(ctx, p.AccountID, p.ChatID, id, *p.Logical, t).IgnoreError();
  }
  if (parsed.action.ArtifactDigest) {
    (void)cfg_.Store->SetArtifactDeliveryState(ctx, *parsed.action.ArtifactDigest, "delivered");
  }
}

base::Result<Lane::Receipt> Lane::dispatch(const base::Context& ctx, const DurableJob& job,
                                           const Parsed& parsed, uint32_t ordinal,
                                           const std::string& item_json, Transport* transport,
                                           const Call& call, std::string_view fallback) {
  QUORVEL_RETURN_IF_ERROR(authority(ctx, job, parsed.payload, parsed.action));
  QUORVEL_ASSIGN_OR_RETURN(std::string slot_id,
                           corestore::DeliveryEffectSlotForJob(job, item_json, ordinal));
  std::pair<bool, std::optional<corestore::DeliveryEffect>> reservation;
  if (job.Kind == "delivery" || job.Kind == "reaction_cleanup") {
    QUORVEL_ASSIGN_OR_RETURN(reservation,
                             cfg_.Store->ReserveDeliveryAction(ctx, job, ordinal, slot_id, item_json,
                                                               parsed.payload.Class, now()));
  } else {
    QUORVEL_ASSIGN_OR_RETURN(LegacyIdentity legacy,
                             legacyIdentity(job, parsed.payload, item_json, ordinal));
    QUORVEL_ASSIGN_OR_RETURN(reservation, cfg_.Store->ReserveLegacyDeliveryAction(
                                              ctx, job, ordinal, slot_id, legacy.kind,
                                              legacy.request, legacy.digest, now()));
  }
  auto& [reserved, effect] = reservation;
  if (!reserved) {
    // An earlier run holds or completed this item: its saved receipt, never a second call.
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::Delivery> item,
                             cfg_.Store->Delivery(ctx, job.ID, ordinal));
    if (!item || item->State != "delivered" || !item->ProviderID || item->ProviderID->empty()) {
      return ErrAuthority;
    }
    base::CancelScope write = outcomeContext(ctx);
    project(write, parsed, *item->ProviderID);
    return Receipt{*item->ProviderID, std::nullopt};
  }

  base::Result<std::string> response = call();
  if (!response.ok()) {
    auto [state, classified] = classify(response.error());
    base::CancelScope write = outcomeContext(ctx);
    base::Status marked = cfg_.Store->MarkDeliveryAction(write, job.ID, ordinal, effect, state,
                                                         response.error().message(), now());
    if (!marked.ok()) return marked.error();
    return classified;
  }

  std::string id;
  if (auto general = ProviderMessageID(*response); general.ok()) {
    id = *general;
  } else if (auto number = AsTelegram(transport) != nullptr ? telegramReceiptID(*response)
                                                            : base::Result<std::string>(ErrAuthority);
             number.ok()) {
    id = *number;
  } else {
    id = std::string(fallback);
  }
  if (id.empty()) {
    return markUnknown(ctx, job, ordinal, effect,
                       "provider accepted action without a correlatable message id");
  }
  std::optional<corestore::ApprovalPrompt> prompt;
  const Action& a = parsed.action;
  if (a.Kind == "approval_prompt" && a.Binding && a.ApprovalID) {
    corestore::ApprovalPrompt p;
    p.ApprovalID = *a.ApprovalID;
    p.AccountID = parsed.payload.AccountID;
    p.ChatID = parsed.payload.ChatID;
    p.OwnerID = a.Binding->OwnerID;
    p.OriginAccountID = a.Binding->OriginAccountID;
    p.OriginChatID = a.Binding->OriginChatID;
    p.OriginLabel = a.Binding->OriginLabel;
    p.ResultAccountID = a.Binding->ResultAccountID;
    p.ResultChatID = a.Binding->ResultChatID;
    p.TransportMessageID = id;
    p.CreatedAt = now();
    p.CleanupState = "pending";
    prompt = std::move(p);
  }
  base::CancelScope write = outcomeContext(ctx);
  base::Status completed = cfg_.Store->CompleteDeliveryItem(write, job.ID, ordinal, effect, id,
                                                            *response, prompt, now());
  if (!completed.ok()) {
    return markUnknown(ctx, job, ordinal, effect,
                       "provider receipt could not be durably completed: " + completed.message());
  }
  project(write, parsed, id);
  return Receipt{id, *response};
}

}  // namespace quorvel::delivery
