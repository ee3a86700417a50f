// Browser profiles: the contract, the manifest decoder, loading a profile, the social-video
// cookie profile checks and the configuration check.
#include "control/configuration/browser_profiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <set>

#include "base/fs.h"
#include "base/json_reader.h"
#include "base/sha256.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/internal/rooted.h"
#include "control/configuration/policy.h"
#include "control/configuration/reasoning.h"
#include "control/configuration/types.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

namespace {

constexpr uint64_t kMaxDownload = 1073741824;

TypeNode ProfileRef() {
  TypeNode n;
  n.has_ref = true;
  n.ref = "#/$defs/BrowserProfile";
  n.ref_name = "BrowserProfile";
  n.finished = true;
  return n;
}

base::Result<std::shared_ptr<const TypeContract>> Contract() {
  static const auto* loaded = new base::Result<std::shared_ptr<const TypeContract>>(
      []() -> base::Result<std::shared_ptr<const TypeContract>> {
        auto c = DecodeTypeRegistry(internal::BrowserProfileContract());
        const std::vector<std::string> order{"agents", "allowed_domains", "max_download_bytes",
                                             "headed"};
        if (!c.ok() || (*c)->InputDef("BrowserProfile") == nullptr ||
            (*c)->Order("BrowserProfile") == nullptr || *(*c)->Order("BrowserProfile") != order) {
          return browserProfileError("manifest", "invalid owned browser profile contract");
        }
        return c;
      }());
  return *loaded;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

base::Result<std::string> Canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return browserProfileIO(internal::OSError("realpath", path, errno));
  }
  return std::string(buf);
}

std::string Join(std::string_view a, std::string_view b) { return base::fs::JoinPath(a, b); }

}  // namespace

base::Error browserProfileError(std::string kind, std::string message) {
  std::string text = message;
  return base::Error::OpaqueTyped(BrowserProfileRefusal{std::move(kind), std::move(message)},
                                  std::move(text), {});
}

base::Error browserProfileIO(const base::Error& cause, std::string message) {
  std::string text = message.empty() ? cause.message() : message;
  return base::Error::OpaqueTyped(BrowserProfileRefusal{"io", text}, text, {cause});
}

bool browserProfileName(std::string_view n) {
  if (n.empty() || n.size() > 64) return false;
  for (char c : n) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> NormalizeBrowserDomain(std::string_view d) {
  while (!d.empty() && (d.front() == ' ' || (d.front() >= '\t' && d.front() <= '\r'))) {
    d.remove_prefix(1);
  }
  while (!d.empty() && (d.back() == ' ' || (d.back() >= '\t' && d.back() <= '\r'))) {
    d.remove_suffix(1);
  }
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  std::string out(d);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto refuse = [&] {
    return browserProfileError("domain", "invalid browser profile domain " + Quote(out));
  };
  if (out.empty() || out.size() > 253 || out.find("..") != std::string::npos) return refuse();
  size_t start = 0;
  for (;;) {
    size_t dot = out.find('.', start);
    std::string_view label = std::string_view(out).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return refuse();
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return refuse();
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

base::Result<BrowserProfile> decodeBrowserProfile(const base::Context& ctx,
                                                  std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(auto contract, Contract());
  TypeNode ref = ProfileRef();
  auto fail = [&](const base::Error& cause) -> base::Error {
    if (base::Status s = ctx.Err(); !s.ok()) return s.error();
    return base::Error::OpaqueTyped(
        BrowserProfileRefusal{"manifest", "parse strict YAML browser profile"},
        "parse strict YAML browser profile", {cause});
  };
  auto raw = parseSourceYAMLAs(ctx, text, "browser profile", contract.get(), &ref);
  if (!raw.ok()) return fail(raw.error());
  Value v = std::move(raw).value();
  if (v.is_null()) v = Value::NewMap();
  if (v.is_map()) {
    for (const char* k : {"agents", "allowed_domains"}) {
      if (Value* x = v.Find(k); x != nullptr && x->is_null()) *x = Value::NewList();
    }
  }
  TypeVisit visit(ctx, *contract, false);
  auto normalized = visit.Normalize(&ref, v, "", 0);
  if (!normalized.ok()) return fail(normalized.error());
  if (!normalized->is_map()) return fail(base::Error(ErrConfigurationType));
  BrowserProfile p;
  for (const char* k : {"agents", "allowed_domains"}) {
    const Value* list = normalized->Find(k);
    std::vector<std::string>& out = std::string_view(k) == "agents" ? p.Agents : p.AllowedDomains;
    if (list != nullptr && list->is_list()) {
      for (const Value& x : list->list()) out.push_back(x.is_string() ? x.text() : "");
    }
  }
  if (const Value* m = normalized->Find("max_download_bytes"); m != nullptr && m->is_number()) {
    p.MaxDownloadBytes = ParseUint64(m->text()).value_or(0);
  }
  if (const Value* h = normalized->Find("headed"); h != nullptr && h->is_bool()) {
    p.Headed = h->boolean();
  }
  return p;
}

namespace {

base::Result<BrowserProfile> loadBrowserProfile(const base::Context& ctx, std::string_view home,
                                                std::string_view name, std::string* root_out) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!browserProfileName(name)) return browserProfileError("name", "invalid browser profile name");
  const std::string root = Join(Join(home, "browser/profiles"), name);
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return browserProfileIO(internal::OSError("lstat", root, errno));
  if (S_ISLNK(st.st_mode)) {
    return browserProfileError("root_symlink", "browser profile directory must not be a symlink");
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string canonical_home, Canonical(std::string(home)));
  QUORVEL_ASSIGN_OR_RETURN(std::string canonical_root, Canonical(root));
  if (!admissionWithin(canonical_home, canonical_root)) {
    return browserProfileError("root_escape", "browser profile escapes Quorvel home");
  }
  const std::string manifest = Join(root, "profile.yaml");
  if (::lstat(manifest.c_str(), &st) != 0) {
    return browserProfileIO(internal::OSError("lstat", manifest, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return browserProfileError("manifest_symlink", "browser profile manifest must not be a symlink");
  }
  if (!S_ISREG(st.st_mode)) {
    return browserProfileError("io", "browser profile manifest is not a regular file");
  }
  auto fd = base::fs::OpenPath(manifest, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return browserProfileIO(fd.error());
  auto bytes = base::fs::ReadAtMost(fd->get(), kMaxYAMLBytes + 1);
  base::Status closed = fd->Close();
  if (!bytes.ok()) return browserProfileIO(bytes.error());
  if (!closed.ok()) return browserProfileIO(closed.error());
  if (!base::json::ValidUTF8(*bytes)) {
    return browserProfileError("io", "stream did not contain valid UTF-8");
  }
  QUORVEL_ASSIGN_OR_RETURN(BrowserProfile p, decodeBrowserProfile(ctx, *bytes));
  if (p.MaxDownloadBytes < 1 || p.MaxDownloadBytes > kMaxDownload) {
    return browserProfileError("download_limit",
                               "browser profile download limit must be between 1 byte and 1 GiB");
  }
  std::set<std::string> domains;
  for (const std::string& d : p.AllowedDomains) {
    QUORVEL_ASSIGN_OR_RETURN(std::string n, NormalizeBrowserDomain(d));
    domains.insert(std::move(n));
  }
  p.AllowedDomains.assign(domains.begin(), domains.end());
  if (root_out != nullptr) *root_out = root;
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return p;
}

}  // namespace

base::Result<BrowserProfile> LoadBrowserProfile(const base::Context& ctx, std::string_view home,
                                                std::string_view name, std::string* root) {
  return loadBrowserProfile(ctx, home, name, root);
}

base::Result<std::string> SocialYoutubeProfileData(const base::Context& ctx,
                                                   std::string_view home, std::string_view name,
                                                   std::string_view agent, std::string* root_out) {
  std::string root;
  QUORVEL_ASSIGN_OR_RETURN(BrowserProfile p, loadBrowserProfile(ctx, home, name, &root));
  const std::string n(name);
  if (std::find(p.Agents.begin(), p.Agents.end(), agent) == p.Agents.end()) {
    return browserProfileError("agent", "browser profile " + n + " does not authorize agent " +
                                            std::string(agent));
  }
  bool allowed = false;
  for (const std::string& d : p.AllowedDomains) {
    std::string_view host = kSocialVideoHost;
    if (host == d || (host.size() > d.size() && host.substr(host.size() - d.size()) == d &&
                      host[host.size() - d.size() - 1] == '.')) {
      allowed = true;
    }
  }
  if (!allowed) {
    return browserProfileError("youtube", "browser profile " + n + " does not allow " +
                                              std::string(kSocialVideoDomain));
  }
  const std::string data = Join(root, "data");
  struct stat st{};
  if (::lstat(data.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return browserProfileError("data", "browser profile " + n +
                                             " has no safe persistent data directory");
    }
    return browserProfileIO(internal::OSError("lstat", data, errno));
  }
  struct stat followed{};
  if (S_ISLNK(st.st_mode) || ::stat(data.c_str(), &followed) != 0 || !S_ISDIR(followed.st_mode)) {
    return browserProfileError("data",
                               "browser profile " + n + " has no safe persistent data directory");
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string canonical_root, Canonical(root));
  QUORVEL_ASSIGN_OR_RETURN(std::string canonical_data, Canonical(data));
  if (!admissionWithin(canonical_root, canonical_data)) {
    return browserProfileError("data_escape",
                               "browser profile " + n + " data escapes its profile root");
  }
  for (const char* leaf : {"Default/Cookies", "Default/Network/Cookies"}) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    struct stat cookie{};
    std::string path = Join(canonical_data, leaf);
    if (::lstat(path.c_str(), &cookie) == 0 && S_ISREG(cookie.st_mode)) {
      if (root_out != nullptr) *root_out = root;
      return canonical_data;
    }
  }
  return browserProfileError("cookies", "browser profile " + n +
                                            " has no regular Chrome cookie database; complete "
                                            "sign-in first");
}

base::Status ValidateSocialYoutubeCookieProfile(const base::Context& ctx, std::string_view home,
                                                std::string_view name, std::string_view agent) {
  return SocialYoutubeProfileData(ctx, home, name, agent, nullptr).status();
}

base::Status ValidateConfigurationBrowserProfiles(const base::Context& ctx,
                                                  std::string_view json, std::string_view home) {
  QUORVEL_ASSIGN_OR_RETURN(Value config, reasoningConfiguration(ctx, json));
  const Value* agents = config.Find("agents");
  if (agents != nullptr && agents->is_map()) {
    for (const Member& a : agents->map()) {
      const Value* features = a.value.is_map() ? a.value.Find("features") : nullptr;
      const Value* social =
          features != nullptr && features->is_map() ? features->Find("social_media") : nullptr;
      const Value* profile =
          social != nullptr && social->is_map() ? social->Find("youtube_browser_profile") : nullptr;
      if (profile == nullptr || profile->is_null()) continue;
      QUORVEL_RETURN_IF_ERROR(ValidateSocialYoutubeCookieProfile(
          ctx, home, profile->is_string() ? profile->text() : "", a.key));
    }
  }
  return ctx.Err();
}

std::string BrowserImplementationDigest() {
  base::Sha256Hasher h;
  h.Update("browser_profiles.cc");
  h.Update(internal::BrowserRegistryUnit());
  h.Update("browser_profile_runtime.cc");
  h.Update(internal::BrowserRuntimeUnit());
  h.Update("browser_profile_write.cc");
  h.Update(internal::BrowserWriteUnit());
  h.Update("registries/browser_profile_contract.json");
  h.Update(internal::BrowserProfileContract());
  return base::HexLower(h.Finish());
}

}  // namespace quorvel::configuration
