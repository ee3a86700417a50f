#include "control/configuration/errors.h"

#include "base/json_reader.h"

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

namespace {

bool Shown(std::string_view key) {
  if (key.empty() || key.size() > 64 || !base::json::ValidUTF8(key)) return false;
  for (char c : key) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '.' || c == '[' || c == ']') return false;
  }
  return true;
}

bool IsIndex(std::string_view segment) {
  return segment.size() >= 3 && segment.front() == '[' && segment.back() == ']' &&
         segment.find_first_not_of("0123456789", 1) == segment.size() - 1;
}

// The refusal's own text: its root sentinel's, else its message.
std::string RefusalText(const base::Error& cause) {
  const base::Sentinel* s = cause.sentinel();
  return s != nullptr ? std::string(s->text()) : cause.message();
}

std::string Describe(const ConfigurationKey& k) {
  std::string out;
  if (!k.file.empty()) out = k.file + ": ";
  out += k.path.empty() ? "top level" : "key " + KeyPathText(k.path);
  if (!k.problem.empty()) out += " " + k.problem;
  return out + ": " + k.refusal;
}

}  // namespace

std::string KeyPathText(const std::vector<std::string>& path) {
  std::string out;
  for (const std::string& segment : path) {
    if (IsIndex(segment)) {
      out += segment;
      continue;
    }
    if (!out.empty()) out += ".";
    out += Shown(segment) ? segment : "<key>";
  }
  return out;
}

base::Error KeyRefusal(const base::Sentinel& sentinel, std::vector<std::string> path,
                       std::string problem) {
  ConfigurationKey key{"", std::move(path), std::move(problem), sentinel.text()};
  std::string message = Describe(key);
  return base::Error::WithDetail(sentinel, std::move(key), std::move(message));
}

base::Error KeyRefusal(const base::Error& cause, std::vector<std::string> path,
                       std::string problem) {
  ConfigurationKey key{"", std::move(path), std::move(problem), RefusalText(cause)};
  std::string message = Describe(key);
  return base::Error::OpaqueTyped(std::move(key), std::move(message), {cause});
}

base::Error InSourceFile(const base::Error& err, std::string_view file,
                         const std::vector<std::string>* path) {
  const ConfigurationKey* found = err.As<ConfigurationKey>();
  if (found == nullptr) return err.Wrap(file);
  if (!found->file.empty()) return err;
  ConfigurationKey key{std::string(file), path != nullptr ? *path : found->path, found->problem,
                       found->refusal};
  std::string message = Describe(key);
  return base::Error::OpaqueTyped(std::move(key), std::move(message), {err});
}

}  // namespace quorvel::configuration
