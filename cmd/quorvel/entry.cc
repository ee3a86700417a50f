// The entry: help, version, the global options, the command table and the dispatch.
#include <unistd.h>

#include <charconv>
#include <set>

#include "base/fs.h"
#include "base/version.h"
#include "cli.h"
#include "envelope.h"
#include "failures.h"
#include "help.h"
#include "start.h"
#include "telegramaccount/command.h"

namespace quorvel::cli {

const base::Sentinel errArguments("lifecycle arguments refused");

EnvMap EnvironmentMap(const std::vector<std::string>& env) {
  EnvMap m;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    m[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return m;
}

namespace {

struct OptionSpec {
  bool takes_value;
  std::string* value = nullptr;
  bool* flag = nullptr;
};

// Reads options of the form -name, --name, -name=value, --name value. Stops at the first
// word that is not an option when `stop_at_word`, else refuses it. A lone "--" ends the
// options and is dropped.
base::Result<size_t> ScanOptions(const std::vector<std::string>& words, size_t i,
                                 std::map<std::string, OptionSpec>& specs, bool stop_at_word,
                                 std::set<std::string>* seen = nullptr) {
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w == "--") return i + 1;
    if (w.size() < 2 || w[0] != '-') {
      if (stop_at_word) return i;
      return errArguments;
    }
    std::string body = w.substr(w[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-') return errArguments;
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    auto it = specs.find(name);
    if (it == specs.end()) return errArguments;
    if (seen) seen->insert(name);
    OptionSpec& s = it->second;
    if (s.takes_value) {
      if (eq != std::string::npos) {
        *s.value = body.substr(eq + 1);
      } else {
        if (i + 1 >= words.size()) return errArguments;
        *s.value = words[++i];
      }
    } else {
      if (eq == std::string::npos) {
        *s.flag = true;
      } else {
        std::string v = body.substr(eq + 1);
        if (v == "true")
          *s.flag = true;
        else if (v == "false")
          *s.flag = false;
        else
          return errArguments;
      }
    }
    ++i;
  }
  return i;
}

std::string Absolute(const std::string& path, const std::string& cwd) {
  if (!path.empty() && path[0] == '/') return base::fs::CleanPath(path);
  return base::fs::CleanPath(base::fs::JoinPath(cwd, path));
}

}  // namespace

base::Status parse(const std::vector<std::string>& in, const EnvMap& env, const std::string& cwd,
                   options* o) {
  auto get = [&](const char* name) -> const std::string* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : &it->second;
  };
  if (const auto* h = get("QUORVEL_HOME")) {
    o->home = *h;
  } else if (const auto* h = get("HOME")) {
    o->home = base::fs::JoinPath(*h, ".quorvel");
  } else {
    o->home = ".";
  }
  if (const auto* v = get("QUORVEL_CONFIG")) o->config = *v;
  if (const auto* v = get("QUORVEL_DB")) o->database = *v;
  if (const auto* v = get("QUORVEL_LISTEN")) o->processListen = *v;
  if (const auto* v = get("QUORVEL_CODEX_HOME")) o->codexHome = *v;
  if (const auto* v = get("QUORVEL_URL")) {
    o->apiURL = *v;
    o->apiURLSet = true;
  }
  o->output = "human";

  // "--output human|json" pairs are taken out wherever they stand; the last wins.
  std::vector<std::string> words;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == "--output") {
      if (i + 1 >= in.size() || (in[i + 1] != "human" && in[i + 1] != "json")) return errArguments;
      o->output = in[++i];
      continue;
    }
    words.push_back(in[i]);
  }

  std::string url, token;
  bool url_given = false;
  std::set<std::string> seen;
  std::map<std::string, OptionSpec> globals = {
      {"home", {true, &o->home}},
      {"config", {true, &o->config}},
      {"listen", {true, &o->processListen}},
      {"url", {true, &url}},
      {"token", {true, &token}},
  };
  QUORVEL_ASSIGN_OR_RETURN(size_t next, ScanOptions(words, 0, globals, true, &seen));
  if (seen.contains("url")) {
    o->apiURL = url;
    o->apiURLSet = true;
    url_given = true;
  }
  (void)url_given;
  if (seen.contains("token")) o->apiToken = token;
  if (next >= words.size()) return errArguments;
  o->home = Absolute(o->home, cwd);
  if (o->home == "/") return errArguments;
  std::vector<std::string> rest(words.begin() + static_cast<long>(next), words.end());

  // The operator-API, doctor, host-bridge, browser and local families, and the lifecycle and
  // maintenance families, are not part of this program yet: a family of the help catalogue
  // is answered as not available, any other word is refused.
  if (rest[0] != "service" && commandFamily(rest[0])) return NotAvailable(rest[0]);
  if (rest.size() < 2) return errArguments;
  const std::string home_config = base::fs::JoinPath(o->home, "config/quorvel.yaml");
  static const std::set<std::string> kServiceWords = {
      "install", "start", "stop", "restart", "status", "memory", "uninstall", "logs", "retry-role"};
  if (rest[0] == "service" && kServiceWords.contains(rest[1])) {
    o->command = rest[1];
    if (o->config.empty()) o->config = home_config;
    if (o->config != home_config) return errArguments;
    std::vector<std::string> tail(rest.begin() + 2, rest.end());
    if (o->command == "install") {
      std::map<std::string, OptionSpec> specs = {
          {"force", {false, nullptr, &o->force}},
          {"no-start", {false, nullptr, &o->noStart}},
          {"allow-dirty-release", {false, nullptr, &o->allowDirty}}};
      QUORVEL_ASSIGN_OR_RETURN(size_t end, ScanOptions(tail, 0, specs, false));
      if (end != tail.size()) return errArguments;
    } else if (o->command == "logs") {
      std::string lines = "100";
      std::map<std::string, OptionSpec> specs = {{"follow", {false, nullptr, &o->logFollow}},
                                                 {"f", {false, nullptr, &o->logFollow}},
                                                 {"lines", {true, &lines}},
                                                 {"n", {true, &lines}}};
      QUORVEL_ASSIGN_OR_RETURN(size_t end, ScanOptions(tail, 0, specs, false));
      if (end != tail.size()) return errArguments;
      auto [p, ec] = std::from_chars(lines.data(), lines.data() + lines.size(), o->logLines);
      if (ec != std::errc() || p != lines.data() + lines.size()) return errArguments;
    } else if (o->command == "retry-role") {
      if (tail.size() != 1 || tail[0].empty() || tail[0][0] == '-') return errArguments;
      o->role = tail[0];
    } else if (!tail.empty()) {
      return errArguments;
    }
    return base::Status();
  }
  if ((rest[0] == "service" && rest[1] == "foreground") ||
      (rest[0] == "internal" && rest[1] == "supervisor")) {
    o->supervisor = true;
    std::string key;
    std::set<std::string> given;
    std::map<std::string, OptionSpec> specs = {
        {"database", {true, &o->database}},
        {"transport-token", {true, &o->transport}},
        {"codex-home", {true, &o->codexHome}},
        {"database-key", {true, &key}},
        {"no-worker", {false, nullptr, &o->worker}},
        {"no-transport", {false, nullptr, &o->transportOff}},
        {"no-runners", {false, nullptr, &o->runners}},
        {"update-trial", {false, nullptr, &o->trial}},
    };
    std::vector<std::string> tail(rest.begin() + 2, rest.end());
    QUORVEL_ASSIGN_OR_RETURN(size_t end, ScanOptions(tail, 0, specs, false, &given));
    if (end != tail.size()) return errArguments;
    if (given.contains("database-key")) o->key = key;
    if (o->config.empty()) o->config = home_config;
    if (o->database.empty()) o->database = base::fs::JoinPath(o->home, "state/quorvel.db");
    if (o->config != home_config ||
        o->database != base::fs::JoinPath(o->home, "state/quorvel.db")) {
      return errArguments;
    }
    return base::Status();
  }
  return errArguments;
}

base::Status run(const base::Context& ctx, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, std::ostream& out, std::ostream& err) {
  bool handled = false;
  base::Status help = writeCommandHelp(args, out, &handled);
  if (handled) return help;
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V")) {
    out << "quorvel " << base::kVersion << "\n";
    out.flush();
    return out ? base::Status() : base::Error::Message("write version");
  }
  if (args.size() >= 2 && args[0] == "internal" && args[1] == "remove-background") {
    return errArguments;  // this child role is not part of this program yet
  }
  EnvMap env_map = EnvironmentMap(env);
  if (args.size() >= 2 && args[0] == "internal" && args[1] == "transport") {
    base::Status ran = telegramaccount::runTelegram(
        ctx, std::vector<std::string>(args.begin() + 2, args.end()), env_map, out, err);
    if (ran.Is(telegramaccount::ErrArguments)) return errArguments;
    return ran;
  }
  char buf[4096];
  std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
  options o;
  base::Status result = parse(args, env_map, cwd, &o);
  if (result.ok()) {
    result = o.supervisor ? SupervisorStart(ctx, env_map, env, out, err, o)
                          : ServiceCommand(ctx, env_map, env, out, err, o);
  }
  if (!result.ok() && o.output == "json") {
    if (const auto* notice = result.error().As<cliNotice>()) {
      cliEmitFailure(out, notice->command, notice->code, notice->message).IgnoreError();
    }
  }
  return result;
}

}  // namespace quorvel::cli
