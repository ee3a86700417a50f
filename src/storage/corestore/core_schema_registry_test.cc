// The built-in core schema registry creates a complete core database: every table, index
// and trigger the store relies on, with the ledger and meta rows that creation writes, on
// the real encrypted engine.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/time.h"
#include "storage/corestore/create.h"
#include "storage/corestore/schema_check.h"
#include "storage/corestore/schema_registry.h"
#include "storage/corestore/store.h"
#include "storage/corestore/testdata/test_util.h"
#include "storage/corestore/timestamps.h"
#include "testing/temp_dir.h"

namespace quorvel::corestore {
namespace {

using nlohmann::json;

constexpr int kLedgerEntries = 45;

// The tables a fresh database holds, full-text shadow tables included.
const char* const kFreshTables[] = {
    "schema_meta",
    "config_revisions",
    "messages",
    "imported_history_sources",
    "message_media",
    "message_media_items",
    "message_lifecycle_events",
    "messages_fts",
    "messages_fts_data",
    "messages_fts_idx",
    "messages_fts_docsize",
    "messages_fts_config",
    "chat_settings",
    "voice_settings",
    "outbound_messages",
    "message_transport_aliases",
    "delivery_receipts",
    "chat_presence",
    "approvals",
    "approval_previews",
    "addon_run_leases",
    "approval_prompts",
    "activities",
    "audit_log",
    "agent_escalations",
    "agent_escalation_notes",
    "schedules",
    "jobs",
    "conversation_lanes",
    "accepted_operations",
    "operation_attempts",
    "effect_intents",
    "derivative_lineage",
    "job_attempts",
    "job_delivery_items",
    "tool_effects",
    "retention_holds",
    "job_queue_turns",
    "artifacts",
    "artifact_scopes",
    "artifact_retention",
    "agent_runs",
    "codex_threads",
    "codex_context_epochs",
    "thread_telemetry",
    "outbox",
    "schedule_runs",
    "semantic_index_generations",
    "semantic_agent_scopes",
    "semantic_reference_scopes",
    "transcripts",
    "admin_sessions",
    "admin_credentials",
    "transport_health",
    "delivery_account_governors",
    "history_imports",
    "role_health",
    "management_proposals",
    "session_branches",
    "session_turns",
    "tasks",
    "task_events",
    "interactions",
    "provider_polls",
    "provider_poll_answers",
    "extension_packages",
    "event_deliveries",
    "runtime_events",
    "sticker_assets",
    "sticker_semantic_bindings",
    "sticker_origins",
    "sticker_candidate_handles",
    "sticker_backfill_attempts",
    "governed_workspaces",
    "workspace_grants",
    "workspace_entity_types",
    "workspace_entity_type_grants",
    "workspace_schema_revisions",
    "workspace_schema_policy_manifests",
    "workspace_entities",
    "workspace_entity_revisions",
    "workspace_field_annotations",
    "workspace_import_draft_sources",
    "workspace_field_conflicts",
    "workspace_entity_aliases",
    "workspace_drafts",
    "workspace_import_manifests",
    "workspace_draft_patches",
    "workspace_draft_rebases",
    "workspace_draft_conflicts",
    "workspace_evidence",
    "workspace_write_receipts",
    "workspace_change_sets",
    "workspace_change_set_items",
    "agent_filesystem_workspaces",
    "agent_filesystem_operations",
    "agent_filesystem_executions",
    "workspace_schema_proposals",
    "core_schema_migrations",
    "conversation_events",
    "conversation_event_content_parts",
    "conversation_event_relations",
    "conversation_event_derivatives",
    "run_input_events",
    "run_input_targets",
    "run_representations",
    "response_anchors",
    "conversation_turn_members",
    "conversation_retry_previews",
    "chat_sessions",
    "conversation_setting_overrides",
    "configuration_proposals",
    "configuration_action_items",
    "configuration_source_observations",
    "configuration_migration_records",
    "release_generation_migration_bindings",
    "notifications",
    "review_sessions",
    "review_session_members",
    "clarification_requests",
    "clarification_request_questions",
    "clarification_responses",
    "task_results",
    "task_result_artifacts",
    "task_result_evidence",
    "notification_members",
    "task_completion_digests",
    "task_completion_digest_members",
    "conversation_delivery_preferences",
    "storage_inventory_snapshots",
    "storage_inventory_entries",
    "maintenance_runs",
    "maintenance_run_pages",
    "agent_file_roots",
    "agent_file_entries",
    "agent_file_mutations",
    "blob_lifecycle_records",
    "release_generation_records",
    "release_verification_records",
    "release_activation_records",
    "release_bootstrap_actions",
    "backup_catalog_entries",
    "transport_group_buffers",
    "transport_group_buffer_members",
    "general_capability_descriptors",
    "general_agent_objects",
    "general_agent_events",
    "general_agent_idempotency",
    "general_artifact_renditions",
    "general_validation_runs",
    "general_task_effects",
    "sentinel_mode_revisions",
    "sentinel_transition_plans",
    "sentinel_message_ledger",
    "sentinel_jobs",
    "sentinel_attempts",
    "sentinel_evidence_index",
    "sentinel_schema_resolutions",
    "sentinel_semantic_events",
    "sentinel_receipts_v2",
    "sentinel_consumer_cursors",
    "sentinel_watch_runtime",
    "sentinel_delivery_ledger",
    "sentinel_participation_candidates",
    "sentinel_profile_observations",
    "sentinel_learning_reviews",
    "sentinel_topic_states",
    "sentinel_health_observations",
    "sentinel_skip_counters",
    "sentinel_qualification_manifests",
    "sentinel_budget_daily",
    "sentinel_budget_reservations",
    "sentinel_canary_receipts",
    "sentinel_direct_proposals",
    "sentinel_qualification_artifacts",
    "sentinel_evidence_fts",
    "sentinel_evidence_fts_data",
    "sentinel_evidence_fts_idx",
    "sentinel_evidence_fts_content",
    "sentinel_evidence_fts_docsize",
    "sentinel_evidence_fts_config",
    "sentinel_semantic_binding",
    "workspace_media_assets",
    "workspace_revision_media",
    "continuity_patches",
    "semantic_source_work",
    "semantic_scope_work",
    "compatibility_cleanup_audits",
    "operational_retention_state",
    "operational_retention_counts",
    "semantic_retention_state",
    "group_participant_mutes",
    "muted_message_exclusions",
    "storm_inputs",
    "storm_breakers",
    "storm_effects",
    "reasoning_chains",
    "reasoning_attempts",
    "reasoning_cooldowns",
    "storm_replay_meta",
    "storm_replay_pages",
    "reasoning_spend",
    "skill_definitions",
    "skill_revisions",
    "skill_assignments",
    "workspace_record_submissions",
    "agent_group_revisions",
    "continuation_intents",
    "conversation_snapshots",
    "conversation_snapshot_members",
    "conversation_snapshot_sources",
    "run_context_revisions",
    "run_context_revision_items",
    "run_start_projections",
    "web_image_references",
    "continuation_inputs",
    "research_browser_budgets",
};

// Column-shape probes: each prepares only when the table and every listed column exist.
const char* const kColumnProbes[] = {
    "SELECT id,config_json,sha256,active,source_bundle_json,"
    "source_sha256 FROM config_revisions LIMIT 0",
    "SELECT id,created_at,actor FROM config_revisions LIMIT 0",
    "SELECT id,password_hash,created_at,updated_at FROM admin_credentials LIMIT 0",
    "SELECT agent_id,state,rotation_reason,updated_at FROM codex_context_epochs LIMIT 0",
    "SELECT id,token_hash,csrf_token,created_at,expires_at,revoked_at,"
    "owner_id FROM admin_sessions LIMIT 0",
    "SELECT notification_id,schema_version,kind,severity,destination_kind,destination_key,"
    "dedupe_key,lifecycle_state,delivery_state,state_revision,notification_json,claim_id,"
    "claimed_by,claim_expires_at,delivery_attempts,next_eligible_delivery_at,"
    "last_delivery_error,created_at,updated_at,acknowledged_at,delivered_at,"
    "resolved_at FROM notifications LIMIT 0",
    "SELECT notification_id,member_ordinal,resource_kind,resource_id,"
    "resource_digest FROM notification_members LIMIT 0",
    "SELECT result_id,schema_version,commit_id,commit_digest,idempotency_key,task_id,"
    "thread_id,turn_id,terminal_state,account_id,chat_id,destination_id,raw_answer_digest,"
    "finalized_json,delivery_json,delivery_projection_json,created_at,completed_at,"
    "persisted_at FROM task_results LIMIT 0",
    "SELECT result_id,artifact_ordinal,artifact_id,digest,"
    "artifact_json FROM task_result_artifacts LIMIT 0",
    "SELECT result_id,evidence_ordinal,evidence_json,"
    "evidence_digest FROM task_result_evidence LIMIT 0",
    "SELECT digest_id,result_id,member_ordinal,task_id,member_json,member_digest,"
    "added_at FROM task_completion_digest_members LIMIT 0",
    "SELECT digest_id,schema_version,destination_id,account_id,chat_id,lifecycle_state,"
    "state_revision,digest_json,opened_at,closes_at,updated_at,closed_at,"
    "delivered_at FROM task_completion_digests LIMIT 0",
    "SELECT preference_id,schema_version,account_id,chat_id,state_revision,success_mode,"
    "source,preference_json,created_at,"
    "updated_at FROM conversation_delivery_preferences LIMIT 0",
    "SELECT id,state,task_json,created_at,updated_at FROM tasks LIMIT 0",
    "SELECT id,task_id,timestamp,kind,payload_json FROM task_events LIMIT 0",
    "SELECT event_id,schema_version,kind,timestamp,source,account_id,chat_id,agent_id,"
    "payload_json,sequence FROM runtime_events LIMIT 0",
    "SELECT session_id,schema_version,account_id,conversation_id,agent_id,title,state,"
    "revision,session_generation,queue_generation,partial_generation,attachment_generation,"
    "snapshot_json,queue_json,partials_json,attachment_leases_json,first_event_sequence,"
    "last_event_sequence,parent_session_id,created_at,updated_at,"
    "archived_at FROM chat_sessions LIMIT 0",
    "SELECT id,code,scope_json,scope_digest,status,requested_by,requested_at,expires_at,"
    "consumed_at,decided_at,decided_by FROM approvals LIMIT 0",
    "SELECT approval_id,preview_digest,preview_json,"
    "created_at FROM approval_previews LIMIT 0",
    "SELECT approval_id,account_id,chat_id,owner_id,origin_account_id,origin_chat_id,"
    "origin_label,result_account_id,result_chat_id,transport_message_id,"
    "created_at FROM approval_prompts LIMIT 0",
    "SELECT terminal_at,cleanup_state,cleanup_attempts,cleanup_error,cleanup_attempted_at,"
    "cleaned_at FROM approval_prompts LIMIT 0",
    "SELECT operation_id,slot,kind,request_digest,request_json,state,provider_transport_id,"
    "provider_outcome_json,last_error,updated_at FROM effect_intents LIMIT 0",
    "SELECT id,root_operation_id,source_operation_id,reference_kind,reference_id,revision,"
    "evidence_json,inline_run_id,consumer_operation_id,disposition,reason,created_at,"
    "updated_at FROM continuation_inputs LIMIT 0",
    "SELECT code,proposal_json FROM management_proposals LIMIT 0",
    "SELECT delivery_id,delivery_kind,candidate_id,delivery_json,lifecycle_state,"
    "updated_at FROM sentinel_delivery_ledger LIMIT 0",
    "SELECT watch_id,watch_revision,runtime_json,"
    "updated_at FROM sentinel_watch_runtime LIMIT 0",
    "SELECT candidate_id,lifecycle_state,"
    "updated_at FROM sentinel_participation_candidates LIMIT 0",
    "SELECT id,state,payload_json,origin_json,cancellation_requested,lease_owner,"
    "lease_token,lease_expires_at,progress_json,updated_at FROM jobs LIMIT 0",
    "SELECT id,job_id,attempt,started_at,completed_at,state,error FROM job_attempts LIMIT 0",
    "SELECT job_id,ordinal,digest,state,attempts,provider_transport_id,last_error,"
    "updated_at FROM job_delivery_items LIMIT 0",
};

const char* const kMigrationNames[kLedgerEntries] = {
    "0001_legacy_core_baseline",
    "0002_conversation_content",
    "0003_context_continuity",
    "0004_run_input_steering",
    "0005_chat_sessions",
    "0006_settings_administration",
    "0007_hil_task_results",
    "0008_storage_release",
    "0009_transport_latency",
    "0010_general_agent_composition",
    "0011_sentinel_runtime",
    "0012_sentinel_managed_runtime",
    "0013_sentinel_qualification_artifacts",
    "0014_sentinel_global_awareness",
    "0015_workspace_record_media",
    "0016_skill_evolution",
    "0017_media_reference_continuity",
    "0018_custodian_admin_sessions",
    "0019_semantic_projection_work",
    "0020_compatibility_cleanup",
    "0021_runtime_reliability",
    "0022_group_participant_mute",
    "0023_storm_containment",
    "0024_reasoning_attempts",
    "0025_storm_retention",
    "0026_reasoning_policy",
    "0027_skill_catalog",
    "0028_config_revision_projection",
    "0029_record_submissions",
    "0030_channel_sessions",
    "0031_skill_revision_lifecycle",
    "0032_agent_groups",
    "0033_conversation_continuation",
    "0034_approval_continuation",
    "0035_social_continuation",
    "0036_browser_continuation",
    "0037_tool_effect_dispatch",
    "0038_retry_context",
    "0039_web_image_references",
    "0040_notification_outbox",
    "0041_delivery_context",
    "0042_interaction_continuation",
    "0043_research_browser_budget",
    "0044_semantic_query_indexes",
    "0045_control_query_indexes",
};

const char* const kUpgradeIndexes[] = {
    "jobs_approval_prompt_identity",  "jobs_kind_state",          "jobs_health_counts",
    "jobs_owned_operation",           "jobs_operation_identity",  "operation_attempts_running",
    "event_deliveries_state_created", "derivative_lineage_state",
};

std::string RegistryPath() {
  // CTest names the source tree; a binary run by hand falls back to the tree it was built from.
  const char* root = std::getenv("QUORVEL_SOURCE_DIR");
  return std::string(root != nullptr ? root : QUORVEL_TEST_SOURCE_DIR) +
         "/src/storage/corestore/schema/core_schema_registry.json";
}

const json& Registry() {
  static const json* doc = [] {
    std::ifstream in(RegistryPath(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return new json(json::parse(text.str(), nullptr, /*allow_exceptions=*/false));
  }();
  return *doc;
}

std::vector<std::string> FreshStatements() {
  std::vector<std::string> out;
  for (const auto& s : Registry().at("fresh").at("statements")) out.push_back(s.get<std::string>());
  return out;
}

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Conn = std::unique_ptr<sqlite3, Closer>;

struct StmtCloser {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

Conn OpenKeyed(const std::string& path, const std::string& key, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Conn c(raw);
  if (rc != SQLITE_OK) return nullptr;
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_key(raw, key.data(), static_cast<int>(key.size())) != SQLITE_OK) return nullptr;
  return c;
}

// Runs one statement with text arguments bound in order (nullopt binds NULL).
int Exec(sqlite3* db, const std::string& sql,
         const std::vector<std::optional<std::string>>& args = {}) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  Stmt st(raw);
  if (rc != SQLITE_OK) return rc;
  for (size_t i = 0; i < args.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    rc = args[i] ? sqlite3_bind_text(raw, at, args[i]->data(), static_cast<int>(args[i]->size()),
                                     SQLITE_TRANSIENT)
                 : sqlite3_bind_null(raw, at);
    if (rc != SQLITE_OK) return rc;
  }
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// All rows of a query, each cell as text ("<null>" for NULL).
std::vector<std::vector<std::string>> Rows(sqlite3* db, const std::string& sql,
                                           const std::vector<std::string>& args = {}) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return out;
  }
  Stmt st(raw);
  for (size_t i = 0; i < args.size(); ++i) {
    sqlite3_bind_text(raw, static_cast<int>(i) + 1, args[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(raw); ++c) {
      const unsigned char* t = sqlite3_column_text(raw, c);
      row.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "<null>");
    }
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  return out;
}

std::string One(sqlite3* db, const std::string& sql, const std::vector<std::string>& args = {}) {
  auto rows = Rows(db, sql, args);
  if (rows.size() != 1 || rows[0].size() != 1) {
    ADD_FAILURE() << sql << ": expected one cell, got " << rows.size() << " rows";
    return "";
  }
  return rows[0][0];
}

// Creates a fresh core database the way creation does: every fresh statement in order,
// the meta row, the ledger, the compatibility audit row and an active bootstrap
// configuration revision, all in one write transaction.
class FreshDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string path = dir_->Join("core.db");
    conn_ = OpenKeyed(path, Key(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).release();
    ASSERT_NE(conn_, nullptr);
    ASSERT_FALSE(Registry().is_discarded()) << "registry did not parse: " << RegistryPath();
    ASSERT_EQ(Exec(conn_, "PRAGMA journal_mode=WAL"), SQLITE_OK);
    ASSERT_EQ(Exec(conn_, "PRAGMA foreign_keys=ON"), SQLITE_OK);
    ASSERT_EQ(Exec(conn_, "BEGIN IMMEDIATE"), SQLITE_OK);
    for (const std::string& sql : FreshStatements()) {
      ASSERT_EQ(Exec(conn_, sql), SQLITE_OK) << sqlite3_errmsg(conn_) << "\n" << sql;
    }
    ASSERT_EQ(Exec(conn_, "INSERT INTO schema_meta(version) VALUES(8)"), SQLITE_OK);
    const std::string now = stamp(kCreatedAt);
    for (const auto& entry : Registry().at("ledger")) {
      ASSERT_EQ(
          Exec(conn_,
               "INSERT INTO core_schema_migrations(migration_number,name,checksum,"
               "applied_at) VALUES(?,?,?,?)",
               {std::to_string(entry.at("number").get<int64_t>()),
                entry.at("name").get<std::string>(), entry.at("checksum").get<std::string>(), now}),
          SQLITE_OK)
          << sqlite3_errmsg(conn_);
    }
    ASSERT_EQ(Exec(conn_,
                   "INSERT INTO compatibility_cleanup_audits(migration_number,observed_at,"
                   "migrated_index_state_aliases,migrated_fact_authority_aliases,"
                   "retired_delegation_rows,retired_usage_event_rows,retired_dead_letter_rows,"
                   "retired_general_receipt_link_rows,retired_legacy_release_catalog_rows,"
                   "retired_legacy_session_rows,retired_executable_message_fallback_rows) "
                   "VALUES(20,?,0,0,0,0,0,0,0,0,0)",
                   {now}),
              SQLITE_OK)
        << sqlite3_errmsg(conn_);
    const std::string config = R"({"schema_version":20})";
    ASSERT_EQ(
        Exec(conn_,
             "INSERT INTO config_revisions(created_at,actor,config_json,sha256,active,"
             "source_bundle_json,source_sha256) VALUES(?,?,?,?,0,?,?)",
             {now, "bootstrap-file", config, base::Sha256Hex(config), std::nullopt, std::nullopt}),
        SQLITE_OK)
        << sqlite3_errmsg(conn_);
    ASSERT_EQ(Exec(conn_, "UPDATE config_revisions SET active=1 WHERE id=last_insert_rowid()"),
              SQLITE_OK);
    ASSERT_EQ(Exec(conn_, "COMMIT"), SQLITE_OK) << sqlite3_errmsg(conn_);
    created_ = true;
  }

  static void TearDownTestSuite() {
    sqlite3_close_v2(conn_);
    conn_ = nullptr;
    delete dir_;
    dir_ = nullptr;
    created_ = false;
  }

  void SetUp() override { ASSERT_TRUE(created_) << "the fresh database was not created"; }

  static std::string Key() { return "fresh core schema key"; }
  static std::string Path() { return dir_->Join("core.db"); }
  sqlite3* db() const { return conn_; }

  static inline const base::Time kCreatedAt = base::Time::FromUnix(1767225600, 250000000);
  static inline testing::TempDir* dir_ = nullptr;
  static inline sqlite3* conn_ = nullptr;
  static inline bool created_ = false;
};

TEST(CoreSchemaRegistry, DocumentHasTheRegistryShape) {
  const json& doc = Registry();
  ASSERT_FALSE(doc.is_discarded()) << RegistryPath();
  EXPECT_EQ(doc.at("format"), 1);

  const json& ledger = doc.at("ledger");
  ASSERT_EQ(ledger.size(), static_cast<size_t>(kLedgerEntries));
  const std::regex hex64("^[0-9a-f]{64}$");
  std::set<std::string> checksums;
  for (int i = 0; i < kLedgerEntries; ++i) {
    SCOPED_TRACE(kMigrationNames[i]);
    EXPECT_EQ(ledger[i].at("number"), i + 1);
    EXPECT_EQ(ledger[i].at("name"), kMigrationNames[i]);
    const std::string checksum = ledger[i].at("checksum");
    EXPECT_TRUE(std::regex_match(checksum, hex64)) << checksum;
    checksums.insert(checksum);
  }
  EXPECT_EQ(checksums.size(), static_cast<size_t>(kLedgerEntries)) << "checksums repeat";

  std::map<std::string, int> kinds;
  const std::vector<std::string> statements = FreshStatements();
  for (const std::string& sql : statements) {
    for (const char* kind : {"CREATE VIRTUAL TABLE ", "CREATE TABLE ", "CREATE UNIQUE INDEX ",
                             "CREATE INDEX ", "CREATE TRIGGER "}) {
      if (sql.rfind(kind, 0) == 0) {
        ++kinds[kind];
        break;
      }
    }
    EXPECT_TRUE(!sql.empty() && sql.back() != ';') << "stored form: " << sql.substr(0, 60);
  }
  EXPECT_EQ(statements.size(), 452u);
  EXPECT_EQ(kinds["CREATE TABLE "], 206);
  EXPECT_EQ(kinds["CREATE VIRTUAL TABLE "], 2);
  EXPECT_EQ(kinds["CREATE INDEX "], 193);
  EXPECT_EQ(kinds["CREATE UNIQUE INDEX "], 37);
  EXPECT_EQ(kinds["CREATE TRIGGER "], 14);

  std::map<std::string, int> objects;
  for (const auto& o : doc.at("fresh").at("objects")) ++objects[o.at("type")];
  EXPECT_EQ(objects["table"], 217);
  EXPECT_EQ(objects["index"], 230);
  EXPECT_EQ(objects["trigger"], 14);

  const json& upgrade = doc.at("upgrade");
  EXPECT_EQ(upgrade.at("from"), 44);
  EXPECT_EQ(upgrade.at("to"), 45);
  ASSERT_EQ(upgrade.at("statements").size(), 8u);
  ASSERT_EQ(upgrade.at("indexes").size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(kUpgradeIndexes[i]);
    EXPECT_EQ(upgrade.at("indexes")[i], kUpgradeIndexes[i]);
    // The upgrade block closes the fresh statements, in the same order.
    EXPECT_EQ(upgrade.at("statements")[i], statements[statements.size() - 8 + i]);
  }
  EXPECT_TRUE(doc.at("source_sha256").is_object());
}

// The store builds its databases from this document: the registry it embeds is this file,
// not a stand-in, and creation over it gives a database that passes the schema check at
// the tip.
TEST(CoreSchemaRegistry, StoreCreatesDatabasesFromThisDocument) {
  const registry& built = compiledRegistry();
  EXPECT_EQ(built.Fresh.Statements, FreshStatements());
  ASSERT_EQ(built.Ledger.size(), Registry().at("ledger").size());
  for (size_t i = 0; i < built.Ledger.size(); ++i) {
    EXPECT_EQ(built.Ledger[i].Checksum,
              Registry().at("ledger")[i].at("checksum").get<std::string>());
  }

  testing::TempDir dir;
  std::unique_ptr<Store> store;
  base::Status created =
      CreateExclusive(testutil::Bg(), dir.Join("core.db"), testutil::kKey,
                      testutil::BootstrapConfiguration(), testutil::Now(), &store);
  ASSERT_TRUE(created.ok()) << created.message();
  base::Status checked = store->view(testutil::Bg(), [](sqlcipher::Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t tip, checkSchema(s));
    EXPECT_EQ(tip, kLedgerTip);
    return base::Status();
  });
  EXPECT_TRUE(checked.ok()) << checked.message();
  EXPECT_TRUE(store->Close().ok());
}

TEST_F(FreshDatabase, HoldsEveryTableIndexAndTrigger) {
  EXPECT_EQ(One(db(),
                "SELECT count(*) FROM sqlite_schema WHERE type='table' AND "
                "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"),
            "217");
  EXPECT_EQ(One(db(), "SELECT count(*) FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL"),
            "230");
  EXPECT_EQ(One(db(), "SELECT count(*) FROM sqlite_schema WHERE type='trigger'"), "14");

  std::set<std::string> listed(std::begin(kFreshTables), std::end(kFreshTables));
  EXPECT_EQ(listed.size(), 217u);
  std::set<std::string> present;
  for (const auto& row : Rows(db(),
                              "SELECT name FROM sqlite_schema WHERE type='table' AND "
                              "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'")) {
    present.insert(row[0]);
  }
  for (const std::string& name : listed) {
    EXPECT_TRUE(present.count(name)) << "missing table " << name;
  }
  for (const std::string& name : present) {
    EXPECT_TRUE(listed.count(name)) << "unexpected table " << name;
  }
}

TEST_F(FreshDatabase, ColumnShapeProbesPrepare) {
  for (const char* probe : kColumnProbes) {
    SCOPED_TRACE(probe);
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db(), probe, -1, &raw, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db());
    Stmt st(raw);
    if (raw != nullptr) {
      EXPECT_EQ(sqlite3_step(raw), SQLITE_DONE);
    }
  }
}

TEST_F(FreshDatabase, UpgradeIndexesAreStoredByteForByte) {
  const json& upgrade = Registry().at("upgrade");
  for (size_t i = 0; i < upgrade.at("indexes").size(); ++i) {
    const std::string name = upgrade.at("indexes")[i];
    SCOPED_TRACE(name);
    auto rows = Rows(db(), "SELECT sql FROM sqlite_schema WHERE type='index' AND name=?", {name});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], upgrade.at("statements")[i].get<std::string>());
  }
}

TEST_F(FreshDatabase, ObjectListMatchesTheEngine) {
  // The registry's object list is read back from a database built by the generator; the
  // engine that ships must store exactly the same objects, in the same order.
  std::vector<std::vector<std::string>> want;
  for (const auto& o : Registry().at("fresh").at("objects")) {
    want.push_back({o.at("type"), o.at("name"), o.at("table"), o.at("sql")});
  }
  auto got = Rows(db(),
                  "SELECT type,name,tbl_name,sql FROM sqlite_schema WHERE type IN "
                  "('table','index','trigger') AND sql IS NOT NULL AND "
                  "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i][1]);
    EXPECT_EQ(got[i], want[i]);
  }
}

TEST_F(FreshDatabase, ForeignKeyAndIntegrityChecksAreClean) {
  EXPECT_TRUE(Rows(db(), "PRAGMA foreign_key_check").empty());
  EXPECT_EQ(One(db(), "PRAGMA integrity_check"), "ok");
}

TEST_F(FreshDatabase, CreationRowsMatchTheRegistry) {
  EXPECT_EQ(Rows(db(), "SELECT version FROM schema_meta"),
            (std::vector<std::vector<std::string>>{{"8"}}));
  auto ledger = Rows(db(),
                     "SELECT migration_number,name,checksum,applied_at FROM "
                     "core_schema_migrations ORDER BY migration_number");
  ASSERT_EQ(ledger.size(), static_cast<size_t>(kLedgerEntries));
  for (int i = 0; i < kLedgerEntries; ++i) {
    const json& entry = Registry().at("ledger")[i];
    SCOPED_TRACE(kMigrationNames[i]);
    EXPECT_EQ(ledger[i][0], std::to_string(i + 1));
    EXPECT_EQ(ledger[i][1], entry.at("name").get<std::string>());
    EXPECT_EQ(ledger[i][2], entry.at("checksum").get<std::string>());
    EXPECT_EQ(ledger[i][3], stamp(kCreatedAt));
  }
  EXPECT_EQ(One(db(),
                "SELECT count(*) FROM compatibility_cleanup_audits WHERE "
                "migration_number=20"),
            "1");
  EXPECT_EQ(One(db(), "SELECT actor FROM config_revisions WHERE active=1"), "bootstrap-file");
}

TEST_F(FreshDatabase, ReopensWithItsKeyOnly) {
  Conn keyed = OpenKeyed(Path(), Key(), SQLITE_OPEN_READONLY);
  ASSERT_NE(keyed, nullptr);
  EXPECT_EQ(One(keyed.get(), "SELECT count(*) FROM core_schema_migrations"), "45");

  Conn wrong = OpenKeyed(Path(), "another key", SQLITE_OPEN_READONLY);
  ASSERT_NE(wrong, nullptr);
  sqlite3_stmt* raw = nullptr;
  EXPECT_NE(
      sqlite3_prepare_v2(wrong.get(), "SELECT count(*) FROM sqlite_schema", -1, &raw, nullptr),
      SQLITE_OK);
  sqlite3_finalize(raw);
}

// The triggers are part of the schema's contract: the full-text tables hold exactly the
// eligible rows, exclusions refuse re-delivery, and changes queue semantic work.
class FreshTriggers : public FreshDatabase {
 protected:
  void SetUp() override {
    FreshDatabase::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Exec(db(), "SAVEPOINT trigger_case"), SQLITE_OK);
  }
  void TearDown() override {
    if (db() == nullptr) return;
    EXPECT_EQ(Exec(db(), "ROLLBACK TO trigger_case"), SQLITE_OK);
    EXPECT_EQ(Exec(db(), "RELEASE trigger_case"), SQLITE_OK);
  }

  int InsertMessage(const std::string& transport_id, const std::string& text, bool eligible) {
    return Exec(db(),
                "INSERT INTO messages(account_id,transport_id,chat_id,chat_kind,sender_id,"
                "timestamp,text,reply_to_kelm,mentioned_kelm,from_me,context_eligible) "
                "VALUES('acct',?,'chat-1','\"group\"','sender',?,?,0,0,0,?)",
                {transport_id, stamp(kCreatedAt), text, eligible ? "1" : "0"});
  }
  std::string Matches(const std::string& word) {
    return One(db(), "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?", {word});
  }
};

TEST_F(FreshTriggers, MessageTextFollowsEligibility) {
  ASSERT_EQ(InsertMessage("m-1", "brave new world", true), SQLITE_OK) << sqlite3_errmsg(db());
  ASSERT_EQ(InsertMessage("m-2", "hidden words", false), SQLITE_OK) << sqlite3_errmsg(db());
  EXPECT_EQ(Matches("brave"), "1");
  EXPECT_EQ(Matches("hidden"), "0");

  ASSERT_EQ(Exec(db(), "UPDATE messages SET text='goodbye' WHERE transport_id='m-1'"), SQLITE_OK);
  EXPECT_EQ(Matches("brave"), "0");
  EXPECT_EQ(Matches("goodbye"), "1");

  ASSERT_EQ(Exec(db(), "UPDATE messages SET context_eligible=1 WHERE transport_id='m-2'"),
            SQLITE_OK);
  EXPECT_EQ(Matches("hidden"), "1");
  ASSERT_EQ(Exec(db(), "UPDATE messages SET context_eligible=0 WHERE transport_id='m-1'"),
            SQLITE_OK);
  EXPECT_EQ(Matches("goodbye"), "0");

  ASSERT_EQ(Exec(db(), "DELETE FROM messages WHERE transport_id='m-2'"), SQLITE_OK);
  EXPECT_EQ(Matches("hidden"), "0");
  EXPECT_EQ(Exec(db(), "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"),
            SQLITE_OK)
      << sqlite3_errmsg(db());
}

TEST_F(FreshTriggers, ExclusionsRefuseMessagesAndEvents) {
  ASSERT_EQ(Exec(db(),
                 "INSERT INTO muted_message_exclusions VALUES('whatsapp','acct','chat-1',"
                 "'m-9',1)"),
            SQLITE_OK);
  EXPECT_EQ(InsertMessage("m-9", "again", true), SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_NE(
      std::string(sqlite3_errmsg(db())).find("message permanently excluded by participant mute"),
      std::string::npos);
  EXPECT_EQ(InsertMessage("m-10", "other message", true), SQLITE_OK);

  const std::string digest(64, 'a');
  EXPECT_EQ(Exec(db(),
                 "INSERT INTO conversation_events(event_id,schema_version,account_id,chat_id,"
                 "transport_id,provider_message_id,sender_json,observed_at,lifecycle,"
                 "mentions_json,activation_json,provider_extensions_json,content_version,"
                 "content_digest,event_digest,created_at,updated_at) VALUES(?,1,'acct','chat-1',"
                 "'whatsapp','m-9','{}',?,'visible','[]','{}','{}',1,?,?,?,?)",
                 {"00000000-0000-0000-0000-000000000001", stamp(kCreatedAt), digest, digest,
                  stamp(kCreatedAt), stamp(kCreatedAt)}),
            SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_NE(
      std::string(sqlite3_errmsg(db())).find("event permanently excluded by participant mute"),
      std::string::npos);
}

TEST_F(FreshTriggers, ChangesQueueSemanticWorkWithDatabaseTime) {
  const std::string now = stamp(kCreatedAt);
  ASSERT_EQ(Exec(db(),
                 "INSERT INTO semantic_index_generations(id,agent_id,model,dimensions,"
                 "state,file_relpath,created_at) VALUES('gen-1','agent-1','m',3,'active',"
                 "'p1',?),('gen-2','agent-1','m',3,'retired','p2',?)",
                 {now, now}),
            SQLITE_OK)
      << sqlite3_errmsg(db());
  ASSERT_EQ(Exec(db(),
                 "INSERT INTO semantic_agent_scopes VALUES('account:acct:chat:chat-1',"
                 "'agent-1','acct','chat-1',?)",
                 {now}),
            SQLITE_OK);
  ASSERT_EQ(InsertMessage("m-1", "first", true), SQLITE_OK);
  auto work = Rows(db(),
                   "SELECT generation_id,source_kind,source_key,work_revision,available_at "
                   "FROM semantic_source_work");
  ASSERT_EQ(work.size(), 1u) << "only the active generation of the bound agent is queued";
  EXPECT_EQ(work[0][0], "gen-1");
  EXPECT_EQ(work[0][1], "message");
  EXPECT_EQ(work[0][2], "acct:m-1");
  EXPECT_EQ(work[0][3], "1");
  EXPECT_TRUE(std::regex_match(work[0][4], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << work[0][4];

  ASSERT_EQ(Exec(db(),
                 "UPDATE semantic_source_work SET state='leased',attempt_count=2,"
                 "lease_owner='w',lease_token='t'"),
            SQLITE_OK);
  // An update that changes nothing the index reads queues nothing new.
  ASSERT_EQ(Exec(db(), "UPDATE messages SET text='first' WHERE transport_id='m-1'"), SQLITE_OK);
  EXPECT_EQ(One(db(), "SELECT work_revision||state FROM semantic_source_work"), "1leased");
  ASSERT_EQ(Exec(db(), "UPDATE messages SET text='second' WHERE transport_id='m-1'"), SQLITE_OK);
  EXPECT_EQ(Rows(db(),
                 "SELECT work_revision,state,attempt_count,lease_owner,lease_token "
                 "FROM semantic_source_work"),
            (std::vector<std::vector<std::string>>{{"2", "queued", "0", "<null>", "<null>"}}));
}

TEST_F(FreshTriggers, EvidenceSearchHoldsActiveEvidence) {
  const std::string now = stamp(kCreatedAt);
  ASSERT_EQ(Exec(db(),
                 "INSERT INTO sentinel_evidence_index VALUES('ev-1','ctx',1,?,NULL,'text',NULL,"
                 "'[]',5,'private','active','a dog barked','{}',?,?,?)",
                 {std::string(64, 'b'), now, now, now}),
            SQLITE_OK)
      << sqlite3_errmsg(db());
  const std::string match =
      "SELECT count(*) FROM sentinel_evidence_fts WHERE sentinel_evidence_fts MATCH ?";
  EXPECT_EQ(One(db(), match, {"dog"}), "1");
  ASSERT_EQ(Exec(db(),
                 "UPDATE sentinel_evidence_index SET semantic_description='a cat' "
                 "WHERE evidence_ref='ev-1'"),
            SQLITE_OK);
  EXPECT_EQ(One(db(), match, {"dog"}), "0");
  EXPECT_EQ(One(db(), match, {"cat"}), "1");
  ASSERT_EQ(Exec(db(), "UPDATE sentinel_evidence_index SET lifecycle_state='deleted'"), SQLITE_OK);
  EXPECT_EQ(One(db(), "SELECT count(*) FROM sentinel_evidence_fts"), "0");
}

}  // namespace
}  // namespace quorvel::corestore
