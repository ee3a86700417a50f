#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "control/configuration/compiler.h"
#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/testdata/files_fixture.h"

namespace quorvel::configuration {
namespace {

using namespace testfiles;  // NOLINT: the files store fixture, its context and file helpers

class ProtectedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SourceFiles legacy = testhome::ReadHome("migrations/schema-08");
    for (const auto& [p, t] : legacy) home_.Put("config/" + p, t);
    env_.WorkingDirectory = "/";
    env_.CodexBinary = "/opt/codex";
    compiler_ = Compiler::Default().Source(home_.path(), env_, "");
    files_ = *Files::Open(home_.path(), compiler_, std::chrono::seconds(5));
    rollback_ = *NewSourceBundle(1, legacy);
    auto m = Compiler::Default().PrepareMigration(kCtx, rollback_, home_.path(), env_, "");
    ASSERT_TRUE(m.ok()) << m.error().message();
    migration_ = *m;
    forward_ = m->Forward.bundle;
  }
  base::Result<ProtectedConfigurationMigration> Protect() {
    return files_->ProtectMigration(kCtx, 3, rollback_, forward_,
                                    base::Time::FromUnix(1700000000, 120000000));
  }
  std::string Dir(const std::string& id) {
    return home_.Join("migration-bundles/schema-20/" + id);
  }

  Home home_;
  CapturedHydrationEnvironment env_;
  std::shared_ptr<SourceCompiler> compiler_;
  std::unique_ptr<Files> files_;
  SourceBundle rollback_;
  SourceBundle forward_;
  MigrationSource migration_;
  FenceCheck allow_ = [](const base::Context&) { return base::Status(); };
};

TEST_F(ProtectedTest, StoresOnceAndReadsBack) {
  auto first = Protect();
  ASSERT_TRUE(first.ok()) << first.error().message();
  const std::string id = first->MigrationID;
  EXPECT_EQ(id, *ConfigurationMigrationID(kCtx, rollback_, forward_));
  EXPECT_EQ(id[14], '8');
  EXPECT_EQ(first->FromConfigSchema, 8);
  EXPECT_EQ(first->ProtectedRelativePath, "migration-bundles/schema-20/" + id);
  std::string manifest = ReadFile(Dir(id) + "/manifest.json");
  EXPECT_NE(manifest.find(R"("created_at": "2023-11-14T22:13:20.12Z")"), std::string::npos);
  EXPECT_LT(manifest.find("schema_version"), manifest.find("migration_id"));
  auto second = Protect();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->MigrationID, id);
  auto read = files_->ReadProtectedMigration(kCtx, id);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->Rollback.SHA256, rollback_.SHA256);
  EXPECT_EQ(read->Forward.Files, forward_.Files);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(files_->ReadProtectedMigration(kCtx, upper).Is(ErrConfigurationMigration));
  EXPECT_TRUE(files_->ReadProtectedMigration(kCtx, "{" + id + "}").Is(ErrConfigurationMigration));
}

TEST_F(ProtectedTest, ChangedCopiesAreRefused) {
  const std::string id = Protect()->MigrationID;
  const std::string main = Dir(id) + "/rollback/sources/quorvel.yaml";
  const std::string original = ReadFile(main);
  WriteFile(main, original + "# edited\n");
  EXPECT_TRUE(Protect().Is(ErrSourceChanged));
  WriteFile(main, original);
  WriteFile(Dir(id) + "/rollback/sources/config.d/extra.yaml", "x: 1\n");
  EXPECT_TRUE(Protect().Is(ErrSourceBundle));
  fs::remove(Dir(id) + "/rollback/sources/config.d/extra.yaml");
  fs::create_symlink(main, Dir(id) + "/link");
  EXPECT_TRUE(Protect().Is(ErrSourceBundle));
  fs::remove(Dir(id) + "/link");
  const std::string manifest = ReadFile(Dir(id) + "/manifest.json");
  const struct {
    const char* name;
    std::string text;
    const base::Sentinel& want;
  } kCases[] = {
      {"repeated key", "{\"schema_version\": 1," + manifest.substr(1), ErrSourceBundle},
      {"unknown key", "{\"extra\": 1," + manifest.substr(1), ErrSourceBundle},
      {"second value", manifest + "{}", ErrSourceBundle},
      {"negative revision",
       std::string(manifest).replace(manifest.find("\"active_revision\": 3"), 20,
                                     "\"active_revision\": -1"),
       ErrConfigurationMigration},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(Dir(id) + "/manifest.json", c.text);
    EXPECT_TRUE(files_->ReadProtectedMigration(kCtx, id).Is(c.want));
  }
  WriteFile(Dir(id) + "/manifest.json", manifest);
  fs::remove(Dir(id) + "/forward/bundle.json");
  EXPECT_TRUE(files_->ReadProtectedMigration(kCtx, id).Is(ErrNotExist));
}

TEST_F(ProtectedTest, RefusedInputsAndPublication) {
  EXPECT_TRUE(files_->ProtectMigration(kCtx, 1, forward_, forward_, base::Time::FromUnix(1))
                  .Is(ErrConfigurationMigration));
  EXPECT_TRUE(files_->ProtectMigration(kCtx, 1, rollback_, rollback_, base::Time::FromUnix(1))
                  .Is(ErrConfigurationMigration));
  EXPECT_TRUE(files_->ProtectMigration(kCtx, -1, rollback_, forward_, base::Time::FromUnix(1))
                  .Is(ErrConfigurationMigration));
  files_->SetStepHook([](std::string_view step) {
    return step == "migration.protected.publish" ? base::Status(base::Error::Message("stop"))
                                                 : base::Status();
  });
  EXPECT_FALSE(Protect().ok());
  EXPECT_TRUE(fs::is_empty(home_.Join("migration-bundles/schema-20")));
}

TEST_F(ProtectedTest, ActivatingEitherSide) {
  const std::string id = Protect()->MigrationID;
  const std::string forward_json = migration_.Forward.EffectiveJSON();
  EXPECT_TRUE(files_->ActivateProtectedMigrationSource(kCtx, id, false, forward_json, nullptr)
                  .Is(ErrSourceBundle));
  // A target configuration that differs changes nothing.
  std::string other = forward_json;
  other.replace(other.find("\"reasoning_workers\":2"), 21, "\"reasoning_workers\":3");
  auto before = home_.Config();
  EXPECT_TRUE(
      files_->ActivateProtectedMigrationSource(kCtx, id, false, other, allow_).Is(ErrSourceChanged));
  EXPECT_EQ(home_.Config(), before);
  // A failure just before the first change leaves everything.
  files_->SetStepHook([](std::string_view step) {
    return step == "migration.source.before" ? base::Status(base::Error::Message("stop"))
                                             : base::Status();
  });
  EXPECT_FALSE(files_->ActivateProtectedMigrationSource(kCtx, id, false, forward_json, allow_).ok());
  EXPECT_EQ(home_.Config(), before);
  EXPECT_EQ(testfiles::CountPrefixed(home_.path(), ".config-migration-"), 0);
  files_->SetStepHook(nullptr);
  ASSERT_TRUE(files_->ActivateProtectedMigrationSource(kCtx, id, false, forward_json, allow_).ok());
  EXPECT_EQ(home_.Config(),
            (std::map<std::string, std::string>(forward_.Files.begin(), forward_.Files.end())));
  EXPECT_EQ(ReadFile(home_.Join("state/config/active.json")), *sourceSnapshot(forward_json));
  EXPECT_FALSE(fs::exists(home_.Join("config/config.d")));
  // Activating again rewrites the same files.
  ASSERT_TRUE(files_->ActivateProtectedMigrationSource(kCtx, id, false, forward_json, allow_).ok());
  // Restoring takes the composed rollback configuration, in any key order.
  std::string legacy = *ComposeSourceFiles(kCtx, rollback_, "");
  Value v = *configurationRaw(legacy);
  std::string reordered = "{";
  for (auto it = v.map().rbegin(); it != v.map().rend(); ++it) {
    if (reordered.size() > 1) reordered += ", ";
    reordered += base::json::Quote(it->key) + ": " + marshalConfigurationValue(it->value);
  }
  reordered += "}";
  ASSERT_NE(reordered, legacy);
  ASSERT_TRUE(files_->ActivateProtectedMigrationSource(kCtx, id, true, reordered, allow_).ok());
  EXPECT_EQ(home_.Config(),
            (std::map<std::string, std::string>(rollback_.Files.begin(), rollback_.Files.end())));
}

TEST_F(ProtectedTest, OperatorEditAndLateFence) {
  const std::string id = Protect()->MigrationID;
  const std::string forward_json = migration_.Forward.EffectiveJSON();
  WriteFile(home_.Join("config/quorvel.yaml"), ReadFile(home_.Join("config/quorvel.yaml")) + "#\n");
  EXPECT_TRUE(files_->ActivateProtectedMigrationSource(kCtx, id, false, forward_json, allow_)
                  .Is(ErrSourceChanged));
  EXPECT_EQ(testfiles::CountPrefixed(home_.path(), ".config-migration-"), 0);
  WriteFile(home_.Join("config/quorvel.yaml"), rollback_.Files.at("quorvel.yaml"));
  int calls = 0;
  static const base::Sentinel kLost("maintenance hold lost");
  FenceCheck late = [&](const base::Context&) {
    return ++calls == 3 ? base::Status(kLost) : base::Status();
  };
  base::Status s = files_->ActivateProtectedMigrationSource(kCtx, id, false, forward_json, late);
  EXPECT_TRUE(s.Is(ErrFilesRecovery));
  EXPECT_TRUE(s.Is(kLost));
  EXPECT_EQ(home_.Config(),
            (std::map<std::string, std::string>(forward_.Files.begin(), forward_.Files.end())));
  EXPECT_FALSE(fs::exists(home_.Join("state/config/active.json")));
}

}  // namespace
}  // namespace quorvel::configuration
