// A stand-in control service for the Supervisor's cross-process tests: it answers
// GET /healthz with {"ok":true} on 127.0.0.1:<port> until SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "testing/http_server.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  quorvel::testing::HTTPServer server(
      [](const std::string&, const std::string&) {
        return quorvel::testing::HTTPReply{200, R"({"ok":true})"};
      },
      std::atoi(argv[1]));
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
