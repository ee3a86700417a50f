// The configuration commit on the real encrypted Core store: a commit activates the new
// revision with its fences, and a committer that planned against a revision that is no
// longer active is refused with the package's conflict and restores its files.
#include "control/configuration/core_store_adapter.h"

#include <gtest/gtest.h>

#include "control/configuration/errors.h"
#include "control/configuration/testdata/files_fixture.h"
#include "storage/corestore/create.h"
#include "storage/corestore/errors.h"

namespace quorvel::configuration {
namespace {

using testfiles::Home;
using testfiles::ReadFile;

const std::string kKey = "x'5C1A4F0E9B7D3A2C6E8F1B4D7A9C2E5F0B3D6A8C1E4F7B9D2A5C8E0F3B6D9A1C'";

// Compiles a bundle into a canonical schema-20 configuration that the Core store's fences
// read: one agent routed to one conversation, marked with the bundle's digest.
class FencedCompiler : public SourceCompiler {
 public:
  base::Result<std::string> CompileSource(const base::Context&,
                                          const SourceBundle& bundle) override {
    return R"({"agent_links":[],"agents":{"main":{}},"bundle":")" + bundle.SHA256 +
           R"(","routing":{"routes":{"home":{"account":"tg","agent":"main","conversation":"1"}}},"schema_version":20})";
  }
  base::Status InspectSource(const base::Context&, const SourceBundle&) override {
    return base::Status();
  }
  base::Result<uint16_t> SourceSchema(const base::Context& ctx, std::string_view text) override {
    return SourceSchemaText(ctx, text);
  }
};

class CoreStoreCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = base::Context::Background();
    home_.PutSample();
    files_ = *Files::Open(home_.path(), compiler_, std::chrono::seconds(5));
    auto snap = files_->ReadCurrent(ctx);
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    current_ = *PrepareSource(ctx, compiler_.get(), snap->bundle);
    SourceFiles next = current_.bundle.Files;
    next["quorvel.yaml"] += "# candidate\n";
    candidate_ = *PrepareSource(ctx, compiler_.get(), *NewSourceBundle(2, next));
    base::Status created = corestore::CreateExclusive(ctx, dir_.Join("quorvel.db"), kKey,
                                                      current_.EffectiveJSON(), Now(), &core_);
    ASSERT_TRUE(created.ok()) << created.message();
    store_ = std::make_unique<CoreConfigurationStore>(core_.get());
    auto active = store_->ActiveConfiguration(ctx);
    ASSERT_TRUE(active.ok() && *active);
    prior_ = (*active)->ID;
    before_ = *Running::FromActive(current_.EffectiveJSON(), &**active);
    runtime_ = *Runtime::New(before_);
    auto staged = core_->StageConfiguration(ctx, candidate_.EffectiveJSON(), "owner",
                                            *candidate_.BundleJSON(), Now());
    ASSERT_TRUE(staged.ok()) << staged.status().message();
    target_ = staged->ID;
  }
  static base::Time Now() { return base::Time::FromUnix(1700000000); }

  CommitOutcome Commit(int64_t expected) {
    return files_->CommitConfiguration(base::Context::Background(), runtime_.get(), store_.get(),
                                       target_, expected, before_, current_.bundle.SHA256,
                                       candidate_, Now());
  }

  testing::TempDir dir_;
  Home home_;
  std::shared_ptr<SourceCompiler> compiler_ = std::make_shared<FencedCompiler>();
  std::unique_ptr<Files> files_;
  std::unique_ptr<corestore::Store> core_;
  std::unique_ptr<CoreConfigurationStore> store_;
  PreparedSource current_;
  PreparedSource candidate_;
  Running before_;
  std::unique_ptr<Runtime> runtime_;
  int64_t prior_ = 0;
  int64_t target_ = 0;
};

TEST_F(CoreStoreCommit, CommitsTheRevision) {
  auto [generation, watch] = core_->JobChanges();
  CommitOutcome out = Commit(prior_);
  ASSERT_TRUE(out.ok()) << out.Status.message();
  ASSERT_TRUE(out.Commit && out.Commit->Active);
  EXPECT_TRUE(out.Commit->CoreCommitted);
  EXPECT_EQ(out.Commit->Active->ID, target_);
  EXPECT_EQ((*core_->ActiveConfiguration(base::Context::Background()))->ID, target_);
  EXPECT_TRUE(watch->Closed());
  EXPECT_EQ(ReadFile(home_.Join("state/config/active.json")),
            *sourceSnapshot(candidate_.EffectiveJSON()));
  auto read = *store_->GetConfigurationRevision(base::Context::Background(), target_);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Active);
  EXPECT_EQ(read->SourceJSON, *candidate_.BundleJSON());
}

TEST_F(CoreStoreCommit, AStaleExpectedRevisionConflicts) {
  // Another committer moved the active revision after this one planned against `prior_`.
  auto other = core_->StageConfiguration(base::Context::Background(), current_.EffectiveJSON(),
                                         "other", std::nullopt, Now());
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(core_
                  ->ActivateConfigurationFenced(base::Context::Background(), other->ID, prior_,
                                                current_.EffectiveJSON(), Now())
                  .ok());
  CommitOutcome out = Commit(prior_);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.Status.Is(ErrConfigurationConflict));
  EXPECT_EQ((*core_->ActiveConfiguration(base::Context::Background()))->ID, other->ID);
  EXPECT_FALSE(std::filesystem::exists(home_.Join("state/config/active.json")));
  auto direct = store_->ActivateConfigurationFenced(base::Context::Background(), target_, prior_,
                                                    current_.EffectiveJSON(), Now());
  EXPECT_TRUE(direct.Is(ErrConfigurationConflict));
  EXPECT_TRUE(direct.Is(corestore::ErrConfigurationConflict));
  EXPECT_EQ(direct.error().message(), "active configuration changed before commit");
  EXPECT_FALSE(*store_->GetConfigurationRevision(base::Context::Background(), 999));
}

}  // namespace
}  // namespace quorvel::configuration
