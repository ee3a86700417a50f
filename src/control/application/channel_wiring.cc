#include "control/application/channel_wiring.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "channel/telegram/origin.h"
#include "channel/whatsapp/client.h"
#include "control/application/errors.h"
#include "control/application/internal/json_member.h"

namespace quorvel::application {

using base::Error;
using base::Result;

namespace {

using internal::Member;

struct AccountFacts {
  bool enabled = false;
  std::string channel;
  std::string token_env;
};

// The account's facts from the running configuration; ErrProfile when there is no snapshot,
// its accounts do not decode, or the account is not there.
Result<AccountFacts> accountFacts(const configuration::Runtime& runtime, std::string_view id) {
  std::optional<configuration::Running> snapshot = runtime.Snapshot();
  if (!snapshot) return Error(ErrProfile);
  nlohmann::json doc = nlohmann::json::parse(snapshot->JSON(), nullptr, false);
  const nlohmann::json* accounts = doc.is_discarded() ? nullptr : Member(doc, "accounts");
  if (accounts == nullptr || !accounts->is_object()) return Error(ErrProfile);
  auto found = accounts->find(std::string(id));
  if (found == accounts->end() || !found->is_object()) return Error(ErrProfile);
  AccountFacts facts;
  const nlohmann::json* enabled = Member(*found, "enabled");
  const nlohmann::json* channel = Member(*found, "channel");
  const nlohmann::json* token = Member(*found, "telegram_token_env");
  facts.enabled = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
  if (channel != nullptr && channel->is_string()) facts.channel = channel->get<std::string>();
  if (token != nullptr && token->is_string()) facts.token_env = token->get<std::string>();
  return facts;
}

bool plainAccountID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

TelegramClientFactory newTelegramClient(const StartupServices& services) {
  return [services](const base::Context& ctx, std::string_view account) -> Result<telegram::Client> {
    if (!services.CheckControl || !services.Store || !services.Runtime) return Error(ErrProfile);
    QUORVEL_RETURN_IF_ERROR(services.CheckControl(ctx));
    QUORVEL_ASSIGN_OR_RETURN(auto active, services.Store->ActiveConfiguration(ctx));
    std::optional<configuration::Running> running = services.Runtime->Snapshot();
    QUORVEL_RETURN_IF_ERROR(configuration::RequireSaved(running ? &*running : nullptr,
                                                        active ? &*active : nullptr));
    QUORVEL_ASSIGN_OR_RETURN(AccountFacts facts, accountFacts(*services.Runtime, account));
    if (!facts.enabled || facts.channel != "telegram" || facts.token_env.empty()) {
      return Error(ErrProfile);
    }
    auto token = services.ProviderEnvironment.find(facts.token_env);
    if (token == services.ProviderEnvironment.end() || token->second.empty()) {
      return Error(ErrProfile);
    }
    std::string origin;
    if (services.TelegramOrigin) {
      origin = *services.TelegramOrigin;
    } else {
      QUORVEL_ASSIGN_OR_RETURN(origin, telegram::APIOrigin());
    }
    QUORVEL_ASSIGN_OR_RETURN(telegram::Client client,
                             telegram::NewClientWithHTTP(token->second, origin));
    client.Check = services.CheckControl;
    return client;
  };
}

AccountDownload newAccountDownload(const StartupServices& services, std::string home) {
  TelegramClientFactory telegram_client = newTelegramClient(services);
  return [services, home = std::move(home), telegram_client](
             const base::Context& ctx, std::string_view account, std::string_view chat,
             std::string_view message,
             std::optional<std::string_view> locator) -> Result<std::string> {
    if (!services.CheckControl || !services.Runtime) return Error(ErrProfile);
    QUORVEL_RETURN_IF_ERROR(services.CheckControl(ctx));
    QUORVEL_ASSIGN_OR_RETURN(AccountFacts facts, accountFacts(*services.Runtime, account));
    if (!facts.enabled) return Error(ErrProfile);
    if (facts.channel == "telegram") {
      if (!locator || locator->empty()) return Error(ErrProfile);
      QUORVEL_ASSIGN_OR_RETURN(telegram::Client client, telegram_client(ctx, account));
      return client.DownloadFile(ctx, *locator);
    }
    if (facts.channel == "whatsapp") {
      if (!plainAccountID(account)) return Error(ErrProfile);
      whatsapp::Client client;
      client.Socket = home + "/state/channels/whatsapp/" + std::string(account) + "/transport.sock";
      client.CheckControl = services.CheckControl;
      return client.DownloadMedia(ctx, home, chat, message, locator);
    }
    return Error(ErrProfile);
  };
}

}  // namespace quorvel::application
