// Test support shared by the cross-process tests of the Supervisor: a free loopback port,
// small file helpers, and a program run to its end with both of its outputs kept.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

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

}  // namespace quorvel::integration
