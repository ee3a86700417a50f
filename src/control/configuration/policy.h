// The product policy that a correctly typed configuration must still satisfy: the built-in
// policy contract (public event catalogue, limits, time zones, embedding model, turn rule
// limits), the rule sets the compiler runs on the hydrated configuration, the home path
// rules, and the readers of human-written durations and sizes.
//
// Every rule failure is `ErrConfigurationPolicy` (the path rules have their own machine
// codes); a cancelled context gives its own error. All functions are pure apart from the
// one-time contract load and the file system reads of the path rules; thread-safe.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/configuration/value.h"

namespace quorvel::configuration {

// ---- public ----

// `ValidatePublicEvent`: the event exists at `version` and the payload's filterable fields
// have their kinds.
base::Status ValidatePublicEvent(std::string_view name, uint16_t version,
                                 std::string_view payload_json);
// `ValidateConfigurationMCPPolicy`: the MCP rules on a configuration JSON.
base::Status ValidateConfigurationMCPPolicy(const base::Context& ctx, std::string_view json);
// Human-written durations ("90s", "2h") and sizes ("1536KiB"); `ErrConfigurationType` for a
// malformed text.
base::Result<uint64_t> DurationSeconds(std::string_view text);
base::Result<uint64_t> SizeBytes(std::string_view text);

// Home path rules: machine codes of unsafe durable paths.
extern const base::Sentinel ErrAdmissionPathInvalid;            // "admission_path_invalid"
extern const base::Sentinel ErrAdmissionExternalPath;           // "admission_external_durable_path"
extern const base::Sentinel ErrAdmissionSymlinkPath;            // "admission_symlink_path"
extern const base::Sentinel ErrAdmissionHardlinkedPath;         // "admission_hardlinked_durable_path"
extern const base::Sentinel ErrAdmissionUnsafePath;             // "admission_unsafe_path"
extern const base::Sentinel ErrAdmissionPathUnavailable;        // "admission_path_unavailable"
extern const base::Sentinel ErrAdmissionInvalidAccount;         // "admission_invalid_account"
extern const base::Sentinel ErrAdmissionInvalidAgent;           // "admission_invalid_agent"
extern const base::Sentinel ErrAdmissionInvalidBrowserProfile;  // "admission_invalid_browser_profile"

// `AdmissionAbsolutePath`: the lexically cleaned absolute form of `path`.
base::Result<std::string> AdmissionAbsolutePath(std::string_view path,
                                                std::string_view working_directory);
// `ValidateAdmissionPath`: `path` lies in `home`, has no symbolic link on its way, and every
// node inside the home is owned by this user, not group- or world-writable, and of a
// permitted kind. Missing components are acceptable.
base::Status ValidateAdmissionPath(const base::Context& ctx, std::string_view home,
                                   std::string_view path, std::string_view working_directory);
base::Status admissionOwnedNode(const struct stat* st, uid_t uid);
bool admissionWithin(std::string_view home, std::string_view path);

// ---- the rule sets and shared functions, used by the compiler ----

base::Status loadConfigurationPolicyContract();
base::Status validateConfigurationResourceValue(const base::Context& ctx, const Value& config);
base::Status validateConfigurationIdentityValue(const base::Context& ctx, const Value& config);
base::Status validateConfigurationCapabilityValue(const base::Context& ctx, const Value& config);
base::Status validateConfigurationInteractionValue(const base::Context& ctx,
                                                   const Value& config);
base::Status validateConfigurationMCPValue(const base::Context& ctx, const Value& config);
base::Status validateConfigurationExtensionValue(const base::Context& ctx, const Value& config);
base::Status validateConfigurationRouteGraphValue(const base::Context& ctx,
                                                  const Value& config);
base::Status validateHomeConfigurationPathsValue(const base::Context& ctx, const Value& config,
                                                 std::string_view home,
                                                 std::string_view working_directory);
base::Status validateDerivedConfigurationPathsValue(const base::Context& ctx,
                                                    const Value& config, std::string_view home,
                                                    std::string_view working_directory);

uint64_t policyNumber(const Value& v);
bool policyDomain(std::string_view domain);
bool policyWhatsApp(std::string_view text);
bool policyEnvironment(std::string_view text);
bool policyUUID(std::string_view text);
bool policyRelativePath(std::string_view path);
bool policyMCPURL(std::string_view url);
bool policyEventField(std::string_view kind, const Value& value);
uint64_t policyJSONStringBytes(std::string_view text);
bool policyMinute(std::string_view text, int* minute);

}  // namespace quorvel::configuration
