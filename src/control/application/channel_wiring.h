// How the control service reaches its messaging accounts: a Telegram Bot API client for one
// configured account, and the bytes of an inbound media item from the account's channel.
//
// Both functions read the configuration when they are called, so a configuration change
// takes effect at the next call, and both first run the control check, so that nothing
// reaches an outside party once this process has lost its authority. They hold only copies
// of the start-up services and may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "channel/telegram/client.h"
#include "control/application/product_assembly.h"
#include "control/delivery/delivery.h"

namespace quorvel::application {

// The delivery runtime's Telegram client lookup is one of its users.
using TelegramClientFactory = delivery::TelegramFactory;
using AccountDownload = std::function<base::Result<std::string>(
    const base::Context&, std::string_view account, std::string_view chat,
    std::string_view message, std::optional<std::string_view> locator)>;

// `newTelegramClient`: a new client on every call, for an enabled Telegram account of the
// saved running configuration, with the token its `telegram_token_env` names in the provider
// environment and the control check as the client's `Check`. The control check's error; the
// store's; the running configuration's refusal (recovery required, not the saved revision);
// ErrProfile for an unknown, disabled or non-Telegram account or a missing or empty token;
// the client's refusal of the token or origin.
TelegramClientFactory newTelegramClient(const StartupServices& services);

// `newAccountDownload`: the media bytes of a message of an enabled account. Telegram reads
// the file named by the locator through a client of `newTelegramClient`; WhatsApp asks the
// account's transport under `home`. ErrProfile for an unknown or disabled account, another
// channel, a Telegram item without a locator, or a WhatsApp account id that is not ASCII
// letters, digits, "-" and "_" (then no socket is opened).
AccountDownload newAccountDownload(const StartupServices& services, std::string home);

}  // namespace quorvel::application
