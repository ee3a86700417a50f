// Command failures: handlers wrap a failure with the command's name and the stage it had
// reached; the process prints one sentence naming the command, the stage and a class of
// trouble (never the inner failure's text) and exits with 1. Stateless.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"

namespace quorvel::cli {

// The doctor found something that needs attention (exit status 2).
extern const base::Sentinel errDoctorFailed;  // "doctor_attention_required"
// An asset command found resources that are not ready.
extern const base::Sentinel errAssetsNotReady;
// "one or more selected resources are not ready; see the per-resource results"

// A failure said in one sentence of its own, for a reason the user can act on: the final
// line is `message`; under --output json the entry writes the failure envelope with `code`
// and `message`. `message` names no secret and no configuration value.
struct cliNotice {
  std::string command;
  std::string code;
  std::string message;
};
// A command family or command this build does not have ("<command> is not available in
// this build", code "not_available", as the control service words it).
extern const base::Sentinel errNotAvailable;  // "not available in this build"
base::Error NotAvailable(const std::string& command);
// A command that needs the home's Supervisor while none runs ("no Supervisor is running for
// <home>", code "supervisor_not_running").
extern const base::Sentinel errNoSupervisor;  // "no Supervisor is running"
base::Error NoSupervisor(const std::string& command, const std::string& home);

struct cliCommandFailure {
  std::string command;
  std::string stage;
};
struct cliHTTPFailure {
  int status = 0;
  std::string message;
};

// `cause` wrapped with the command and stage; ok stays ok, and a cause that already carries
// a command failure is returned unchanged (the innermost stage wins).
base::Status cliFailure(const std::string& command, const std::string& stage, base::Status cause);
// The failure of a control reply outside 200 to 299.
base::Error HTTPFailure(int status, const std::string& message);

// Writes the one sentence of a command failure; false (nothing written) when `failure`
// carries none.
bool writeCLICommandFailure(std::ostream& err, const base::Status& failure);

}  // namespace quorvel::cli
