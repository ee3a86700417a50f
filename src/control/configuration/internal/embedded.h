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

}  // namespace quorvel::configuration::internal
