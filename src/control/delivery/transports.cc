// The two provider adapters behind `Transport`: the Telegram Bot API client, whose results
// and failures are mapped onto the lane's forms, and the WhatsApp transport client.
#include "control/delivery/internal/lane.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::delivery {

namespace {

// Telegram's result in canonical form, or its failure as a transport failure with the
// client's dispatched flag; an error that is not the client's failure arose before anything
// was sent.
base::Result<std::string> telegramResult(base::Result<std::string> result) {
  if (!result.ok()) {
    const telegram::Failure* f = result.error().As<telegram::Failure>();
    return whatsapp::NewFailure(f != nullptr && f->Dispatched, std::move(result).error());
  }
  std::optional<std::string> canonical = corestore::CanonicalStoredJSON(*result);
  // Telegram accepted the call, but its answer cannot serve as a receipt.
  if (!canonical) return whatsapp::NewFailure(true, ErrAuthority);
  return *canonical;
}

}  // namespace

class TelegramTransport final : public Transport,
                                public Reactor,
                                public PromptCleaner,
                                public TypingSetter,
                                public GroupAdminChecker {
 public:
  explicit TelegramTransport(telegram::Client client) : client_(std::move(client)) {}

  base::Result<std::string> CreatePoll(const base::Context& ctx,
                                       const whatsapp::CreatePollRequest& r) override {
    return telegramResult(client_.CreatePoll(ctx, r.ChatID, r.Question, r.Selectable, r.Options));
  }
  base::Result<std::string> EditText(const base::Context& ctx,
                                     const whatsapp::EditTextRequest& r) override {
    return telegramResult(client_.EditText(ctx, r.ChatID, r.MessageID, r.Text, false));
  }
  base::Result<std::string> Revoke(const base::Context& ctx,
                                   const whatsapp::RevokeRequest& r) override {
    return telegramResult(client_.DeleteMessage(ctx, r.ChatID, r.MessageID));
  }
  base::Result<std::string> SendFile(const base::Context& ctx,
                                     const whatsapp::SendFileRequest& r) override {
    std::optional<std::string_view> mime;
    if (r.MIMEType) mime = *r.MIMEType;
    std::optional<std::string_view> caption;
    if (r.Caption) caption = *r.Caption;
    return telegramResult(client_.SendFile(ctx, r.ChatID, r.Path, mime, caption,
                                           telegram::UploadFlags{r.Voice, r.Document, r.Sticker}));
  }
  base::Result<std::string> SendText(const base::Context& ctx,
                                     const whatsapp::SendTextRequest& r) override {
    std::optional<std::string_view> reply;
    if (r.ReplyTo) reply = *r.ReplyTo;
    return telegramResult(client_.SendReply(ctx, r.ChatID, r.Text, reply));
  }
  base::Result<std::string> React(const base::Context& ctx,
                                  const whatsapp::ReactRequest& r) override {
    return telegramResult(client_.React(ctx, r.ChatID, r.MessageID, r.Reaction));
  }
  // Deletes the prompt; when Telegram refuses, closes it by editing it to `text` without
  // its buttons.
  base::Result<std::string> CleanupPrompt(const base::Context& ctx, std::string_view chat,
                                          std::string_view message, std::string_view text,
                                          std::string_view) override {
    if (client_.DeleteMessage(ctx, chat, message).ok()) {
      return std::string(R"({"cleanup":"Deleted"})");
    }
    QUORVEL_RETURN_IF_ERROR(telegramResult(client_.EditText(ctx, chat, message, text, true)).status());
    return std::string(R"({"cleanup":"Terminalized"})");
  }
  base::Status SetTyping(const base::Context& ctx, std::string_view chat, bool active) override {
    return client_.SetTyping(ctx, chat, active);
  }
  base::Result<bool> IsGroupAdmin(const base::Context& ctx, std::string_view chat,
                                  std::string_view sender) override {
    return client_.IsGroupAdmin(ctx, chat, sender);
  }
  base::Result<std::string> Approval(const base::Context& ctx, std::string_view chat,
                                     std::string_view text, std::string_view approve,
                                     std::string_view deny, std::string_view approval_id) {
    return telegramResult(client_.SendApproval(ctx, chat, text, approve, deny, approval_id));
  }

 private:
  telegram::Client client_;
};

namespace {

class WhatsAppTransport final : public Transport,
                                public Reactor,
                                public PollVoter,
                                public StickerPackSender,
                                public PollReader,
                                public TypingSetter,
                                public GroupAdminChecker {
 public:
  explicit WhatsAppTransport(whatsapp::Client client) : client_(std::move(client)) {}

  base::Result<std::string> CreatePoll(const base::Context& ctx,
                                       const whatsapp::CreatePollRequest& r) override {
    return client_.CreatePoll(ctx, r);
  }
  base::Result<std::string> EditText(const base::Context& ctx,
                                     const whatsapp::EditTextRequest& r) override {
    return client_.EditText(ctx, r);
  }
  base::Result<std::string> Revoke(const base::Context& ctx,
                                   const whatsapp::RevokeRequest& r) override {
    return client_.Revoke(ctx, r);
  }
  base::Result<std::string> SendFile(const base::Context& ctx,
                                     const whatsapp::SendFileRequest& r) override {
    return client_.SendFile(ctx, r);
  }
  base::Result<std::string> SendText(const base::Context& ctx,
                                     const whatsapp::SendTextRequest& r) override {
    return client_.SendText(ctx, r);
  }
  base::Result<std::string> React(const base::Context& ctx,
                                  const whatsapp::ReactRequest& r) override {
    return client_.React(ctx, r);
  }
  base::Result<std::string> VotePoll(const base::Context& ctx,
                                     const whatsapp::VotePollRequest& r) override {
    return client_.VotePoll(ctx, r);
  }
  base::Result<std::string> SendStickerPack(const base::Context& ctx,
                                            const whatsapp::SendStickerPackRequest& r) override {
    return client_.SendStickerPack(ctx, r);
  }
  base::Result<std::string> ReadPoll(const base::Context& ctx,
                                     const whatsapp::ReadPollRequest& r) override {
    return client_.ReadPoll(ctx, r);
  }
  base::Status SetTyping(const base::Context& ctx, std::string_view chat, bool active) override {
    return client_.SetTyping(ctx, chat, active);
  }
  base::Result<bool> IsGroupAdmin(const base::Context& ctx, std::string_view chat,
                                  std::string_view sender) override {
    return client_.IsGroupAdmin(ctx, chat, sender);
  }

 private:
  whatsapp::Client client_;
};

}  // namespace

std::unique_ptr<Transport> NewTelegramTransport(telegram::Client client) {
  return std::make_unique<TelegramTransport>(std::move(client));
}

std::unique_ptr<Transport> NewWhatsAppTransport(whatsapp::Client client) {
  return std::make_unique<WhatsAppTransport>(std::move(client));
}

TelegramTransport* AsTelegram(Transport* transport) {
  return dynamic_cast<TelegramTransport*>(transport);
}

base::Result<std::string> SendApproval(TelegramTransport* t, const base::Context& ctx,
                                       std::string_view chat, std::string_view text,
                                       std::string_view approve, std::string_view deny,
                                       std::string_view approval_id) {
  return t->Approval(ctx, chat, text, approve, deny, approval_id);
}

}  // namespace quorvel::delivery
