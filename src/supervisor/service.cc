#include "supervisor/service.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/json_value.h"
#include "base/sha256.h"
#include "supervisor/errors.h"

namespace quorvel::supervisor {

namespace {

std::string EnvValue(const std::vector<std::string>& env, const std::string& name) {
  std::string value;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);
    }
  }
  return value;
}

// The existing prefix of `path` with its links resolved and the missing rest appended.
base::Result<std::string> Canonical(const std::string& path) {
  if (path.empty() || path[0] != '/') return ErrService;
  std::string clean = base::fs::CleanPath(path);
  std::string prefix = clean, rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(prefix.c_str(), buf) != nullptr) {
      std::string out = buf;
      if (!rest.empty()) out = base::fs::JoinPath(out, rest);
      if (out == "/") return ErrService;
      return out;
    }
    if (prefix == "/") return ErrService;
    size_t slash = prefix.rfind('/');
    std::string last = prefix.substr(slash + 1);
    rest = rest.empty() ? last : last + "/" + rest;
    prefix = slash == 0 ? "/" : prefix.substr(0, slash);
  }
}

}  // namespace

base::Result<ServiceManager> NewServiceManager(const std::string& home,
                                               const std::vector<std::string>& environment) {
  QUORVEL_ASSIGN_OR_RETURN(std::string canonical, Canonical(home));
  std::string user_home = EnvValue(environment, "HOME");
  std::string xdg = EnvValue(environment, "XDG_CONFIG_HOME");
  std::string config;
  if (!xdg.empty() && xdg[0] == '/') {
    config = xdg;
  } else {
    if (user_home.empty() || user_home[0] != '/') return ErrService;
    config = base::fs::JoinPath(user_home, ".config");
  }
  QUORVEL_ASSIGN_OR_RETURN(config, Canonical(config));
  std::string unit = "quorvel-" + base::Sha256Hex(canonical) + ".service";
  if (!user_home.empty() && user_home[0] == '/') {
    auto standard = Canonical(base::fs::JoinPath(user_home, ".quorvel"));
    if (standard.ok() && *standard == canonical) unit = "quorvel.service";
  }
  ServiceManager m;
  m.home = canonical;
  m.unit = unit;
  m.path = base::fs::JoinPath(config, "systemd/user/" + unit);
  m.environment = environment;
  return m;
}

base::Status ManageService(const base::Context& ctx, const ServiceOptions& o, bool* handled) {
  *handled = true;
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  auto manager = NewServiceManager(o.Home, o.Environment);
  if (!manager.ok()) return manager.status();
  if (o.Command == "install") return ErrService;  // the installation transaction comes later
  if (o.Command == "retry-role") {
    *handled = false;
    return base::Status();
  }
  struct stat st {};
  bool exists = ::lstat(manager->path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return ErrService;
  if (exists) {
    // A managed unit is carried out through the user service manager, which this build
    // does not drive yet.
    return ErrService;
  }
  if (o.Command == "status" || o.Command == "stop") {
    *handled = false;
    return base::Status();
  }
  if (o.Command == "uninstall") {
    using base::json::Value;
    Value data = Value::Object(
        {{"unit_path", Value::String(manager->path)}, {"removed", Value::Bool(false)}});
    if (o.Writer != nullptr) {
      if (o.Output == "json") {
        Value envelope = Value::Object({{"schema", Value::String("kelm.cli.v1")},
                                        {"command", Value::String("service uninstall")},
                                        {"ok", Value::Bool(true)},
                                        {"data", data}});
        *o.Writer << base::json::Encode(envelope, {.sort_keys = true, .escape_html = true}) << "\n";
      } else {
        *o.Writer << "Quorvel service uninstall completed.\n";
      }
    }
    return base::Status();
  }
  return ErrService;
}

}  // namespace quorvel::supervisor
