// Starts the control service program as a child of this test process, which is not the
// Supervisor of any release generation, with descriptor 3 set up as the test says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "control/registration/identity.h"
#include "testing/temp_dir.h"

extern "C" char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
  }
  return s;
}

// Runs `program` with `channel` as descriptor 3 (none when -1), with `extra_env` added to
// this process's environment.
Outcome RunControl(const std::string& program, const std::string& home, int channel,
                   const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {program.c_str(), "--home", home.c_str(), "internal", "control", nullptr};
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (channel >= 0) {
      ::dup2(channel, 3);
    } else {
      ::close(3);
    }
    ::execve(program.c_str(), const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  o.out = Drain(out[0]);
  o.err = Drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(ControlProcess, RefusesAParentThatIsNotTheGenerationsSupervisor) {
  quorvel::testing::TempDir home;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  Outcome o = RunControl(QUORVEL_CONTROL_ASSET, home.path(), fds[1]);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");  // refused before any stage
  EXPECT_NE(o.err.find(quorvel::registration::ErrRegistration.text()), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("stopped; start-up or drain requires reconciliation"), std::string::npos);
  // Nothing was read from or written to the channel.
  char b;
  EXPECT_EQ(::recv(fds[0], &b, 1, MSG_DONTWAIT), -1);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ControlProcess, DescriptorThreeMustBeASequencedPacketSocket) {
  quorvel::testing::TempDir home;
  int stream[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  for (int channel : {stream[1], pipe_fds[0], -1}) {
    SCOPED_TRACE(channel);
    Outcome o = RunControl(QUORVEL_CONTROL_PROGRAM, home.path(), channel);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("Control Supervisor registration lost"), std::string::npos) << o.err;
  }
  for (int fd : {stream[0], stream[1], pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

// The Bot API origin setting is checked at start: a bad one stops the service before
// anything else; a good one is named once in the diagnostics.
TEST(ControlProcess, ChecksTheTelegramAPIOriginAtStart) {
  quorvel::testing::TempDir home;
  Outcome bad = RunControl(QUORVEL_CONTROL_PROGRAM, home.path(), -1,
                           {"QUORVEL_TELEGRAM_API_ORIGIN=http://localhost:1"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("invalid Telegram API origin"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("Control Supervisor registration lost"), std::string::npos) << bad.err;

  Outcome good = RunControl(QUORVEL_CONTROL_PROGRAM, home.path(), -1,
                            {"QUORVEL_TELEGRAM_API_ORIGIN=http://127.0.0.1:38111"});
  EXPECT_EQ(good.status, 1);
  EXPECT_NE(good.err.find("Telegram Bot API origin overridden origin=http://127.0.0.1:38111"),
            std::string::npos)
      << good.err;
  EXPECT_NE(good.err.find("Control Supervisor registration lost"), std::string::npos) << good.err;
}

}  // namespace
