// Data the build embeds in the program: the three built-in registries and the texts of the
// implementations whose digests bind tool descriptors.
#pragma once

#include <string_view>

namespace quorvel::configuration::internal {

std::string_view ConfigurationTypeRegistry();
std::string_view CompositionRegistry();
std::string_view MigrationContractDocument();
// The decoder, emitter, type contract, strict YAML reader and typed scalar units of the
// extension skill manifest, concatenated in that order.
std::string_view ExtensionSkillsImplementation();
std::string_view ExplanationImplementation();
std::string_view ExportImplementation();
std::string_view RuntimeHydrationRegistry();
std::string_view PolicyContractDocument();
std::string_view StartupSecretRegistry();
std::string_view BrowserProfileContract();
std::string_view ManagedToolContract();
// Implementation units whose digests bind tool descriptors.
std::string_view BrowserRegistryUnit();
std::string_view BrowserRuntimeUnit();
std::string_view BrowserWriteUnit();
std::string_view HouseDocumentUnit();
std::string_view AgentDocumentsUnit();
std::string_view DocumentPresenceUnit();
std::string_view LogTailsUnit();

}  // namespace quorvel::configuration::internal
