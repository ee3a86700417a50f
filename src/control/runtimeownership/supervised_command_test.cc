#include "control/runtimeownership/supervised_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "control/runtimeownership/errors.h"
#include "testing/temp_dir.h"

namespace quorvel::runtimeownership {
namespace {

SupervisedCommand Shell(const std::string& script) {
  SupervisedCommand c;
  c.path = "/bin/sh";
  c.argv = {"sh", "-c", script};
  c.env = {"PATH=/usr/bin:/bin"};
  return c;
}

TEST(SupervisedProcess, ExitResults) {
  const struct {
    const char* script;
    bool ok;
  } kCases[] = {{"exit 0", true}, {"exit 3", false}, {"kill -9 $$", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script);
    auto child = SupervisedProcess::Start(Shell(c.script));
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_TRUE((*child)->Wait(base::Context::Background()).ok());
    EXPECT_EQ((*child)->Exit().ok(), c.ok);
  }
}

TEST(SupervisedProcess, ExitIsBusyWhileRunningAndStopKillsTheGroup) {
  testing::TempDir dir;
  std::string pidfile = dir.Join("grandchild");
  // The child starts a grandchild in its group, records its pid and waits.
  auto child = SupervisedProcess::Start(Shell("sleep 300 & echo $! > " + pidfile + "; wait"));
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE((*child)->Exit().Is(ErrBusy));
  pid_t grandchild = 0;
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::ifstream in(pidfile);
    in >> grandchild;
    if (grandchild == 0) ::usleep(10000);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), (*child)->pid());
  ASSERT_TRUE((*child)->Stop(base::Context::Background()).ok());
  EXPECT_TRUE((*child)->Done());
  // The grandchild was killed with its group: gone, or a zombie awaiting its new parent.
  auto gone = [&] {
    if (::kill(grandchild, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string s;
    std::getline(stat, s);
    return s.empty() || s.find(") Z") != std::string::npos;
  };
  for (int i = 0; i < 500 && !gone(); ++i) ::usleep(10000);
  EXPECT_TRUE(gone());
  EXPECT_TRUE((*child)->Stop(base::Context::Background()).ok());  // a second stop does nothing
}

TEST(SupervisedProcess, ChildIgnoringTermIsKilled) {
  auto child = SupervisedProcess::Start(Shell("trap '' TERM; while :; do sleep 1; done"));
  ASSERT_TRUE(child.ok());
  ::usleep(100000);  // let the shell install its trap
  ASSERT_TRUE((*child)->Stop(base::Context::Background()).ok());
  EXPECT_FALSE((*child)->Exit().ok());
}

TEST(SupervisedProcess, MissingProgramIsAStartError) {
  SupervisedCommand c;
  c.path = "/nonexistent/program";
  auto child = SupervisedProcess::Start(c);
  ASSERT_FALSE(child.ok());
}

TEST(SupervisedProcess, ExtraDescriptorIsThree) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  SupervisedCommand c = Shell("echo hello >&3");
  c.extra_fds = {p[1]};
  auto child = SupervisedProcess::Start(c);
  ASSERT_TRUE(child.ok());
  ::close(p[1]);
  ASSERT_TRUE((*child)->Wait(base::Context::Background()).ok());
  char buf[16] = {};
  EXPECT_EQ(::read(p[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "hello\n");
  ::close(p[0]);
}

}  // namespace
}  // namespace quorvel::runtimeownership
