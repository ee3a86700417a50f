// The configuration package's error values. Callers test them by identity; wrapping keeps
// them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Where a configuration refusal was found, read with `As<ConfigurationKey>()`: the source
// file (empty for a key of a composed document), the key path in it (map keys, and "[n]"
// for the item at position n of a list) and what is wrong there, said as a predicate of
// the key ("is missing", "names no channel account"). It names keys, never a value.
struct ConfigurationKey {
  std::string file;
  std::vector<std::string> path;
  std::string problem;
  std::string refusal;  // the text of the refusal itself, as its sentinel says it
};

// A refusal of `sentinel` at the key `path` of the checked value. The message is
// "key <path> <problem>: " followed by the sentinel's text; `Is(sentinel)` holds.
base::Error KeyRefusal(const base::Sentinel& sentinel, std::vector<std::string> path,
                       std::string problem);
// As above for a refusal `cause` already made elsewhere: the result reads the same way and
// still `Is` and `As` everything `cause` was.
base::Error KeyRefusal(const base::Error& cause, std::vector<std::string> path,
                       std::string problem);
// `err` as found in the source file `file`. A refusal at a key not yet placed in a file
// gets the file, and `path` in place of its own key path when given (the same key as the
// file spells it); it then reads "<file>: key <path> <problem>: <sentinel text>". Any
// other error is wrapped with the file name. The result still `Is` and `As` everything
// `err` was.
base::Error InSourceFile(const base::Error& err, std::string_view file,
                         const std::vector<std::string>* path = nullptr);
// The key path as a message shows it: "agents.home.routes.main", "model_chain[0].model";
// a key that is not short printable text shows as "<key>".
std::string KeyPathText(const std::vector<std::string>& path);

}  // namespace quorvel::configuration
