// A commit killed with SIGKILL before each of its file steps (and right after the Core step)
// must leave every configuration file whole (its old or its new text), a staging directory
// that the next read ignores, and the Core's prior revision unless the Core step finished.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "control/configuration/files.h"
#include "control/configuration/testdata/files_fixture.h"

extern char** environ;

namespace quorvel::configuration {
namespace {

using testfiles::FakeStore;
using testfiles::Home;
using testfiles::StubCompiler;
namespace fs = std::filesystem;

constexpr const char kAfterCore[] = "after core.commit";

SourceFiles Candidate(SourceFiles files) {
  files["quorvel.yaml"] += "# candidate\n";
  files["owners.yaml"] += "# candidate owners\n";
  files.erase("agents.d/home.yaml");
  files["agents.d/second.yaml"] = "display_name: Second\n";
  return files;
}

struct CommitSetup {
  std::unique_ptr<Files> files;
  FakeStore* store;
  PreparedSource current;
  PreparedSource candidate;
  Running before;
  std::unique_ptr<Runtime> runtime;
  int64_t prior = 0;
  int64_t target = 0;
};

// The same revisions in the parent and the child: 1 the current sources, 2 the candidate.
void Build(const std::string& home, FakeStore* store, CommitSetup* s) {
  auto compiler = std::make_shared<StubCompiler>();
  auto ctx = base::Context::Background();
  s->files = *Files::Open(home, compiler, std::chrono::seconds(5));
  s->store = store;
  auto snap = s->files->ReadCurrent(ctx);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  s->current = *PrepareSource(ctx, compiler.get(), snap->bundle);
  s->candidate = *PrepareSource(
      ctx, compiler.get(), *NewSourceBundle(2, Candidate(s->current.bundle.Files)));
  s->prior = store->Add(s->current.EffectiveJSON(), *s->current.BundleJSON());
  s->target = store->Add(s->candidate.EffectiveJSON(), *s->candidate.BundleJSON());
  if (!store->Active()) store->SetActive(s->prior);
  auto saved = store->ActiveConfiguration(ctx);
  s->before = *Running::FromActive(s->current.EffectiveJSON(), &**saved);
  s->runtime = *Runtime::New(s->before);
}

CommitOutcome Commit(CommitSetup& s) {
  return s.files->CommitConfiguration(base::Context::Background(), s.runtime.get(), s.store,
                                      s.target, s.prior, s.before, s.current.bundle.SHA256,
                                      s.candidate, base::Time::FromUnix(1700000000));
}

// Runs in the child process only: commits and kills itself at the named step.
TEST(FilesCrashChild, Run) {
  const char* home = std::getenv("QUORVEL_CRASH_HOME");
  const char* step = std::getenv("QUORVEL_CRASH_STEP");
  if (home == nullptr || step == nullptr) GTEST_SKIP() << "runs only as a crash child";
  FakeStore store(std::string(home) + "/core.state");
  CommitSetup s;
  Build(home, &store, &s);
  const std::string want = step;
  if (want == kAfterCore) {
    store.after_activate = [] { ::kill(::getpid(), SIGKILL); };
  } else {
    s.files->SetStepHook([want](std::string_view name) {
      if (name == want) ::kill(::getpid(), SIGKILL);
      return base::Status();
    });
  }
  (void)Commit(s);
  ::_exit(3);  // the step was never reached
}

int RunChild(const std::string& home, const std::string& step) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("QUORVEL_CRASH_HOME=" + home);
  env_strings.push_back("QUORVEL_CRASH_STEP=" + step);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=FilesCrashChild.Run";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

TEST(FilesCrash, EveryStepLeavesWholeFiles) {
  // Learn the step names from one commit that runs to the end.
  std::vector<std::string> steps;
  {
    Home home;
    home.PutSample();
    FakeStore store;
    CommitSetup s;
    Build(home.path(), &store, &s);
    s.files->SetStepHook([&](std::string_view name) {
      steps.emplace_back(name);
      return base::Status();
    });
    ASSERT_TRUE(Commit(s).ok());
  }
  steps.emplace_back(kAfterCore);
  ASSERT_GT(steps.size(), 10u);
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    Home home;
    home.PutSample();
    const SourceFiles old_files = testhome::ReadHome("home");
    const SourceFiles new_files = Candidate(old_files);
    int status = RunChild(home.path(), step);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // Every file is whole: its old or its new text.
    auto tree = home.Config();
    for (const auto& [path, text] : tree) {
      auto o = old_files.find(path);
      auto n = new_files.find(path);
      bool whole = (o != old_files.end() && o->second == text) ||
                   (n != new_files.end() && n->second == text);
      EXPECT_TRUE(whole) << path;
    }
    for (const auto& [path, text] : old_files) {
      if (new_files.count(path) != 0) {
        EXPECT_EQ(tree.count(path), 1u) << path;
      }
    }
    // The next opening reads the sources and ignores any staging directory left behind.
    FakeStore store(home.path() + "/core.state");
    CommitSetup s;
    Build(home.path(), &store, &s);
    const bool core_done = step == kAfterCore;
    EXPECT_EQ(store.Active(), core_done ? s.target : s.prior);
    if (core_done) {
      EXPECT_EQ(tree, (std::map<std::string, std::string>(new_files.begin(), new_files.end())));
    }
    StubCompiler compiler;
    auto candidate = PrepareSource(base::Context::Background(), &compiler,
                                   *NewSourceBundle(2, new_files));
    ASSERT_TRUE(candidate.ok());
    std::string snapshot = testfiles::ReadFile(home.Join("state/config/active.json"));
    EXPECT_TRUE(snapshot.empty() || snapshot == *sourceSnapshot(candidate->EffectiveJSON()));
  }
}

}  // namespace
}  // namespace quorvel::configuration
