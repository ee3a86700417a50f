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
const base::Sentinel ErrSourceChanged(
    "configuration source changed; no operator edits were overwritten");
const base::Sentinel ErrConfigurationCompiler("configuration compilation refused");
const base::Sentinel ErrConfigurationPolicy(
    "configuration does not satisfy current product policy");
const base::Sentinel ErrRuntimeDerivation("configuration runtime derivation refused");
const base::Sentinel ErrReasoningPolicy(
    "reasoning policy does not satisfy current configuration authority");
const base::Sentinel ErrConfigurationConflict("active configuration changed before commit");
const base::Sentinel ErrNotExist("file does not exist");
const base::Sentinel ErrClosed("file already closed");

}  // namespace quorvel::configuration
