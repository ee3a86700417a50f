// The configuration package's error values. Callers test them by identity; wrapping keeps
// them.
#pragma once

#include "base/error.h"

namespace quorvel::configuration {

// A YAML source text refused by the strict reader; the message names the label, the
// position where known, and the reason.
extern const base::Sentinel ErrSourceYAML;  // "invalid strict configuration YAML"
// A configuration value that does not fit the built-in types, or a registry that does not
// decode.
extern const base::Sentinel ErrConfigurationType;  // "configuration does not match current producer types"
extern const base::Sentinel ErrSourceBundle;       // "invalid configuration source bundle"
extern const base::Sentinel ErrSourceComposition;  // "configuration source composition refused"
extern const base::Sentinel ErrConfigurationMigration;  // "configuration migration could not be evaluated"
extern const base::Sentinel ErrExtensionManifest;  // "extension manifest typed decoding refused"
extern const base::Sentinel ErrPreparedConfiguration;  // "invalid prepared runtime configuration"
// The running configuration is in recovery; every admission is refused until confirmed.
extern const base::Sentinel ErrRecoveryRequired;  // "code=configuration_recovery_required; ..."
extern const base::Sentinel ErrRecoveryChanged;   // "running configuration changed during recovery"
extern const base::Sentinel ErrFilesRecovery;     // "configuration file recovery remains unconfirmed"
// The configuration directory or its source files are not the ones an operation started
// from; nothing was written over them.
extern const base::Sentinel ErrSourceChanged;  // "configuration source changed; no operator edits were overwritten"
extern const base::Sentinel ErrConfigurationCompiler;  // "configuration compilation refused"
extern const base::Sentinel ErrConfigurationPolicy;  // "configuration does not satisfy current product policy"
extern const base::Sentinel ErrRuntimeDerivation;  // "configuration runtime derivation refused"
extern const base::Sentinel ErrReasoningPolicy;  // "reasoning policy does not satisfy current configuration authority"
// The Core store's active revision is not the one a change expected. The store adapter
// returns this sentinel for its own conflict.
extern const base::Sentinel ErrConfigurationConflict;  // "active configuration changed before commit"
// File system errors that callers test for: a missing entry and a closed store.
extern const base::Sentinel ErrNotExist;  // "file does not exist"
extern const base::Sentinel ErrClosed;    // "file already closed"

}  // namespace quorvel::configuration
