#include "supervisor/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "supervisor/errors.h"
#include "testing/temp_dir.h"

namespace quorvel::supervisor {
namespace {

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.Join("home");
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
  }
  std::string Run(const std::string& name) const { return home_ + "/run/" + name; }
  std::string Read(const std::string& path) const {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A socket at `path` with a listener that accepts (when `listen` is set).
  base::fs::Fd Bind(const std::string& path, bool listen) {
    base::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
    ::chmod(path.c_str(), 0600);
    return fd;
  }
  testing::TempDir dir_;
  std::string home_;
};

TEST_F(InstanceTest, SecondSupervisorIsRefusedAndTheFirstKeepsEverything) {
  auto first = instance::acquireInstance(base::Context::Background(), home_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  ASSERT_EQ(::stat((home_ + "/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(Run("supervisor.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Read(Run("supervisor.lock")), std::to_string(::getpid()) + "\n");

  auto second = instance::acquireInstance(base::Context::Background(), home_);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrInstance));
  EXPECT_EQ(::stat(Run("supervisor.sock").c_str(), &st), 0);
  EXPECT_EQ(Read(Run("supervisor.lock")), std::to_string(::getpid()) + "\n");

  EXPECT_TRUE((*first)->close().ok());
  EXPECT_NE(::stat(Run("supervisor.sock").c_str(), &st), 0);
  EXPECT_TRUE((*first)->close().ok());  // twice: nothing more
  auto third = instance::acquireInstance(base::Context::Background(), home_);
  EXPECT_TRUE(third.ok());
}

TEST_F(InstanceTest, StaleSocketOfACrashedSupervisorIsRemovedAndTheLockRewritten) {
  ASSERT_EQ(::mkdir((home_ + "/run").c_str(), 0700), 0);
  { base::fs::Fd stale = Bind(Run("supervisor.sock"), false); }  // nobody listens
  {
    std::ofstream lock(Run("supervisor.lock"));
    lock << "123456789\n";
  }
  ::chmod(Run("supervisor.lock").c_str(), 0600);
  auto in = instance::acquireInstance(base::Context::Background(), home_);
  ASSERT_TRUE(in.ok()) << in.error().message();
  EXPECT_EQ(Read(Run("supervisor.lock")), std::to_string(::getpid()) + "\n");
}

TEST_F(InstanceTest, ALiveListenerOrAForeignFileIsNeverRemoved) {
  ASSERT_EQ(::mkdir((home_ + "/run").c_str(), 0700), 0);
  {
    SCOPED_TRACE("someone still serves");
    base::fs::Fd live = Bind(Run("supervisor.sock"), true);
    EXPECT_TRUE(instance::acquireInstance(base::Context::Background(), home_).Is(ErrInstance));
    ::unlink(Run("supervisor.sock").c_str());
  }
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } kCases[] = {
      {"regular file",
       [](const std::string& p) {
         std::ofstream(p) << "x";
         ::chmod(p.c_str(), 0600);
       }},
      {"symbolic link", [](const std::string& p) { ASSERT_EQ(::symlink("/tmp", p.c_str()), 0); }},
      {"socket of mode 0644",
       [this](const std::string& p) {
         base::fs::Fd s = Bind(p, false);
         ::chmod(p.c_str(), 0644);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.make(Run("supervisor.sock"));
    EXPECT_TRUE(instance::acquireInstance(base::Context::Background(), home_).Is(ErrInstance));
    struct stat st {};
    EXPECT_EQ(::lstat(Run("supervisor.sock").c_str(), &st), 0);
    ::unlink(Run("supervisor.sock").c_str());
  }
}

TEST_F(InstanceTest, RefusesUnsafeHomesAndLockFiles) {
  const char* kHomes[] = {"/", "relative/home", "", nullptr};
  for (const char** h = kHomes; *h; ++h) {
    SCOPED_TRACE(*h);
    EXPECT_TRUE(instance::acquireInstance(base::Context::Background(), *h).Is(ErrInstance));
  }
  EXPECT_TRUE(instance::acquireInstance(base::Context::Background(), home_ + "/").Is(ErrInstance));
  ::chmod(home_.c_str(), 0750);
  EXPECT_TRUE(instance::acquireInstance(base::Context::Background(), home_).Is(ErrInstance));
  ::chmod(home_.c_str(), 0700);

  ASSERT_EQ(::mkdir((home_ + "/run").c_str(), 0700), 0);
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } kLocks[] = {
      {"symbolic link",
       [this](const std::string& p) {
         std::ofstream(dir_.Join("elsewhere")) << "";
         ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), p.c_str()), 0);
       }},
      {"two links",
       [this](const std::string& p) {
         std::ofstream(p) << "";
         ::chmod(p.c_str(), 0600);
         ASSERT_EQ(::link(p.c_str(), dir_.Join("second").c_str()), 0);
       }},
      {"mode 0644",
       [](const std::string& p) {
         std::ofstream(p) << "";
         ::chmod(p.c_str(), 0644);
       }},
  };
  for (const auto& c : kLocks) {
    SCOPED_TRACE(c.name);
    c.make(Run("supervisor.lock"));
    EXPECT_TRUE(instance::acquireInstance(base::Context::Background(), home_).Is(ErrInstance));
    ::unlink(Run("supervisor.lock").c_str());
    ::unlink(dir_.Join("second").c_str());
  }
}

TEST_F(InstanceTest, CloseKeepsASocketThatAnotherFileReplaced) {
  auto in = instance::acquireInstance(base::Context::Background(), home_);
  ASSERT_TRUE(in.ok());
  ::unlink(Run("supervisor.sock").c_str());
  base::fs::Fd other = Bind(Run("supervisor.sock"), false);
  base::Status closed = (*in)->close();
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(closed.Is(ErrInstance));
  EXPECT_EQ(closed.message(), "Supervisor instance ownership refused: replaced socket retained");
  struct stat st {};
  EXPECT_EQ(::stat(Run("supervisor.sock").c_str(), &st), 0);
  EXPECT_TRUE((*in)->close().ok());
}

TEST(ParseLockPid, Table) {
  const struct {
    const char* content;
    int want;  // 0: refused
  } kCases[] = {{"4242\n", 4242}, {"  17 \n", 17}, {"1\n", 0},        {"", 0},
                {"12a", 0},       {"-5", 0},       {"99999999999", 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    auto got = ParseLockPid(c.content);
    EXPECT_EQ(got.ok() ? *got : 0, c.want);
  }
}

}  // namespace
}  // namespace quorvel::supervisor
