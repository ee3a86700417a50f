#include <gtest/gtest.h>

#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/testdata/files_fixture.h"

namespace quorvel::configuration {
namespace {

using namespace testfiles;  // NOLINT: the files store fixture, its context and file helpers

class EditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.PutSample();
    files_ = *Files::Open(home_.path(), compiler_, std::chrono::seconds(5));
    current_ = files_->ReadCurrent(kCtx)->bundle;
  }
  PreparedSource Candidate(const SourceFiles& files) {
    auto p = PrepareSource(kCtx, compiler_.get(), *NewSourceBundle(2, files));
    EXPECT_TRUE(p.ok());
    return *p;
  }
  int Leftovers() {
    int n = 0;
    for (const auto& e : fs::recursive_directory_iterator(home_.Join("config"))) {
      if (e.path().filename().string().rfind(".config-edit-", 0) == 0) ++n;
    }
    return n;
  }
  Home home_;
  std::shared_ptr<SourceCompiler> compiler_ = std::make_shared<testfiles::StubCompiler>();
  std::unique_ptr<Files> files_;
  SourceBundle current_;
};

TEST_F(EditTest, ReplacesExactlyOneFile) {
  SourceFiles next = current_.Files;
  next["agents.d/home.yaml"] += "# note\n";
  ASSERT_TRUE(files_->EditSourceFile(kCtx, current_.SHA256, Candidate(next)).ok());
  EXPECT_EQ(ReadFile(home_.Join("config/agents.d/home.yaml")), next["agents.d/home.yaml"]);
  EXPECT_EQ(Leftovers(), 0);
  // The same candidate against the sources it was based on is now stale.
  EXPECT_TRUE(files_->EditSourceFile(kCtx, current_.SHA256, Candidate(next)).Is(ErrSourceChanged));
  // A candidate equal to the disk writes nothing and succeeds.
  auto now = files_->ReadCurrent(kCtx)->bundle;
  EXPECT_TRUE(files_->EditSourceFile(kCtx, now.SHA256, Candidate(now.Files)).ok());
}

TEST_F(EditTest, RefusesWiderChanges) {
  SourceFiles two = current_.Files;
  two["owners.yaml"] += "#\n";
  two["channels.yaml"] += "#\n";
  EXPECT_TRUE(files_->EditSourceFile(kCtx, current_.SHA256, Candidate(two)).Is(ErrSourceBundle));
  SourceFiles added = current_.Files;
  added["agents.d/new.yaml"] = "x: 1\n";
  EXPECT_TRUE(files_->EditSourceFile(kCtx, current_.SHA256, Candidate(added)).Is(ErrSourceBundle));
  EXPECT_EQ(home_.Config(),
            (std::map<std::string, std::string>(current_.Files.begin(), current_.Files.end())));
}

TEST_F(EditTest, ChangesDuringTheEditAreDetected) {
  SourceFiles next = current_.Files;
  next["owners.yaml"] += "# mine\n";
  files_->SetStepHook([&](std::string_view step) {
    if (step == "source.edit.publish") WriteFile(home_.Join("config/retention.yaml"), "# hand\n");
    return base::Status();
  });
  EXPECT_TRUE(files_->EditSourceFile(kCtx, current_.SHA256, Candidate(next)).Is(ErrSourceChanged));
  EXPECT_EQ(ReadFile(home_.Join("config/retention.yaml")), "# hand\n");
  EXPECT_EQ(ReadFile(home_.Join("config/owners.yaml")), current_.Files.at("owners.yaml"));
  EXPECT_EQ(Leftovers(), 0);
  // The managed directory swapped for another one.
  WriteFile(home_.Join("config/retention.yaml"), current_.Files.at("retention.yaml"));
  SourceFiles agent = current_.Files;
  agent["agents.d/home.yaml"] += "# mine\n";
  files_->SetStepHook([&](std::string_view step) {
    if (step == "source.edit.publish") {
      fs::rename(home_.Join("config/agents.d"), home_.Join("agents.old"));
      fs::create_directories(home_.Join("config/agents.d"));
      ::chmod(home_.Join("config/agents.d").c_str(), 0700);
      fs::copy(home_.Join("agents.old/home.yaml"), home_.Join("config/agents.d/home.yaml"));
    }
    return base::Status();
  });
  EXPECT_TRUE(files_->EditSourceFile(kCtx, current_.SHA256, Candidate(agent)).Is(ErrSourceChanged));
  EXPECT_EQ(ReadFile(home_.Join("config/agents.d/home.yaml")), current_.Files.at("agents.d/home.yaml"));
}

}  // namespace
}  // namespace quorvel::configuration
