// Leases, release generations and pinned programs across real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/release_generation.h"
#include "control/runtimeownership/update_guard.h"
#include "control/runtimeownership/update_records.h"
#include "releasebuild/generation_writer.h"
#include "runner/proto/descriptor_set.h"
#include "runner/wire/codec.h"
#include "testing/tamper.h"
#include "testing/temp_dir.h"

namespace quorvel::runtimeownership {
namespace {

base::Context Background() { return base::Context::Background(); }

// A child process with a pipe on its standard input (closing it lets the child go) and one
// on its standard output.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The child's next line of output; what came of it when nothing more comes for a minute.
  std::string Line() {
    std::string line;
    char c;
    pollfd p{stdout_, POLLIN, 0};
    while (poll(&p, 1, 60000) == 1 && read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
  }
  void Release() {
    close(stdin_);
    stdin_ = -1;
  }
  void Send(const std::string& line) {
    std::string text = line + "\n";
    EXPECT_EQ(write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
};

class OwnershipProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = QUORVEL_LEASE_HOLDER;
    generation_ = QUORVEL_DEV_GENERATION_DIR;
    ASSERT_FALSE(helper_.empty());
    home_ = tmp_.Join("home");
  }
  std::string helper_;
  std::string generation_;
  quorvel::testing::TempDir tmp_;
  std::string home_;
};

TEST_F(OwnershipProcesses, LeasesExcludeEachOtherAcrossProcessesAndDieWithTheirHolder) {
  {
    base::Status made = releasebuild::MakeHome(home_, generation_);
    ASSERT_TRUE(made.ok()) << made.message();
  }
  auto gate = OpenExisting(home_);
  ASSERT_TRUE(gate.ok());

  // A shared lease in another process: ordinary writers coexist, a bootstrap is refused.
  Child shared(helper_, {"admit", home_});
  ASSERT_EQ(shared.Line(), "ready");
  auto mine = (*gate)->Admit(Background());
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_TRUE((*gate)->AdmitBootstrap(Background()).error().Is(ErrBusy));
  Child refused(helper_, {"bootstrap", home_});
  EXPECT_EQ(refused.Line(), "ownership_busy");
  EXPECT_EQ(refused.Wait(), 3);
  ASSERT_TRUE((*mine)->Close().ok());
  // Killing the holder releases its lock with it.
  shared.Kill();
  auto bootstrap = (*gate)->AdmitBootstrap(Background());
  ASSERT_TRUE(bootstrap.ok()) << bootstrap.error().message();
  ASSERT_TRUE((*bootstrap)->Close().ok());

  // An exclusive holder in another process keeps every writer out until it is killed.
  Child exclusive(helper_, {"bootstrap", home_});
  ASSERT_EQ(exclusive.Line(), "ready");
  EXPECT_TRUE((*gate)->Admit(Background()).error().Is(ErrBusy));
  Child second(helper_, {"admit", home_});
  EXPECT_EQ(second.Line(), "ownership_busy");
  exclusive.Kill();
  auto after = (*gate)->Admit(Background());
  EXPECT_TRUE(after.ok());
}

TEST_F(OwnershipProcesses, TheDevelopmentGenerationVerifiesInAHome) {
  {
    base::Status made = releasebuild::MakeHome(home_, generation_);
    ASSERT_TRUE(made.ok()) << made.message();
  }
  struct stat st;
  ASSERT_EQ(lstat((home_ + "/bin/quorvel").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::string id = std::filesystem::path(generation_).filename().string();
  EXPECT_EQ(std::filesystem::read_symlink(home_ + "/releases/current").string(), id);
  // An empty directory only: a second home in the same place is refused.
  EXPECT_FALSE(releasebuild::MakeHome(home_, generation_).ok());

  auto gate = OpenExisting(home_);
  ASSERT_TRUE(gate.ok());
  auto lease = (*gate)->Admit(Background());
  ASSERT_TRUE(lease.ok());
  ReleaseInspectionOptions options;
  options.ExpectedGenerationID = id;
  options.Sealed = true;
  auto g = (*lease)->InspectReleaseGeneration(Background(), home_ + "/releases/" + id, options);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ((*g)->manifest().target, "x86_64-unknown-linux-gnu");
  EXPECT_EQ((*g)->manifest().buildProfile, "release");
  ASSERT_TRUE((*g)->control().has_value());
  ASSERT_TRUE((*g)->runner().has_value());
  // Both carry the runner protocol's descriptor set as this build compiled it.
  EXPECT_EQ((*g)->control()->descriptor, wire::DescriptorSHA256Hex());
  EXPECT_EQ((*g)->runner()->descriptor, wire::DescriptorSHA256Hex());
  // The runner is a stand-in that refuses to run.
  Child runner(home_ + "/releases/" + id + "/assets/codex-runner-v1/runner", {});
  EXPECT_EQ(runner.Wait(), 78);
  // The programs are stripped; their debug information stays beside the build's
  // generation, and the home holds copies of its own, not links.
  for (const char* member : {"bin/quorvel", "assets/control-v1/control"}) {
    SCOPED_TRACE(member);
    auto program = releasebuild::ReadFile(generation_ + "/" + member);
    ASSERT_TRUE(program.ok());
    EXPECT_NE(program->find(".gnu_debuglink"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(generation_ + ".debug/" + member + ".debug"));
    struct stat copy;
    ASSERT_EQ(lstat((home_ + "/releases/" + id + "/" + member).c_str(), &copy), 0);
    EXPECT_TRUE(S_ISREG(copy.st_mode));
    EXPECT_EQ(copy.st_nlink, 1u);
  }

  // With no update transaction the home reads "allowed", and the stored selection of the
  // current release holds.
  auto authority = portableUpdateRecord((*gate)->directoryFd(), (*gate)->HomeID());
  ASSERT_TRUE(authority.ok());
  EXPECT_EQ(authority->record.authority.state, "allowed");
  updateSelection selection;
  selection.generation = id;
  selection.manifest = (*g)->manifestDigest();
  selection.binary = base::HexLower((*g)->snapshot().files.at("bin/quorvel").digest);
  EXPECT_TRUE(validateUpdateStoredSelection(Background(), gate->get(), selection).ok());
  updateSelection other_binary = selection;
  other_binary.binary = std::string(64, 'e');
  EXPECT_TRUE(
      validateUpdateStoredSelection(Background(), gate->get(), other_binary).Is(ErrRecovery));
}

// A generation whose programs are the helper itself, installed as a home.
std::string HelperHome(
    const std::string& helper, const std::string& home, const std::string& temp,
    std::string descriptor = std::string(experiment::runner::v1::EmbeddedDescriptorSet())) {
  auto bytes = releasebuild::ReadFile(helper);
  EXPECT_TRUE(bytes.ok());
  releasebuild::GenerationSpec spec;
  spec.id = "gen-helper";
  spec.source_revision = std::string(40, 'a');
  spec.quorvel = *bytes;
  spec.control = *bytes;
  spec.descriptor_set = descriptor;
  std::string generation = temp + "/gen-helper";
  EXPECT_TRUE(releasebuild::WriteGeneration(spec, generation, true).ok());
  EXPECT_TRUE(releasebuild::MakeHome(home, generation).ok());
  return home + "/releases/gen-helper";
}

TEST_F(OwnershipProcesses, AProcessStartedFromAGenerationPinsItself) {
  std::string root = HelperHome(helper_, home_, tmp_.path());
  // Started through the home's bin/quorvel link: native, from the real generation directory.
  Child product(home_ + "/bin/quorvel", {"process", home_});
  std::string line = product.Line();
  EXPECT_EQ(product.Wait(), 0) << line;
  EXPECT_EQ(line.rfind("native gen-helper {\"generation_id\":\"gen-helper\"", 0), 0u) << line;
  // The control image carries the runner protocol compiled into the program.
  Child control(root + "/assets/control-v1/control", {"control", home_});
  line = control.Line();
  EXPECT_EQ(control.Wait(), 0) << line;
  EXPECT_EQ(line.rfind("native gen-helper", 0), 0u) << line;
  // The same program outside the home's releases runs in compatibility mode, and cannot
  // start as the control image.
  Child outside(helper_, {"process", home_});
  EXPECT_EQ(outside.Line(), "compatibility  null");
  Child outside_control(helper_, {"control", home_});
  EXPECT_EQ(outside_control.Line(), "startup process generation refused");
}

TEST_F(OwnershipProcesses, HealthReportsAChangedGenerationWithoutReadingItOnRequest) {
  // The watch's line for a change to unhealthy, up to its error.
  const std::string kUnhealthy =
      R"({"event":"release_generation.health","generation_id":"gen-helper","healthy":false,)"
      R"("error":)";
  const struct {
    const char* name;
    const char* member;
    bool held;  // the process holds the file open, so a health check sees its status change
  } kCases[] = {
      {"a pinned program", "assets/control-v1/control", true},
      {"a file only a full verification reads", "assets/control-v1/descriptor.pb", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    quorvel::testing::TempDir tmp;
    const std::string home = tmp.Join("home");
    std::string root = HelperHome(helper_, home, tmp.path());
    Child watcher(home + "/bin/quorvel", {"watch", home});
    ASSERT_EQ(watcher.Line(), "ready");
    watcher.Send("health");
    EXPECT_EQ(watcher.Line(), "healthy gen-helper");
    watcher.Send("verify");
    EXPECT_EQ(watcher.Line(), "verified");
    ASSERT_TRUE(quorvel::testing::FlipByte(root + "/" + c.member).ok());
    watcher.Send("health");
    std::vector<std::string> lines = {watcher.Line()};
    if (c.held) {
      // Reported at once; the watch, woken, verifies in full and logs the change (the two
      // lines in either order).
      lines.push_back(watcher.Line());
      std::sort(lines.begin(), lines.end());
      EXPECT_EQ(lines[0], "ownership_recovery_required");
      EXPECT_EQ(lines[1].rfind(kUnhealthy, 0), 0u) << lines[1];
    } else {
      // The last verdict stands until the watch's period has passed.
      EXPECT_EQ(lines[0], "healthy gen-helper");
      watcher.Send("tick");
      std::string event = watcher.Line();
      EXPECT_EQ(event.rfind(kUnhealthy, 0), 0u) << event;
      watcher.Send("health");
      EXPECT_NE(watcher.Line(), "healthy gen-helper");
    }
    // The watch stops at once although its clock never reaches the next period.
    watcher.Release();
    EXPECT_EQ(watcher.Wait(), 0);
    // A new start from the generation is refused.
    Child again(home + "/bin/quorvel", {"process", home});
    std::string refusal = again.Line();
    EXPECT_EQ(again.Wait(), 3) << refusal;
  }
}

TEST_F(OwnershipProcesses, AControlImageOfAnotherProtocolIsRefused) {
  std::string root = HelperHome(helper_, home_, tmp_.path(), "another protocol");
  Child control(root + "/assets/control-v1/control", {"control", home_});
  EXPECT_EQ(control.Line(), "startup process generation refused");
}

TEST_F(OwnershipProcesses, APinnedProgramRunsTheVerifiedBytesAfterTheFileIsReplaced) {
  std::string root = HelperHome(helper_, home_, tmp_.path());
  auto gate = OpenExisting(home_);
  ASSERT_TRUE(gate.ok());
  auto lease = (*gate)->Admit(Background());
  ASSERT_TRUE(lease.ok());
  ReleaseInspectionOptions options;
  options.Sealed = true;
  auto g = (*lease)->InspectReleaseGeneration(Background(), root, options);
  ASSERT_TRUE(g.ok()) << g.error().message();
  int pinned = (*g)->executable("bin/quorvel");
  ASSERT_GE(pinned, 0);
  // Replace the file on disk.
  std::string path = root + "/bin/quorvel";
  {
    int fd = open((path + ".new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0555);
    std::string script = "#!/bin/sh\necho replaced\n";
    ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(fd);
  }
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
  EXPECT_FALSE((*g)->Revalidate(Background()).ok());
  // Running from the descriptor still runs what was verified.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    char arg0[] = "quorvel";
    char arg1[] = "version";
    char* argv[] = {arg0, arg1, nullptr};
    char* envp[] = {nullptr};
    syscall(SYS_execveat, pinned, "", argv, envp, AT_EMPTY_PATH);
    _exit(127);
  }
  close(out[1]);
  char buf[64] = {};
  ssize_t n = read(out[0], buf, sizeof(buf) - 1);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "lease holder\n");
}

}  // namespace
}  // namespace quorvel::runtimeownership
