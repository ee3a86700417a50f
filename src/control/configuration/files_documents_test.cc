#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/testdata/files_fixture.h"

namespace quorvel::configuration {
namespace {

using namespace testfiles;  // NOLINT: the files store fixture, its context and file helpers

class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.PutSample();
    files_ = *Files::Open(home_.path(), std::make_shared<testfiles::StubCompiler>(),
                          std::chrono::seconds(5));
  }
  base::Status Persist(std::string_view text) {
    return files_->PersistHouseDocument(kCtx, text, allow_, &clock_);
  }
  Home home_;
  std::unique_ptr<Files> files_;
  base::FakeClock clock_;
  FenceCheck allow_ = [](const base::Context&) { return base::Status(); };
};

TEST_F(DocumentsTest, HouseDocumentLimitsAndHistory) {
  base::Status big = Persist(std::string(65537, 'x'));
  EXPECT_TRUE(big.Is(ErrSourceBundle));
  EXPECT_EQ(big.message(), "house document persistence failed");
  EXPECT_TRUE(Persist(" \t\xE2\x80\x8E\n").Is(ErrSourceBundle));  // white space and a mark
  ASSERT_TRUE(Persist(std::string(65536, 'a')).ok());
  EXPECT_EQ(ReadFile(home_.Join("house.md")).size(), 65537u);
  EXPECT_FALSE(fs::exists(home_.Join("state/context/house-history")));
  clock_.SetWall(base::WallTime(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(Persist("second\xE2\x80\xAE text").ok());
  EXPECT_EQ(ReadFile(home_.Join("house.md")), "second text\n");
  auto history = testfiles::Tree(home_.Join("state/context/house-history"));
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history.begin()->first, "house-1700000000000000000.md");
  EXPECT_EQ(history.begin()->second.size(), 65537u);
  EXPECT_FALSE(fs::exists(home_.Join(".house.md.tmp")));
  struct stat st{};
  ::stat(home_.Join("state/context").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DocumentsTest, HouseDocumentRefusesForeignFiles) {
  ASSERT_TRUE(Persist("first").ok());
  ::chmod(home_.Join("house.md").c_str(), 0644);
  base::Status open = Persist("x");
  EXPECT_TRUE(open.Is(ErrSourceBundle));
  ASSERT_NE(open.error().As<HouseDocumentFailure>(), nullptr);
  EXPECT_FALSE(open.error().As<HouseDocumentFailure>()->Activated);
  ::chmod(home_.Join("house.md").c_str(), 0600);
  fs::create_hard_link(home_.Join("house.md"), home_.Join("second-link"));
  EXPECT_TRUE(Persist("x").Is(ErrSourceBundle));
  fs::remove(home_.Join("second-link"));
  // A staging file left behind is never adopted.
  WriteFile(home_.Join(".house.md.tmp"), "left over");
  EXPECT_FALSE(Persist("x").ok());
  EXPECT_EQ(ReadFile(home_.Join(".house.md.tmp")), "left over");
  fs::remove(home_.Join(".house.md.tmp"));
  // A context directory open to others is refused; the fence is asked.
  fs::create_directories(home_.Join("state/context"));
  ::chmod(home_.Join("state").c_str(), 0700);
  ::chmod(home_.Join("state/context").c_str(), 0755);
  EXPECT_TRUE(Persist("x").Is(ErrSourceBundle));
  ::chmod(home_.Join("state/context").c_str(), 0700);
  static const base::Sentinel kFence("fence lost");
  EXPECT_TRUE(files_->PersistHouseDocument(kCtx, "x", [](const base::Context&) {
                      return base::Status(kFence);
                    }).Is(kFence));
  EXPECT_EQ(ReadFile(home_.Join("house.md")), "first\n");
}

TEST_F(DocumentsTest, FirstWriteRacingAnotherWriter) {
  files_->SetStepHook([&](std::string_view step) {
    if (step == "house_staged") WriteFile(home_.Join("house.md"), "someone else");
    return base::Status();
  });
  EXPECT_TRUE(Persist("mine").Is(ErrSourceChanged));
  EXPECT_EQ(ReadFile(home_.Join("house.md")), "someone else");
  EXPECT_FALSE(fs::exists(home_.Join(".house.md.tmp")));
}

TEST_F(DocumentsTest, AgentDocumentsAndPresence) {
  for (std::string bad : {"a.b", "a/b", ""}) {
    EXPECT_TRUE(files_->AgentDocuments(kCtx, bad).Is(ErrSourceBundle)) << bad;
  }
  auto none = files_->AgentDocuments(kCtx, std::string(200, 'a'));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE((*none)["persona"].has_value());
  fs::create_directories(home_.Join("agents/home"));
  ::chmod(home_.Join("agents").c_str(), 0700);
  ::chmod(home_.Join("agents/home").c_str(), 0700);
  WriteFile(home_.Join("agents/home/persona.md"), std::string(65536, 'p'));
  WriteFile(home_.Join("agents/home/heartbeat.md"), "beat \xE2\x80\xAEnow");
  auto docs = files_->AgentDocuments(kCtx, "home");
  ASSERT_TRUE(docs.ok()) << docs.error().message();
  EXPECT_EQ((*docs)["persona"]->size(), 65536u);
  EXPECT_EQ(*(*docs)["heartbeat"], "beat now");
  EXPECT_FALSE((*docs)["tools"].has_value());
  auto presence = files_->DocumentPresence(kCtx, "home");
  ASSERT_TRUE(presence.ok());
  EXPECT_EQ(*presence, (DocumentPresenceMap{
                           {"heartbeat", true}, {"house", false}, {"persona", true}, {"tools", false}}));
  ASSERT_TRUE(Persist("house").ok());
  EXPECT_TRUE((*files_->DocumentPresence(kCtx, "home"))["house"]);
  ::chmod(home_.Join("house.md").c_str(), 0644);
  EXPECT_TRUE(files_->DocumentPresence(kCtx, "home").Is(ErrSourceBundle));
  WriteFile(home_.Join("agents/home/persona.md"), std::string(65537, 'p'));
  EXPECT_TRUE(files_->AgentDocuments(kCtx, "home").Is(ErrSourceBundle));
  fs::remove(home_.Join("agents/home/persona.md"));
  fs::create_symlink(home_.Join("agents/home/heartbeat.md"), home_.Join("agents/home/tools.md"));
  EXPECT_TRUE(files_->AgentDocuments(kCtx, "home").Is(ErrSourceBundle));
  fs::remove(home_.Join("agents/home/tools.md"));
  ::chmod(home_.Join("agents/home").c_str(), 0750);
  EXPECT_TRUE(files_->AgentDocuments(kCtx, "home").Is(ErrSourceBundle));
}

TEST_F(DocumentsTest, LogTails) {
  EXPECT_TRUE(files_->InspectLogTails(kCtx, [](std::string_view, std::string, bool) {
                        return base::Status();
                      }).Is(ErrNotExist));
  const std::string logs = home_.Join("state/logs/");
  WriteFile(logs + "exact.ndjson", std::string(kLogTailByteLimit, 'e'));
  std::string longer = "first line\n" + std::string(kLogTailByteLimit - 1, 'x');  // 10 bytes more
  WriteFile(logs + "long.ndjson.1", longer);
  WriteFile(logs + "noline.ndjson", std::string(kLogTailByteLimit + 5, 'n'));
  WriteFile(logs + "other.txt", "skip");
  fs::create_symlink(logs + "exact.ndjson", logs + "link.ndjson");
  ::chmod(home_.Join("state").c_str(), 0700);
  std::map<std::string, std::pair<size_t, bool>> seen;
  ASSERT_TRUE(files_->InspectLogTails(kCtx, [&](std::string_view name, std::string bytes,
                                                bool truncated) {
                      seen[std::string(name)] = {bytes.size(), truncated};
                      return base::Status();
                    }).ok());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen["exact.ndjson"], std::make_pair(kLogTailByteLimit, false));
  EXPECT_EQ(seen["long.ndjson.1"], std::make_pair(kLogTailByteLimit - 1, true));
  EXPECT_EQ(seen["noline.ndjson"], std::make_pair(kLogTailByteLimit, true));
  fs::create_hard_link(logs + "exact.ndjson", logs + "../hard");
  EXPECT_TRUE(files_->InspectLogTails(kCtx, [](std::string_view, std::string, bool) {
                        return base::Status();
                      }).Is(ErrSourceBundle));
  EXPECT_EQ(AgentDocumentsImplementationDigest().size(), 64u);
  EXPECT_EQ(HouseDocumentImplementationDigest().size(), 64u);
}

}  // namespace
}  // namespace quorvel::configuration
