// Saved browser profiles under the home's "browser/profiles": a persistent user-data
// directory with a manifest naming the agents that may use it, the domains it may visit, the
// largest download and whether the window shows. Manifests are read strictly and replaced
// whole; a conversation resolves the owner's default profile or its own isolated one; the
// social-video profile's signed-in cookie database is located for the media downloader.
//
// A profile carries configuration only, never a live grant. Functions are thread-safe; the
// contract is loaded once per process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::configuration {

struct BrowserProfile {
  std::vector<std::string> Agents;
  std::vector<std::string> AllowedDomains;
  uint64_t MaxDownloadBytes = 67108864;
  bool Headed = false;
};

// The refusal detail of a profile operation, read with `As<BrowserProfileRefusal>()`; the
// error reads as `message` and unwraps to `cause`.
struct BrowserProfileRefusal {
  std::string kind;  // "name", "domain", "manifest", "io", "root_symlink", ...
  std::string message;
};

// The video site whose signed-in cookies the social-video profile holds.
inline constexpr std::string_view kSocialVideoDomain = "youtube.com";
inline constexpr std::string_view kSocialVideoHost = "www.youtube.com";

// Loads and validates the profile `name` of `home`: its root path and manifest.
base::Result<BrowserProfile> LoadBrowserProfile(const base::Context& ctx, std::string_view home,
                                                std::string_view name, std::string* root);
struct ResolvedBrowserProfile {
  std::string name;
  std::string root;
  BrowserProfile profile;
};
// The profile a conversation's saved-profile browser may use: the requested one for the
// owner's "main" agent on "default", otherwise an isolated profile per template, agent and
// principal (created on first use).
base::Result<ResolvedBrowserProfile> ResolveBrowserProfile(const base::Context& ctx,
                                                           std::string_view home,
                                                           std::string_view requested,
                                                           std::string_view agent,
                                                           std::string_view principal,
                                                           std::string_view role);
// Validates `profile` and atomically replaces the manifest of an existing profile directory.
base::Status WriteBrowserProfile(const base::Context& ctx, std::string_view home,
                                 std::string_view name, const BrowserProfile& profile);
// The domain rule: trimmed, trailing dots removed, ASCII lower-cased, labels of 1 to 63
// letters, digits and inner hyphens, at most 253 bytes.
base::Result<std::string> NormalizeBrowserDomain(std::string_view domain);
// The profile root and the canonical data directory holding the signed-in cookie database.
base::Result<std::string> SocialYoutubeProfileData(const base::Context& ctx,
                                                   std::string_view home, std::string_view name,
                                                   std::string_view agent, std::string* root);
base::Status ValidateSocialYoutubeCookieProfile(const base::Context& ctx, std::string_view home,
                                                std::string_view name, std::string_view agent);
// Every agent's social-video profile of the configuration `json` must be usable.
base::Status ValidateConfigurationBrowserProfiles(const base::Context& ctx,
                                                  std::string_view json, std::string_view home);
// SHA-256 over this implementation's units and contract.
std::string BrowserImplementationDigest();

// `browserProfileName`: 1 to 64 ASCII letters, digits, "_" or "-".
bool browserProfileName(std::string_view name);
// The manifest decoder; exposed for the writer and tests.
base::Result<BrowserProfile> decodeBrowserProfile(const base::Context& ctx,
                                                  std::string_view text);
// The error of a refusal.
base::Error browserProfileError(std::string kind, std::string message);
base::Error browserProfileIO(const base::Error& cause, std::string message = "");

}  // namespace quorvel::configuration
