// The home's user service unit as far as the service commands need it without a user
// service manager: the unit's name and path, and the dispatch that hands `status`, `stop`
// and `retry-role` to a Supervisor started in the foreground when no unit is installed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::supervisor {

struct ServiceManager {
  std::string home;  // canonical
  std::string path;  // the unit file
  std::string unit;
  std::vector<std::string> environment;
};

// The unit of `home`; `ErrService` for a relative home, "/" or a missing HOME.
base::Result<ServiceManager> NewServiceManager(const std::string& home,
                                               const std::vector<std::string>& environment);

struct ServiceOptions {
  std::string Home;
  std::string Command;
  std::string Role;
  std::string Output;
  bool Force = false;
  bool NoStart = false;
  std::vector<std::string> Environment;
  std::ostream* Writer = nullptr;
};

// Carries out a service command through the home's user unit. `*handled` false (and no
// failure) means the caller sends the command to the running Supervisor itself.
base::Status ManageService(const base::Context& ctx, const ServiceOptions& options, bool* handled);

}  // namespace quorvel::supervisor
