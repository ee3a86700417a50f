// Test support shared by the cross-process tests of the Supervisor: a free loopback port,
// small file helpers, a program run to its end with both of its outputs kept, and a served
// home made from the development release with the `quorvel` program run against it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_value.h"

namespace quorvel::integration {

// A loopback TCP port that was free a moment ago.
int FreePort();

// Writes `text` to `path` with `mode`; a failure is a test failure.
void WriteFile(const std::string& path, const std::string& text, mode_t mode);
// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The exit status of a reaped child: its exit code, or -1 when a signal ended it.
int ExitCode(const base::Status& exit);

struct Finished {
  int status = -1;  // the exit code; -1 for a signal or when it did not end in time
  std::string out;
  std::string err;
};
// Runs `program` with `argv` and exactly `env` to its end (at most `limit`, after which it
// is stopped); its outputs are kept in files under `dir`.
Finished RunToEnd(const std::string& dir, const std::string& program,
                  const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  base::Duration limit = std::chrono::seconds(90));

// Lays out `home` with the development release program `release` (run in `dir` with `env`)
// and gives it a configuration that starts: the control API on 127.0.0.1:`port`, the agent
// "assistant" on the local model "local-model", a Telegram channel "assistant-bot" left
// disabled, and a private secrets file whose admin token is `admin`. A failure is a test
// failure.
void MakeHome(const std::string& dir, const std::string& release, const std::string& home, int port,
              const std::string& admin, const std::vector<std::string>& env);

// `quorvel --home <home> <args...>` with the home's own program, run in `dir` with `env`.
Finished RunQuorvel(const std::string& dir, const std::string& home,
                    const std::vector<std::string>& args, const std::vector<std::string>& env);

// The control row of `service status` once it reads ready with a pid other than `not_pid`,
// asked for at most a minute; when it never does, a test failure and a row of pid 0.
base::json::Value ReadyControl(const std::string& dir, const std::string& home,
                               const std::vector<std::string>& env,
                               const std::string& not_pid = "");

}  // namespace quorvel::integration
