// Home and hydration path rules: every durable path a configuration names must lie in the
// home, be reached without symbolic links, and consist of nodes the service owns and that
// nobody else may write. The rules only read the file system.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "control/configuration/compose.h"
#include "control/configuration/internal/value_access.h"
#include "control/configuration/policy.h"

namespace quorvel::configuration {

const base::Sentinel ErrAdmissionPathInvalid("admission_path_invalid");
const base::Sentinel ErrAdmissionExternalPath("admission_external_durable_path");
const base::Sentinel ErrAdmissionSymlinkPath("admission_symlink_path");
const base::Sentinel ErrAdmissionHardlinkedPath("admission_hardlinked_durable_path");
const base::Sentinel ErrAdmissionUnsafePath("admission_unsafe_path");
const base::Sentinel ErrAdmissionPathUnavailable("admission_path_unavailable");
const base::Sentinel ErrAdmissionInvalidAccount("admission_invalid_account");
const base::Sentinel ErrAdmissionInvalidAgent("admission_invalid_agent");
const base::Sentinel ErrAdmissionInvalidBrowserProfile("admission_invalid_browser_profile");

base::Result<std::string> AdmissionAbsolutePath(std::string_view path,
                                                std::string_view working_directory) {
  if (path.empty()) return ErrAdmissionPathInvalid;
  std::string full;
  if (path[0] == '/') {
    full = std::string(path);
  } else {
    if (working_directory.empty() || working_directory[0] != '/') return ErrAdmissionPathInvalid;
    full = std::string(working_directory) + "/" + std::string(path);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = full.find('/', start);
    std::string seg = full.substr(start, slash == std::string::npos ? std::string::npos
                                                                     : slash - start);
    if (seg == "..") return ErrAdmissionPathInvalid;
    if (!seg.empty() && seg != ".") parts.push_back(seg);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  return out.empty() ? std::string("/") : out;
}

bool admissionWithin(std::string_view home, std::string_view path) {
  if (path == home) return true;
  if (home == "/") return !path.empty() && path[0] == '/';
  return path.size() > home.size() && path.substr(0, home.size()) == home &&
         path[home.size()] == '/';
}

base::Status admissionOwnedNode(const struct stat* st, uid_t uid) {
  if (st == nullptr) return ErrAdmissionPathUnavailable;
  if (S_ISREG(st->st_mode) && st->st_nlink != 1) return ErrAdmissionHardlinkedPath;
  const bool kind = S_ISDIR(st->st_mode) || S_ISREG(st->st_mode) || S_ISSOCK(st->st_mode);
  if (st->st_uid == uid && (st->st_mode & 022) == 0 && kind) return base::Status();
  return ErrAdmissionUnsafePath;
}

base::Status ValidateAdmissionPath(const base::Context& ctx, std::string_view home_in,
                                   std::string_view path_in, std::string_view wd) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_ASSIGN_OR_RETURN(std::string home, AdmissionAbsolutePath(home_in, wd));
  QUORVEL_ASSIGN_OR_RETURN(std::string path, AdmissionAbsolutePath(path_in, wd));
  if (!admissionWithin(home, path)) return ErrAdmissionExternalPath;
  std::vector<std::string> prefixes{"/"};
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') prefixes.push_back(path.substr(0, i));
  }
  if (path == "/") prefixes.resize(1);
  for (const std::string& node : prefixes) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    struct stat st{};
    if (::lstat(node.c_str(), &st) != 0) {
      if (errno == ENOENT) break;
      return ErrAdmissionPathUnavailable;
    }
    if (S_ISLNK(st.st_mode)) return ErrAdmissionSymlinkPath;
    if (admissionWithin(home, node)) QUORVEL_RETURN_IF_ERROR(admissionOwnedNode(&st, ::getuid()));
    if (node != path && !S_ISDIR(st.st_mode)) return ErrAdmissionPathInvalid;
  }
  return ctx.Err();
}

namespace {

using internal::Get;
using internal::Obj;

}  // namespace

base::Status validateHomeConfigurationPathsValue(const base::Context& ctx, const Value& c,
                                                 std::string_view home, std::string_view wd) {
  const std::string h(home);
  auto check = [&](const std::string& rel) {
    return ValidateAdmissionPath(ctx, home, h + "/" + rel, wd);
  };
  const Value& accounts = Obj(c, "accounts");
  for (const Member& a : accounts.map()) {
    if (!sourceIdentifier(a.key)) return ErrAdmissionInvalidAccount;
    QUORVEL_RETURN_IF_ERROR(check("state/channels/telegram/" + a.key));
    QUORVEL_RETURN_IF_ERROR(check("state/channels/whatsapp/" + a.key));
  }
  for (const Member& a : accounts.map()) {
    QUORVEL_RETURN_IF_ERROR(check("state/channels/whatsapp/" + a.key + "/native/session.db"));
    QUORVEL_RETURN_IF_ERROR(check("state/channels/whatsapp/" + a.key + "/native/messages"));
  }
  for (const Member& a : Obj(c, "agents").map()) {
    if (!sourceIdentifier(a.key)) return ErrAdmissionInvalidAgent;
    QUORVEL_RETURN_IF_ERROR(check("state/workspaces/" + a.key));
    QUORVEL_RETURN_IF_ERROR(check("state/agents/" + a.key));
    const Value* profile =
        Get(Obj(Obj(a.value, "features"), "social_media"), "youtube_browser_profile");
    if (profile != nullptr) {
      if (!profile->is_string() || !sourceIdentifier(profile->text())) {
        return ErrAdmissionInvalidBrowserProfile;
      }
      QUORVEL_RETURN_IF_ERROR(check("browser/profiles/" + profile->text() + "/profile.yaml"));
      QUORVEL_RETURN_IF_ERROR(check("browser/profiles/" + profile->text() + "/data"));
    }
  }
  return check("browser/profiles");
}

base::Status validateDerivedConfigurationPathsValue(const base::Context& ctx, const Value& c,
                                                    std::string_view home,
                                                    std::string_view wd) {
  const std::string h(home);
  for (const char* rel : {"run/runners", "run/worker.sock", "assets/models"}) {
    QUORVEL_RETURN_IF_ERROR(ValidateAdmissionPath(ctx, home, h + "/" + rel, wd));
  }
  for (const Member& a : Obj(c, "accounts").map()) {
    const Value* channel = Get(a.value, "channel");
    if (channel != nullptr && channel->is_string() && channel->text() == "telegram") {
      if (!sourceIdentifier(a.key)) return ErrAdmissionInvalidAccount;
      QUORVEL_RETURN_IF_ERROR(
          ValidateAdmissionPath(ctx, home, h + "/state/channels/telegram/" + a.key, wd));
      continue;
    }
    if (const Value* dir = Get(a.value, "telegram_state_dir")) {
      QUORVEL_RETURN_IF_ERROR(
          ValidateAdmissionPath(ctx, home, dir->is_string() ? dir->text() : "", wd));
    }
  }
  return ctx.Err();
}

}  // namespace quorvel::configuration
