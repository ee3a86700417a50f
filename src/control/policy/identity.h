// How chat identities on WhatsApp are compared. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::policy {

// `NormalizeWhatsAppCaller`: the caller number of a WhatsApp identity as "+" and 7 to 15
// ASCII digits, or nullopt (LID identities, other forms). The user server suffix, or else
// the legacy one, is stripped, and one leading "+" is dropped, after trimming white space.
std::optional<std::string> NormalizeWhatsAppCaller(std::string_view value);

// `BindingChatMatches`: a configured chat binding and a chat id delivered by the channel
// denote the same chat: equal texts, or both normalise to the same caller number.
bool BindingChatMatches(std::string_view binding, std::string_view provider_chat);

// `SameWhatsAppIdentity`: two WhatsApp identities denote the same person: equal after
// trimming and ASCII lower-casing, or with equal non-empty user parts (before the server and
// the device, without leading "+").
bool SameWhatsAppIdentity(std::string_view a, std::string_view b);

// ASCII lower-casing (only A to Z change).
std::string asciiLower(std::string_view text);

}  // namespace quorvel::policy
