#include "failures.h"

#include <cerrno>
#include <cstdio>

#include "base/context.h"
#include "base/fs.h"
#include "cli.h"
#include "control/configuration/errors.h"
#include "control/runtimeownership/errors.h"
#include "httpclient/client.h"

namespace quorvel::cli {

const base::Sentinel errDoctorFailed("doctor_attention_required");
const base::Sentinel errAssetsNotReady(
    "one or more selected resources are not ready; see the per-resource results");

const base::Sentinel errNotAvailable("not available in this build");
const base::Sentinel errNoSupervisor("no Supervisor is running");

base::Error NotAvailable(const std::string& command) {
  return base::Error::WithDetail(
      errNotAvailable, cliNotice{command, "not_available", command + " is not available in this build"});
}

base::Error NoSupervisor(const std::string& command, const std::string& home) {
  return base::Error::WithDetail(
      errNoSupervisor,
      cliNotice{command, "supervisor_not_running", "no Supervisor is running for " + home});
}

namespace {
const base::Sentinel kCommandFailed("command failed");
const base::Sentinel kHTTPFailed("Quorvel API request failed");

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
}  // namespace

base::Status cliFailure(const std::string& command, const std::string& stage, base::Status cause) {
  if (cause.ok()) return cause;
  if (cause.error().As<cliCommandFailure>() != nullptr) return cause;
  base::Error wrapper =
      base::Error::WithDetail(kCommandFailed, cliCommandFailure{command, stage},
                              command + " failed at " + stage + ": " + cause.error().message());
  return base::Error::Join({wrapper, std::move(cause).error()});
}

base::Error HTTPFailure(int status, const std::string& message) {
  return base::Error::WithDetail(kHTTPFailed, cliHTTPFailure{status, message},
                                 "Quorvel API returned " + std::to_string(status) + ": " + message);
}

bool writeCLICommandFailure(std::ostream& err, const base::Status& failure) {
  if (failure.ok()) return false;
  const base::Error& e = failure.error();
  if (e.Is(errAssetsNotReady)) {
    err << "One or more selected resources need attention; see the per-resource results above.\n";
    return true;
  }
  const cliCommandFailure* cmd = e.As<cliCommandFailure>();
  if (cmd == nullptr) return false;
  std::string reason;
  int code = base::fs::OsErrorCode(failure);
  if (const auto* http = e.As<cliHTTPFailure>()) {
    reason = "Control returned HTTP " + std::to_string(http->status);
    if (http->status == 404) reason += "; the endpoint or requested resource was not found";
  } else if (e.Is(base::ErrDeadlineExceeded) || e.Is(httpclient::ErrTimeout)) {
    reason = "Control or local state did not respond before the deadline";
  } else if (e.Is(runtimeownership::ErrBusy)) {
    reason = "local state is busy; retry after the current operation finishes";
  } else if (code == ENOENT) {
    reason = "a required local file is missing";
  } else if (code == EACCES) {
    reason = "a required local file is not accessible";
  } else if (e.Is(configuration::ErrConfigurationType) ||
             e.Is(configuration::ErrSourceComposition) || e.Is(configuration::ErrSourceBundle)) {
    reason = "configuration source is invalid; run quorvel config validate";
  } else {
    reason = "request refused; check the command inputs and service logs";
  }
  err << "Quorvel " << Trim(cmd->command) << " failed at " << cmd->stage << ": " << reason << ".\n";
  return true;
}

int FinalStatus(const base::Status& result, std::ostream& err) {
  if (result.ok()) return 0;
  if (result.Is(base::ErrCanceled)) return 0;
  if (result.Is(errDoctorFailed)) return 2;
  if (result.Is(errArguments)) {
    err << "Invalid arguments. Run quorvel --help for available commands.\n";
    return 1;
  }
  if (const auto* notice = result.error().As<cliNotice>()) {
    err << notice->message << "\n";
    return 1;
  }
  if (writeCLICommandFailure(err, result)) return 1;
  err << "Quorvel lifecycle startup or joined shutdown failed\n";
  return 1;
}

}  // namespace quorvel::cli
