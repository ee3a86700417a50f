// Writing a browser profile's manifest: validated like a file would be, then replaced whole
// by one rename in the profile directory.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/json_writer.h"
#include "control/configuration/browser_profiles.h"
#include "control/configuration/policy.h"
#include "storage/corestore/identifiers.h"

namespace quorvel::configuration {

namespace {

std::string ManifestBytes(const BrowserProfile& p) {
  base::json::Writer w;
  w.BeginObject().Key("agents").BeginArray();
  for (const std::string& a : p.Agents) w.String(a);
  w.EndArray().Key("allowed_domains").BeginArray();
  for (const std::string& d : p.AllowedDomains) w.String(d);
  w.EndArray().Key("max_download_bytes").Uint(p.MaxDownloadBytes);
  w.Key("headed").Bool(p.Headed).EndObject();
  return w.Take();
}

}  // namespace

base::Status WriteBrowserProfile(const base::Context& ctx, std::string_view home,
                                 std::string_view name, const BrowserProfile& given) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!browserProfileName(name)) return browserProfileError("name", "invalid browser profile name");
  QUORVEL_ASSIGN_OR_RETURN(BrowserProfile p, decodeBrowserProfile(ctx, ManifestBytes(given)));
  if (p.MaxDownloadBytes < 1 || p.MaxDownloadBytes > 1073741824) {
    return base::Error::Message("browser profile download limit must be between 1 byte and 1 GiB");
  }
  std::vector<std::string> domains;
  for (const std::string& d : given.AllowedDomains) {
    QUORVEL_ASSIGN_OR_RETURN(std::string n, NormalizeBrowserDomain(d));
    if (std::find(domains.begin(), domains.end(), n) == domains.end()) domains.push_back(n);
  }
  std::sort(domains.begin(), domains.end());
  p.AllowedDomains = std::move(domains);
  p.Agents = given.Agents;
  std::sort(p.Agents.begin(), p.Agents.end());
  const std::string bytes = ManifestBytes(p);
  char buf[PATH_MAX];
  if (::realpath(std::string(home).c_str(), buf) == nullptr) {
    return base::fs::SystemError("realpath " + std::string(home), errno);
  }
  const std::string root = base::fs::JoinPath(base::fs::JoinPath(buf, "browser/profiles"), name);
  char rbuf[PATH_MAX];
  if (::realpath(root.c_str(), rbuf) == nullptr || !admissionWithin(buf, rbuf)) {
    return base::Error::Message("browser profile escapes home");
  }
  QUORVEL_ASSIGN_OR_RETURN(base::fs::Fd dir, base::fs::OpenPath(rbuf, O_RDONLY | O_DIRECTORY));
  auto existing = base::fs::StatAt(dir.get(), "profile.yaml", false);
  if (existing.ok() && !S_ISREG(existing->st_mode)) {
    return base::Error::Message("browser profile manifest must be regular");
  }
  if (!existing.ok() && !base::fs::IsNotFound(existing.status())) return existing.error();
  QUORVEL_ASSIGN_OR_RETURN(std::string uuid, corestore::newUUID());
  const std::string tmp = ".profile-" + uuid + ".tmp";
  QUORVEL_ASSIGN_OR_RETURN(base::fs::Fd file,
                           base::fs::OpenAt(dir.get(), tmp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  base::Status result = [&]() -> base::Status {
    base::Status written = base::fs::WriteAll(file.get(), bytes);
    if (written.ok()) written = base::fs::Sync(file.get());
    base::Status closed = file.Close();
    QUORVEL_RETURN_IF_ERROR(base::JoinStatus({std::move(written), std::move(closed)}));
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    QUORVEL_RETURN_IF_ERROR(base::fs::RenameAt(dir.get(), tmp, dir.get(), "profile.yaml"));
    return base::fs::Sync(dir.get());
  }();
  base::fs::UnlinkAt(dir.get(), tmp).IgnoreError();
  return result;
}

}  // namespace quorvel::configuration
