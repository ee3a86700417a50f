// The control service's side of the registration, run as the Supervisor's child for the
// cross-process tests: it proves its parent, answers the owner packet with control_ready
// and waits for the Supervisor's ready frame, with the control service's own code. The
// selection it expects comes from QUORVEL_PEER_SELECTION (six texts joined by ","). It
// writes "registered" or "refused" on standard output and then waits for SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "control/runtimeownership/control_registration.h"
#include "runner/wire/codec.h"

using namespace quorvel;

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const char* raw = std::getenv("QUORVEL_PEER_SELECTION");
  std::vector<std::string> parts;
  std::stringstream ss(raw ? raw : "");
  for (std::string p; std::getline(ss, p, ',');) parts.push_back(p);
  bool ok = false;
  if (parts.size() == 6) {
    runtimeownership::ControlSelection selection{parts[0], parts[1], parts[2],
                                                 parts[3], parts[4], parts[5]};
    base::CancelScope ctx =
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    auto parent = runtimeownership::ProveControlParent(ctx, ::getppid(), std::nullopt, "");
    if (!parent.ok()) std::fprintf(stderr, "control peer: %s\n", parent.error().message().c_str());
    if (parent.ok()) {
      runtimeownership::ControlExchange exchange;
      exchange.selection = selection;
      exchange.artifact_sha256 = parent->artifact_sha256;
      exchange.issuer = parent->identity;
      exchange.selected = {"dev-0.1.0", std::string(63, '0') + "1", std::string(63, '0') + "2",
                           wire::DescriptorSHA256Hex()};
      exchange.expectations.workers = {{"image-worker", "image"}};
      exchange.expectations.optional_native = true;
      exchange.startup_timeout = std::chrono::seconds(30);
      auto ingress = runtimeownership::ExchangeControlRegistration(ctx, base::fs::Fd(3), exchange);
      ok = ingress.ok();
      if (!ok) std::fprintf(stderr, "control peer: %s\n", ingress.error().message().c_str());
      if (ok) {
        std::printf("registered\n");
        std::fflush(stdout);
        int sig = 0;
        sigwait(&set, &sig);
        (void)(*ingress)->Close(base::Context::Background());
        return 0;
      }
    }
  }
  std::printf("refused\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
