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

}  // namespace quorvel::configuration::internal
