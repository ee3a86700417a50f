#include "control/configuration/internal/embedded.h"

#include <string>

#define QUORVEL_BLOB(name)                                      \
  extern "C" const char quorvel_configuration_##name##_start[]; \
  extern "C" const char quorvel_configuration_##name##_end[];
QUORVEL_BLOB(types)
QUORVEL_BLOB(composition)
QUORVEL_BLOB(migration)
QUORVEL_BLOB(ext_decoder)
QUORVEL_BLOB(ext_emitter)
QUORVEL_BLOB(ext_types)
QUORVEL_BLOB(ext_yaml)
QUORVEL_BLOB(ext_yaml_typed)
QUORVEL_BLOB(explain)
QUORVEL_BLOB(export)
QUORVEL_BLOB(hydration)
QUORVEL_BLOB(policy)
QUORVEL_BLOB(startup_secrets)
QUORVEL_BLOB(browser_profile)
QUORVEL_BLOB(managed_tool)
QUORVEL_BLOB(browser_registry_unit)
QUORVEL_BLOB(browser_runtime_unit)
QUORVEL_BLOB(browser_write_unit)
QUORVEL_BLOB(house_unit)
QUORVEL_BLOB(agent_documents_unit)
QUORVEL_BLOB(document_presence_unit)
QUORVEL_BLOB(log_tails_unit)
#undef QUORVEL_BLOB

namespace quorvel::configuration::internal {

#define QUORVEL_VIEW(name)                            \
  std::string_view(quorvel_configuration_##name##_start, \
                   quorvel_configuration_##name##_end - quorvel_configuration_##name##_start)

std::string_view ConfigurationTypeRegistry() { return QUORVEL_VIEW(types); }
std::string_view CompositionRegistry() { return QUORVEL_VIEW(composition); }
std::string_view MigrationContractDocument() { return QUORVEL_VIEW(migration); }

std::string_view ExtensionSkillsImplementation() {
  static const std::string* text = new std::string(
      std::string(QUORVEL_VIEW(ext_decoder)) + std::string(QUORVEL_VIEW(ext_emitter)) +
      std::string(QUORVEL_VIEW(ext_types)) + std::string(QUORVEL_VIEW(ext_yaml)) +
      std::string(QUORVEL_VIEW(ext_yaml_typed)));
  return *text;
}

std::string_view ExplanationImplementation() { return QUORVEL_VIEW(explain); }
std::string_view ExportImplementation() { return QUORVEL_VIEW(export); }
std::string_view RuntimeHydrationRegistry() { return QUORVEL_VIEW(hydration); }
std::string_view PolicyContractDocument() { return QUORVEL_VIEW(policy); }
std::string_view StartupSecretRegistry() { return QUORVEL_VIEW(startup_secrets); }
std::string_view BrowserProfileContract() { return QUORVEL_VIEW(browser_profile); }
std::string_view ManagedToolContract() { return QUORVEL_VIEW(managed_tool); }
std::string_view BrowserRegistryUnit() { return QUORVEL_VIEW(browser_registry_unit); }
std::string_view BrowserRuntimeUnit() { return QUORVEL_VIEW(browser_runtime_unit); }
std::string_view BrowserWriteUnit() { return QUORVEL_VIEW(browser_write_unit); }
std::string_view HouseDocumentUnit() { return QUORVEL_VIEW(house_unit); }
std::string_view AgentDocumentsUnit() { return QUORVEL_VIEW(agent_documents_unit); }
std::string_view DocumentPresenceUnit() { return QUORVEL_VIEW(document_presence_unit); }
std::string_view LogTailsUnit() { return QUORVEL_VIEW(log_tails_unit); }

}  // namespace quorvel::configuration::internal
