// fake-chat-completions [--port <n>] [--script <file>]
//
// A scripted stand-in for a local OpenAI-compatible chat-completions server, for tests
// (see testing/fakechat/fake_chat.h for the script and the answers). It listens on
// 127.0.0.1: on the given port, or on a free one that it prints first as "port=<n>". Each
// request is then one JSON line on standard output. It runs until SIGTERM or SIGINT.
// Exit codes: 0 after a signal, 2 for bad arguments or an unreadable script, 1 when it
// cannot listen.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "testing/fakechat/fake_chat.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: fake-chat-completions [--port <n>] [--script <file>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using quorvel::fakechat::FakeChatCompletions;
  FakeChatCompletions::Options options;
  bool port_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || port < 1 || port > 65535) return Usage();
      options.port = static_cast<int>(port);
      port_given = true;
    } else if (arg == "--script") {
      std::ifstream in(value, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (!in) {
        std::fprintf(stderr, "fake-chat-completions: cannot read the script %s\n",
                     value.c_str());
        return 2;
      }
      auto script = quorvel::fakechat::ParseScript(text.str());
      if (!script.ok()) {
        std::fprintf(stderr, "fake-chat-completions: %s: %s\n", value.c_str(),
                     script.error().message().c_str());
        return 2;
      }
      options.script = std::move(*script);
    } else {
      return Usage();
    }
  }
  // Signals are taken by sigwait below, never by the server's threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::mutex out;
  options.log = [&out](const std::string& line) {
    std::lock_guard<std::mutex> lock(out);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  // The port line is printed before the server can take a request, so it always comes
  // first: the log callback waits for the same lock.
  std::unique_lock<std::mutex> first(out);
  auto fake = FakeChatCompletions::Start(std::move(options));
  if (!fake.ok()) {
    std::fprintf(stderr, "fake-chat-completions: %s\n", fake.error().message().c_str());
    return 1;
  }
  if (!port_given) {
    std::printf("port=%d\n", (*fake)->port());
    std::fflush(stdout);
  }
  first.unlock();
  int sig = 0;
  sigwait(&set, &sig);
  (*fake)->Stop();
  return 0;
}
