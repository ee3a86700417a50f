#include "process_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "control/runtimeownership/supervised_command.h"

namespace quorvel::integration {

int FreePort() {
  base::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free port";
    return 0;
  }
  return ntohs(addr.sin_port);
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int ExitCode(const base::Status& exit) {
  if (exit.ok()) return 0;
  constexpr std::string_view kExited = "child exited with status ";
  const std::string text = exit.message();
  if (text.rfind(kExited, 0) != 0) return -1;
  int code = -1;
  std::from_chars(text.data() + kExited.size(), text.data() + text.size(), code);
  return code;
}

Finished RunToEnd(const std::string& dir, const std::string& program,
                  const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  base::Duration limit) {
  static std::atomic<int> runs{0};
  const std::string stem = dir + "/run" + std::to_string(++runs);
  base::fs::Fd out(::open((stem + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  base::fs::Fd err(::open((stem + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  runtimeownership::SupervisedCommand cmd;
  cmd.path = program;
  cmd.argv = argv;
  cmd.env = env;
  cmd.stdout_fd = out.get();
  cmd.stderr_fd = err.get();
  Finished f;
  auto p = runtimeownership::SupervisedProcess::Start(cmd);
  if (!p.ok()) {
    ADD_FAILURE() << program << ": " << p.error().message();
    return f;
  }
  base::CancelScope ctx = base::WithTimeout(base::Context::Background(), limit);
  if ((*p)->Wait(ctx).ok()) {
    f.status = ExitCode((*p)->Exit());
  } else {
    ADD_FAILURE() << program << " did not end";
    (*p)->Stop(base::Context::Background()).IgnoreError();
  }
  f.out = ReadFile(stem + ".out");
  f.err = ReadFile(stem + ".err");
  return f;
}

}  // namespace quorvel::integration
