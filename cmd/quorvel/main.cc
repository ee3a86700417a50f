// Entry of the quorvel program: one context cancelled by the first SIGINT or SIGTERM, the
// command, and its exit status.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "base/context.h"
#include "cli.h"
#include "control/runtimeownership/corestore_engine.h"

extern char** environ;

int main(int argc, char** argv) {
  // The signals are taken by a thread of ours, so they cancel the command instead of
  // ending the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  quorvel::base::CancelScope command =
      quorvel::base::WithCancel(quorvel::base::Context::Background());
  std::thread([&command, set] {
    int sig = 0;
    sigwait(&set, &sig);
    command.Cancel();
  }).detach();

  quorvel::runtimeownership::SetCoreStoreEngine(quorvel::runtimeownership::NewCorestoreEngine());
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  quorvel::base::Status result = quorvel::cli::run(command, args, env, std::cout, std::cerr);
  std::cout.flush();
  int status = quorvel::cli::FinalStatus(result, std::cerr);
  std::cerr.flush();
  ::_exit(status);
}
