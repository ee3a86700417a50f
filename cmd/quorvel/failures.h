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
