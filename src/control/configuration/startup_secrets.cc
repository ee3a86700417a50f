#include "control/configuration/startup_secrets.h"

#include <ostream>

#include "base/json_reader.h"

namespace quorvel::configuration {

using base::Error;
using base::Result;
using base::Status;

const base::Sentinel ErrSecretSerialization("startup credentials cannot be serialized");
const base::Sentinel ErrSecretEntry("secret_entry_invalid");
const base::Sentinel ErrSecretName("secret_name_invalid");

namespace {

constexpr const char kSecretMarker[] = "[redacted startup secret]";

bool SpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && SpaceByte(s.front())) s.remove_prefix(1);
  while (!s.empty() && SpaceByte(s.back())) s.remove_suffix(1);
  return s;
}

bool ValidSecretName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

const base::Secret* SecretSnapshot::Lookup(std::string_view name) const {
  auto env = environment_.find(name);
  if (env != environment_.end() && !env->second.empty()) return &env->second;
  auto file = file_.find(name);
  // An empty value in the file stands for a missing one.
  if (file != file_.end() && !file->second.empty()) return &file->second;
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const SecretSnapshot& snapshot) {
  // Exactly the marker, whatever width or fill the stream carries.
  const std::string marker = snapshot.String();
  os.width(0);
  return os.write(marker.data(), static_cast<std::streamsize>(marker.size()));
}

Result<std::shared_ptr<const SecretSnapshot>> CaptureStartupSecrets(
    const base::Context& ctx, std::string_view text, const SecretEnvironment& environment) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!base::json::ValidUTF8(text)) return Error(ErrSecretEntry).Wrap("secrets.env is not UTF-8");
  auto snapshot = std::make_shared<SecretSnapshot>();
  size_t i = 0;
  // A refusal names the line, never its text: the line may hold a secret.
  size_t number = 0;
  auto at_line = [&](const base::Sentinel& refusal, const char* problem) {
    return Error(refusal).Wrap("secrets.env line " + std::to_string(number) + " " + problem);
  };
  while (i <= text.size()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    ++number;
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = Trim(text.substr(i, j - i));
    i = j + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return at_line(ErrSecretEntry, "is not NAME=value");
    std::string_view name = line.substr(0, eq);
    if (!ValidSecretName(name)) return at_line(ErrSecretName, "names no valid variable");
    snapshot->file_.insert_or_assign(std::string(name),
                                     base::Secret(std::string(line.substr(eq + 1)), kSecretMarker));
  }
  for (const auto& [name, value] : environment) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (!base::json::ValidUTF8(value)) continue;
    snapshot->environment_.insert_or_assign(name, base::Secret(value, kSecretMarker));
  }
  return std::shared_ptr<const SecretSnapshot>(std::move(snapshot));
}

}  // namespace quorvel::configuration
