// A small program the ownership tests start in a child process:
//
//   lease_holder admit HOME       holds an ordinary lease until its standard input closes
//   lease_holder bootstrap HOME   holds a bootstrap lease likewise
//   lease_holder process HOME     prepares its process generation and prints the mode and
//                                 the pinned JSON
//   lease_holder control HOME     the same as a control image
//   lease_holder watch HOME       prepares its process generation (native only), starts a
//                                 generation watch on a clock of its own and prints
//                                 "ready"; then reads commands from its standard input:
//                                 "health" prints "healthy <generation>" or the refusal's
//                                 text, "verify" verifies the generation in full and prints
//                                 "verified" or the refusal's text, "tick" moves the
//                                 watch's clock on by its period.
//                                 The watch's events go to standard output.
//   lease_holder version          prints "lease holder"
//
// It prints "ready" once it holds what it was asked for, or the refusal's text, and exits
// 3 when refused.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/clock.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/process_generation.h"

using quorvel::base::Context;
using namespace quorvel::runtimeownership;

namespace {

int Refused(const quorvel::base::Error& e) {
  std::printf("%s\n", e.message().c_str());
  std::fflush(stdout);
  return 3;
}

constexpr auto kWatchPeriod = std::chrono::seconds(60);

int Watch(Lease& lease) {
  auto prepared = lease.PrepareProcessGeneration(Context::Background(), {});
  if (!prepared.ok()) return Refused(prepared.error());
  if ((*prepared)->Mode() != "native") return Refused(quorvel::base::Error(ErrProcessGeneration));
  quorvel::base::FakeClock clock;
  GenerationWatch::Options options;
  options.period = kWatchPeriod;
  options.clock = &clock;
  std::unique_ptr<GenerationWatch> watch = GenerationWatch::Start(lease, options);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "health") {
      auto health = lease.ProcessGenerationHealth(Context::Background());
      std::printf("%s\n", health.ok() ? ("healthy " + health->generation_id).c_str()
                                      : health.error().message().c_str());
      std::fflush(stdout);
    } else if (command == "verify") {
      quorvel::base::Status verified = lease.VerifyProcessGeneration(Context::Background());
      std::printf("%s\n", verified.ok() ? "verified" : verified.message().c_str());
      std::fflush(stdout);
    } else if (command == "tick") {
      // Once the watch waits for its period; ten real seconds at most.
      for (int i = 0; i < 10000 && clock.Pending() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      clock.Advance(kWatchPeriod);
    }
  }
  watch->Stop();
  return 0;
}

void WaitForStdinToClose() {
  char buf[64];
  while (::read(0, buf, sizeof(buf)) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("lease holder\n");
    return 0;
  }
  if (argc != 3) return 2;
  std::string mode = argv[1];
  auto gate = OpenExisting(argv[2]);
  if (!gate.ok()) return Refused(gate.error());
  auto lease = mode == "bootstrap" ? (*gate)->AdmitBootstrap(Context::Background())
                                   : (*gate)->Admit(Context::Background());
  if (!lease.ok()) return Refused(lease.error());
  if (mode == "admit" || mode == "bootstrap") {
    std::printf("ready\n");
    std::fflush(stdout);
    WaitForStdinToClose();
    return 0;
  }
  if (mode == "watch") return Watch(**lease);
  if (mode == "process" || mode == "control") {
    CapturedProcessGenerationEnvironment env;
    auto prepared = mode == "control"
                        ? (*lease)->PrepareControlProcessGeneration(Context::Background(), env)
                        : (*lease)->PrepareProcessGeneration(Context::Background(), env);
    if (!prepared.ok()) return Refused(prepared.error());
    auto pinned = (*prepared)->PinnedJSON(Context::Background());
    if (!pinned.ok()) return Refused(pinned.error());
    auto health = (*lease)->ProcessGenerationHealth(Context::Background());
    if (!health.ok()) return Refused(health.error());
    std::printf("%s %s %s\n", (*prepared)->Mode().c_str(), health->generation_id.c_str(),
                pinned->c_str());
    return 0;
  }
  return 2;
}
