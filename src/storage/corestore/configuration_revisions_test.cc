// Configuration revisions on the real encrypted database: staging, fenced activation (the
// compare-and-set, conversation generations and context rotations in one transaction) and
// the protected migration records.
#include "storage/corestore/configuration_revisions.h"

#include <gtest/gtest.h>

#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::BootstrapConfiguration;
using testutil::Now;

// The bootstrap configuration with `from` replaced by `to` (which must occur).
std::string Edited(const std::string& from, const std::string& to) {
  std::string text = BootstrapConfiguration();
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class Revisions : public testutil::JobStoreTest {
 protected:
  int64_t ActiveID() { return IntCell("SELECT id FROM config_revisions WHERE active=1"); }
  int64_t Stage(const std::string& json) {
    auto r = store().StageConfiguration(Bg(), json, "owner", std::nullopt, Now());
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->ID : -1;
  }
  void Epoch(const std::string& agent, const std::string& chat, const std::string& state) {
    Exec(
        "INSERT INTO codex_context_epochs(account_id,chat_id,agent_id,epoch,worker_id,"
        "prompt_fingerprint,state,created_at,updated_at) VALUES('telegram-main',?,?,1,'w','fp',"
        "?,?,?)",
        {chat, agent, state, stamp(Now()), stamp(Now())});
  }
};

TEST_F(Revisions, StagingChecksTheConfiguration) {
  const struct {
    const char* name;
    std::string json;
  } kRefused[] = {
      {"schema written 20.0", Edited("\"schema_version\":20", "\"schema_version\":20.0")},
      {"schema written 2e1", Edited("\"schema_version\":20", "\"schema_version\":2e1")},
      {"agent links missing",
       Edited(
           R"("agent_links":[{"from":"main","to":"helper"},{"capabilities":["relay","ask"],"from":"helper","timeout_seconds":120,"to":"main"}],)",
           "")},
      {"agent links an object",
       Edited(
           R"("agent_links":[{"from":"main","to":"helper"},{"capabilities":["relay","ask"],"from":"helper","timeout_seconds":120,"to":"main"}])",
           R"("agent_links":{})")},
      {"routes equal in lower case", Edited(R"("work":{)", R"("Family":{)")},
      {"not canonical", " " + BootstrapConfiguration()},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store().StageConfiguration(Bg(), c.json, "owner", std::nullopt, Now()).Is(ErrData));
  }
  auto staged =
      store().StageConfiguration(Bg(), BootstrapConfiguration(), "", std::string("{}"), Now());
  ASSERT_TRUE(staged.ok());
  EXPECT_FALSE(staged->Active);
  auto read = *store().ConfigurationRevision(Bg(), staged->ID);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *staged);
  EXPECT_EQ(read->Actor, "");
  EXPECT_FALSE(*store().ConfigurationRevision(Bg(), 999));

  EXPECT_TRUE(store().ConfigurationRevisions(Bg(), 1001).Is(ErrData));
  EXPECT_TRUE(store().ConfigurationRevisions(Bg(), -1).Is(ErrData));
  EXPECT_TRUE(store().ConfigurationRevisions(Bg(), 0)->empty());
  auto newest = *store().ConfigurationRevisions(Bg(), 1);
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_EQ(newest[0].ID, staged->ID);

  // A stored digest in upper case fails every read of the row.
  Exec("UPDATE config_revisions SET sha256=upper(sha256) WHERE id=?", {staged->ID});
  EXPECT_TRUE(store().ConfigurationRevision(Bg(), staged->ID).Is(ErrData));
  EXPECT_TRUE(store().ConfigurationRevisions(Bg(), 10).Is(ErrData));
}

TEST_F(Revisions, ActivationIsACompareAndSet) {
  const int64_t bootstrap = ActiveID();
  const int64_t next = Stage(Edited("\"model\":\"local\"", "\"model\":\"other\""));
  const std::string running = BootstrapConfiguration();

  // No expectation while one is active, or a stale one: refused, nothing changed.
  EXPECT_TRUE(store()
                  .ActivateConfigurationFenced(Bg(), next, std::nullopt, running, Now())
                  .Is(ErrConfigurationConflict));
  EXPECT_TRUE(store()
                  .ActivateConfigurationFenced(Bg(), next, next, running, Now())
                  .Is(ErrConfigurationConflict));
  EXPECT_EQ(ActiveID(), bootstrap);

  // The active one again: no writes, nobody woken.
  auto [generation, watch] = store().JobChanges();
  auto same = store().ActivateConfigurationFenced(Bg(), bootstrap, bootstrap, running, Now());
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->Revision.Active);
  EXPECT_TRUE(same->RotatedContexts.empty());
  EXPECT_FALSE(watch->Closed());

  auto activated = store().ActivateConfigurationFenced(Bg(), next, bootstrap, running, Now());
  ASSERT_TRUE(activated.ok()) << activated.status().message();
  EXPECT_EQ(activated->Revision.ID, next);
  EXPECT_TRUE(activated->Revision.Active);
  EXPECT_TRUE(watch->Closed());
  EXPECT_EQ(ActiveID(), next);
  EXPECT_EQ((*store().ActiveConfiguration(Bg()))->ID, next);

  // The committer that planned against the bootstrap revision now loses.
  EXPECT_TRUE(store()
                  .ActivateConfigurationFenced(Bg(), bootstrap, bootstrap, running, Now())
                  .Is(ErrConfigurationConflict));
  EXPECT_TRUE(store().ActivateConfigurationFenced(Bg(), 999, next, running, Now()).Is(ErrData));
}

TEST_F(Revisions, FencesAdvanceGenerationsAndRotateContexts) {
  const int64_t bootstrap = ActiveID();
  // Work in both routed conversations.
  auto [family_job, family_op] = EnqueueOwned("agent_turn", "agent_turn", 1, 0, "-1001");
  Exec("UPDATE accepted_operations SET account_id='telegram-main' WHERE id=?", {family_op});
  Exec("UPDATE jobs SET origin_json=? WHERE id=?",
       {OwningOrigin(family_op, 1, "telegram-main", "-1001"), family_job});
  auto [work_job, work_op] = EnqueueOwned("agent_turn", "agent_turn", 1, 0, "42");
  Exec("UPDATE accepted_operations SET account_id='telegram-main' WHERE id=?", {work_op});
  Exec("UPDATE jobs SET origin_json=? WHERE id=?",
       {OwningOrigin(work_op, 1, "telegram-main", "42"), work_job});
  Epoch("main", "-1001", "active");
  Epoch("helper", "42", "reserved");

  // "work" moves from helper to main; the link to main gets another timeout; the route
  // "family" is renamed without a change of binding.
  std::string target =
      Edited(R"("agent":"helper","conversation":"42")", R"("agent":"main","conversation":"42")");
  target.replace(target.find("\"timeout_seconds\":120"), 21, "\"timeout_seconds\":90");
  target.replace(target.find("\"family\":"), 9, "\"home\":");
  const int64_t next = Stage(target);
  auto activated =
      store().ActivateConfigurationFenced(Bg(), next, bootstrap, BootstrapConfiguration(), At(5));
  ASSERT_TRUE(activated.ok()) << activated.status().message();

  // Only the conversation whose agent changed starts a new generation; its work ends.
  EXPECT_EQ(IntCell("SELECT generation FROM conversation_lanes WHERE chat_id='42'"), 1);
  EXPECT_EQ(IntCell("SELECT count(*) FROM conversation_lanes WHERE chat_id='-1001'"), 0);
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {work_op}), "superseded");
  EXPECT_EQ(TextCell("SELECT error FROM accepted_operations WHERE id=?", {work_op}),
            "conversation binding changed");
  EXPECT_EQ(JobState(work_job), "cancelled");
  EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {family_op}), "queued");
  EXPECT_EQ(JobState(family_job), "queued");
  // helper's outgoing link changed: its contexts rotate, main's stay.
  EXPECT_EQ(activated->RotatedContexts, (std::map<std::string, uint64_t>{{"helper", 1}}));
  EXPECT_EQ(TextCell("SELECT state||'/'||rotation_reason FROM codex_context_epochs WHERE "
                     "agent_id='helper'"),
            "rotated/AgentLinks changed");
  EXPECT_EQ(TextCell("SELECT state FROM codex_context_epochs WHERE agent_id='main'"), "active");
}

TEST_F(Revisions, ActiveRevisionOfAFileThatIsNotOpen) {
  auto read = ReadActiveConfigurationRevision(Bg(), path(), testutil::kKey);
  ASSERT_TRUE(read.ok()) << read.status().message();
  ASSERT_TRUE(*read);
  EXPECT_EQ((*read)->ID, ActiveID());
  EXPECT_TRUE((*read)->Active);
  EXPECT_FALSE(ReadActiveConfigurationRevision(Bg(), path(), testutil::kOtherKey).ok());
  Exec("UPDATE config_revisions SET active=0");
  EXPECT_FALSE(*ReadActiveConfigurationRevision(Bg(), path(), testutil::kKey));
}

TEST_F(Revisions, AFailedActivationLeavesNothingBehind) {
  const int64_t bootstrap = ActiveID();
  Epoch("helper", "42", "active");
  const int64_t next = Stage(
      Edited(R"("agent":"helper","conversation":"42")", R"("agent":"main","conversation":"42")"));
  // A running configuration that does not decode ends the activation before any write.
  EXPECT_FALSE(store().ActivateConfigurationFenced(Bg(), next, bootstrap, "{}", Now()).ok());
  EXPECT_EQ(ActiveID(), bootstrap);
  EXPECT_EQ(IntCell("SELECT count(*) FROM conversation_lanes"), 0);
  EXPECT_EQ(TextCell("SELECT state FROM codex_context_epochs"), "active");
}

TEST(ConfigurationContexts, AddingAndRemovingAgents) {
  configurationFences before = *decodeConfigurationFences(BootstrapConfiguration());
  configurationFences after = before;
  after.addons["new"] = {};
  after.addons.erase("helper");
  after.addons["main"] = {"calendar", "web"};  // the same list in another writing
  auto changed = changedConfigurationContexts(before, after);
  EXPECT_EQ(changed, (std::map<std::string, std::string>{{"helper", "Agent add-ons changed"},
                                                         {"new", "Agent add-ons changed"}}));
  after.links.erase("helper");
  EXPECT_EQ(changedConfigurationContexts(before, after).at("helper"), "AgentLinks changed");
  configurationFences moved = before;
  moved.bindings[{"telegram-main", "7"}] = "main";
  auto bindings = changedConfigurationBindings(before, moved);
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].chat, "7");
}

// ---- protected migrations ----

ConfigurationMigrationMaterial Material(int64_t active) {
  ConfigurationMigrationMaterial m;
  m.MigrationID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  m.FromConfigSchema = 12;
  m.ToConfigSchema = 20;
  m.ActiveRevision = active;
  m.SourceBundleID = "home <legacy> & co";
  m.SourceDigestBefore = std::string(64, 'a');
  m.RollbackBundleDigest = std::string(64, 'b');
  m.ForwardBundleDigest = std::string(64, 'B');  // differs by case only: distinct
  m.ProtectedRelativePath = "state/migrations/one";
  m.ProtectionVerified = true;
  m.CreatedAt = "2025-03-04T12:00:00+02:00";
  return m;
}

TEST(MigrationMaterial, Validation) {
  ConfigurationMigrationMaterial good = Material(1);
  good.CreatedAt = "2025-03-04T10:00:00Z";
  EXPECT_TRUE(validateMigrationMaterial(good).ok());
  const struct {
    const char* name;
    std::function<void(ConfigurationMigrationMaterial&)> edit;
    bool ok;
  } kCases[] = {
      {"to 21", [](auto& m) { m.ToConfigSchema = 21; }, false},
      {"from 7", [](auto& m) { m.FromConfigSchema = 7; }, false},
      {"equal schemas", [](auto& m) { m.FromConfigSchema = 20; }, false},
      {"from 8 to 20", [](auto& m) { m.FromConfigSchema = 8; }, true},
      {"upper-case id", [](auto& m) { m.MigrationID[0] = 'A'; }, false},
      {"time not in the document form", [](auto& m) { m.CreatedAt = "2025-03-04T10:00:00+00:00"; },
       false},
      {"not verified", [](auto& m) { m.ProtectionVerified = false; }, false},
      {"equal bundles", [](auto& m) { m.ForwardBundleDigest = m.RollbackBundleDigest; }, false},
      {"short digest", [](auto& m) { m.SourceDigestBefore.pop_back(); }, false},
      {"blank bundle id", [](auto& m) { m.SourceBundleID = "  "; }, false},
      {"negative revision", [](auto& m) { m.ActiveRevision = -1; }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConfigurationMigrationMaterial m = good;
    c.edit(m);
    EXPECT_EQ(validateMigrationMaterial(m).ok(), c.ok);
  }
  for (const char* path : {"", "/abs", "trailing/", "a//b", "a/./b", "a/../b", "..", "a\\b"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(validRelativeMigrationPath(path));
  }
  EXPECT_TRUE(validRelativeMigrationPath("state/migrations/one"));
}

class Migrations : public testutil::JobStoreTest {};

TEST_F(Migrations, RecordOnceAndReadBack) {
  ConfigurationMigrationMaterial material = Material(1);
  auto record = store().RecordConfigurationMigration(Bg(), material);
  ASSERT_TRUE(record.ok()) << record.status().message();
  EXPECT_EQ(record->CreatedAt, "2025-03-04T10:00:00Z");
  EXPECT_EQ(TextCell("SELECT created_at FROM configuration_migration_records"),
            "2025-03-04T10:00:00+00:00");
  const std::string json = TextCell("SELECT record_json FROM configuration_migration_records");
  EXPECT_NE(json.find(R"("source_bundle_id":"home \u003clegacy\u003e \u0026 co")"),
            std::string::npos)
      << json;
  EXPECT_EQ(*store().RecordConfigurationMigration(Bg(), material), *record);
  EXPECT_EQ(IntCell("SELECT count(*) FROM configuration_migration_records"), 1);
  auto read = *store().ConfigurationMigration(Bg(), material.MigrationID);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *record);
  EXPECT_EQ(read->Material().CreatedAt, record->CreatedAt);

  ConfigurationMigrationMaterial later = material;
  later.CreatedAt = "2025-03-04T11:00:00Z";
  EXPECT_TRUE(store().RecordConfigurationMigration(Bg(), later).Is(ErrData));
  ConfigurationMigrationMaterial dangling = material;
  dangling.MigrationID = "1a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  dangling.ActiveRevision = 999;
  EXPECT_TRUE(store().RecordConfigurationMigration(Bg(), dangling).Is(ErrData));
  EXPECT_TRUE(
      store().ConfigurationMigration(Bg(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D").Is(ErrData));

  // A record whose JSON gained a member, or disagrees with its columns, does not read.
  Exec(
      "UPDATE configuration_migration_records SET record_json=replace(record_json,'{',"
      "'{\"extra\":1,')");
  EXPECT_TRUE(store().ConfigurationMigration(Bg(), material.MigrationID).Is(ErrData));
}

TEST_F(Migrations, LegacyRevisionsAndSelection) {
  const int64_t bootstrap = IntCell("SELECT id FROM config_revisions WHERE active=1");
  for (const char* schema : {"20", "7"}) {
    SCOPED_TRACE(schema);
    EXPECT_TRUE(store()
                    .StageLegacyConfiguration(
                        Bg(), std::string(R"({"schema_version":)") + schema + "}",
                        "local-protected-schema-migration-predecessor", std::nullopt, Now())
                    .Is(ErrData));
  }
  auto legacy = store().StageLegacyConfiguration(Bg(), R"({ "schema_version": 12, "agents": {} })",
                                                 "local-protected-schema-migration-predecessor",
                                                 std::string(R"({"files": {}})"), Now());
  ASSERT_TRUE(legacy.ok()) << legacy.status().message();
  EXPECT_EQ(legacy->JSON, R"({"agents":{},"schema_version":12})");
  EXPECT_EQ(legacy->SHA256, configurationHash(legacy->JSON));
  EXPECT_EQ(legacy->SourceJSON, R"({"files":{}})");

  EXPECT_TRUE(store()
                  .SelectMigrationConfiguration(Bg(), legacy->ID, legacy->ID)
                  .Is(ErrConfigurationConflict));
  auto selected = store().SelectMigrationConfiguration(Bg(), legacy->ID, bootstrap);
  ASSERT_TRUE(selected.ok()) << selected.status().message();
  EXPECT_TRUE(selected->Active);
  EXPECT_EQ(IntCell("SELECT id FROM config_revisions WHERE active=1"), legacy->ID);
  ASSERT_TRUE(store().SelectMigrationConfiguration(Bg(), bootstrap, legacy->ID).ok());

  Exec(
      "INSERT INTO config_revisions(created_at,actor,config_json,sha256,active) "
      "VALUES(?,'x','{\"schema_version\":21}',?,0)",
      {stamp(Now()), configurationHash(R"({"schema_version":21})")});
  const int64_t future = IntCell("SELECT max(id) FROM config_revisions");
  EXPECT_TRUE(store().SelectMigrationConfiguration(Bg(), future, bootstrap).Is(ErrData));
  EXPECT_EQ(IntCell("SELECT id FROM config_revisions WHERE active=1"), bootstrap);
}

}  // namespace
}  // namespace quorvel::corestore
