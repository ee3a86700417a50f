// Entry of the quorvel-control program: the control service, started only by the
// Supervisor, with its authority channel on descriptor 3.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/version.h"
#include "channel/telegram/origin.h"
#include "control/application/entry.h"
#include "control/application/errors.h"
#include "control/runtimeownership/corestore_engine.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("quorvel-control %s\n", base::kVersion);
    return 0;
  }
  // No living parent: nothing to serve and nobody to answer to.
  pid_t parent = ::getppid();
  if (parent == 0 || parent == 1) return 2;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 2;

  application::EnvironmentMap env = application::BuildEnvironment(environ);
  runtimeownership::SetCoreStoreEngine(runtimeownership::NewCorestoreEngine());

  // SIGINT and SIGTERM end the signal context; they are taken by one thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  base::CancelScope signals = base::WithCancel(base::Context::Background());
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    timespec wait{0, 200 * 1000 * 1000};
    while (!done.load()) {
      if (sigtimedwait(&set, nullptr, &wait) > 0) signals.Cancel();
    }
  });

  std::vector<std::string> args(argv + 1, argv + argc);
  base::Logger logger;
  // Every Telegram client of the process goes to this origin; a bad setting stops the start
  // rather than the first delivery.
  base::Status s = telegram::APIOrigin(logger).status();
  if (s.ok()) {
    s = application::run(signals, args, env, base::fs::Fd(3), logger,
                         application::PrepareControlStartup);
  }
  done = true;
  watcher.join();
  if (!s.ok()) {
    // The structured log carries the detail; the fixed line says what to do.
    base::LogFields fields{{"error", s.message()}};
    if (const auto* phase = s.error().As<application::StartupPhase>()) {
      fields.emplace_back("stage", phase->stage);
    }
    logger.Warn("Control service stopped", fields);
    std::fprintf(stderr, "%s\n", application::kStoppedLine);
    return 1;
  }
  return 0;
}
