// The command line of `quorvel`: the parsed options, the entry (`run`), the parser and the
// final mapping of a command's result to an exit status. One process runs one command.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::cli {

// Every refusal of the command line itself.
extern const base::Sentinel errArguments;  // "lifecycle arguments refused"

using EnvMap = std::map<std::string, std::string>;

struct options {
  std::string processListen;
  std::string apiURL;
  bool apiURLSet = false;
  std::optional<std::string> apiToken;
  std::string home;
  std::string config;
  std::string database;
  std::string transport;
  std::string codexHome;
  // The service word ("install", "start", ...), empty for the Supervisor.
  std::string command;
  bool supervisor = false;  // service foreground or internal supervisor
  std::string role;
  std::string output = "human";
  std::optional<std::string> key;
  bool worker = false;        // --no-worker
  bool transportOff = false;  // --no-transport
  bool runners = false;       // --no-runners
  bool trial = false;
  bool force = false, noStart = false, allowDirty = false;
  bool logFollow = false;
  uint64_t logLines = 100;
};

// The environment list as a map: entries cut at their first "=", later names winning.
EnvMap EnvironmentMap(const std::vector<std::string>& env);

// Fills `o` from the words (after the program name); `errArguments` for any refusal.
// `cwd` makes a relative home absolute.
base::Status parse(const std::vector<std::string>& args, const EnvMap& env, const std::string& cwd,
                   options* o);

// The whole command: help, version, parsing and dispatch.
base::Status run(const base::Context& ctx, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, std::ostream& out, std::ostream& err);

// The exit status of a command's result; the final line, if any, goes to `err`.
int FinalStatus(const base::Status& result, std::ostream& err);

}  // namespace quorvel::cli
