// The Supervisor run as its own process for the cross-process tests: the real run, instance,
// socket, notifications and role maintenance over a prepared start-up double whose control
// service is the fake control program. Ends with status 0 when SIGTERM or SIGINT ended it.
//   supervisor_harness --home HOME --port PORT --control PROGRAM [--max-connections N]
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <thread>

#include "supervisor/run.h"
#include "supervisor/testdata/fake_startup.h"

extern char** environ;

int main(int argc, char** argv) {
  std::string home, control;
  int port = 0;
  size_t max_connections = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--home") home = argv[i + 1];
    if (k == "--port") port = std::atoi(argv[i + 1]);
    if (k == "--control") control = argv[i + 1];
    if (k == "--max-connections") max_connections = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (home.empty() || port == 0 || control.empty()) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  quorvel::base::CancelScope ctx = quorvel::base::WithCancel(quorvel::base::Context::Background());
  std::thread([&ctx, set] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx.Cancel();
  }).detach();

  quorvel::supervisor::FakeStartup startup(port);
  startup.control_argv = {control, std::to_string(port)};
  quorvel::supervisor::Config config;
  config.Home = home;
  config.Prepared = &startup;
  for (char** e = environ; *e; ++e) config.Environment.emplace_back(*e);
  config.Native = false;
  config.Transports = false;
  config.ModelWorker = false;
  config.MaxConnections = max_connections;
  quorvel::base::Status result = quorvel::supervisor::Run(ctx, config);
  if (result.ok() || result.Is(quorvel::base::ErrCanceled)) _exit(0);
  std::cerr << "supervisor: " << result.message() << "\n";
  std::cerr.flush();
  _exit(1);
}
