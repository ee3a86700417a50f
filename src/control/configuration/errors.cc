#include "control/configuration/errors.h"

namespace quorvel::configuration {

const base::Sentinel ErrSourceYAML("invalid strict configuration YAML");
const base::Sentinel ErrConfigurationType("configuration does not match current producer types");
const base::Sentinel ErrSourceBundle("invalid configuration source bundle");
const base::Sentinel ErrSourceComposition("configuration source composition refused");
const base::Sentinel ErrConfigurationMigration("configuration migration could not be evaluated");
const base::Sentinel ErrExtensionManifest("extension manifest typed decoding refused");
const base::Sentinel ErrPreparedConfiguration("invalid prepared runtime configuration");
const base::Sentinel ErrRecoveryRequired(
    "code=configuration_recovery_required; configuration recovery is unconfirmed; reactivate "
    "the running revision in Operator settings or restart Quorvel");
const base::Sentinel ErrRecoveryChanged("running configuration changed during recovery");
const base::Sentinel ErrFilesRecovery("configuration file recovery remains unconfirmed");

}  // namespace quorvel::configuration
