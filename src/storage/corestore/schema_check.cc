#include "storage/corestore/schema_check.h"

#include <string>
#include <vector>

#include "storage/corestore/conversation_claim_schema.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/schema_registry.h"

namespace quorvel::corestore {
namespace {

base::Error SchemaJoined(const base::Error& driver) {
  return base::Error::Join({base::Error(ErrSchema), driver});
}

bool Blank(const std::string& s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

bool LowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The columns each probe reads; a probe fails exactly when the table or a column is missing.
const std::vector<std::string>& Probes() {
  static const std::vector<std::string> kProbes = [] {
    const std::pair<const char*, const char*> kTables[] = {
        {"config_revisions", "id,config_json,sha256,active,source_bundle_json,source_sha256"},
        {"config_revisions", "id,created_at,actor"},
        {"admin_credentials", "id,password_hash,created_at,updated_at"},
        {"codex_context_epochs", "agent_id,state,rotation_reason,updated_at"},
        {"admin_sessions", "id,token_hash,csrf_token,created_at,expires_at,revoked_at,owner_id"},
        {"notifications",
         "notification_id,schema_version,kind,severity,destination_kind,destination_key,"
         "dedupe_key,lifecycle_state,delivery_state,state_revision,notification_json,claim_id,"
         "claimed_by,claim_expires_at,delivery_attempts,next_eligible_delivery_at,"
         "last_delivery_error,created_at,updated_at,acknowledged_at,delivered_at,resolved_at"},
        {"notification_members",
         "notification_id,member_ordinal,resource_kind,resource_id,resource_digest"},
        {"task_results",
         "result_id,schema_version,commit_id,commit_digest,idempotency_key,task_id,thread_id,"
         "turn_id,terminal_state,account_id,chat_id,destination_id,raw_answer_digest,"
         "finalized_json,delivery_json,delivery_projection_json,created_at,completed_at,"
         "persisted_at"},
        {"task_result_artifacts", "result_id,artifact_ordinal,artifact_id,digest,artifact_json"},
        {"task_result_evidence", "result_id,evidence_ordinal,evidence_json,evidence_digest"},
        {"task_completion_digest_members",
         "digest_id,result_id,member_ordinal,task_id,member_json,member_digest,added_at"},
        {"task_completion_digests",
         "digest_id,schema_version,destination_id,account_id,chat_id,lifecycle_state,"
         "state_revision,digest_json,opened_at,closes_at,updated_at,closed_at,delivered_at"},
        {"conversation_delivery_preferences",
         "preference_id,schema_version,account_id,chat_id,state_revision,success_mode,source,"
         "preference_json,created_at,updated_at"},
        {"tasks", "id,state,task_json,created_at,updated_at"},
        {"task_events", "id,task_id,timestamp,kind,payload_json"},
        {"runtime_events",
         "event_id,schema_version,kind,timestamp,source,account_id,chat_id,agent_id,"
         "payload_json,sequence"},
        {"chat_sessions",
         "session_id,schema_version,account_id,conversation_id,agent_id,title,state,revision,"
         "session_generation,queue_generation,partial_generation,attachment_generation,"
         "snapshot_json,queue_json,partials_json,attachment_leases_json,first_event_sequence,"
         "last_event_sequence,parent_session_id,created_at,updated_at,archived_at"},
        {"approvals",
         "id,code,scope_json,scope_digest,status,requested_by,requested_at,expires_at,"
         "consumed_at,decided_at,decided_by"},
        {"approval_previews", "approval_id,preview_digest,preview_json,created_at"},
        {"approval_prompts",
         "approval_id,account_id,chat_id,owner_id,origin_account_id,origin_chat_id,"
         "origin_label,result_account_id,result_chat_id,transport_message_id,created_at"},
        {"approval_prompts",
         "terminal_at,cleanup_state,cleanup_attempts,cleanup_error,cleanup_attempted_at,"
         "cleaned_at"},
        {"effect_intents",
         "operation_id,slot,kind,request_digest,request_json,state,provider_transport_id,"
         "provider_outcome_json,last_error,updated_at"},
        {"continuation_inputs",
         "id,root_operation_id,source_operation_id,reference_kind,reference_id,revision,"
         "evidence_json,inline_run_id,consumer_operation_id,disposition,reason,created_at,"
         "updated_at"},
        {"management_proposals", "code,proposal_json"},
        {"sentinel_delivery_ledger",
         "delivery_id,delivery_kind,candidate_id,delivery_json,lifecycle_state,updated_at"},
        {"sentinel_watch_runtime", "watch_id,watch_revision,runtime_json,updated_at"},
        {"sentinel_participation_candidates", "candidate_id,lifecycle_state,updated_at"},
        {"jobs",
         "id,state,payload_json,origin_json,cancellation_requested,lease_owner,lease_token,"
         "lease_expires_at,progress_json,updated_at"},
        {"job_attempts", "id,job_id,attempt,started_at,completed_at,state,error"},
        {"job_delivery_items",
         "job_id,ordinal,digest,state,attempts,provider_transport_id,last_error,updated_at"},
    };
    std::vector<std::string> probes;
    for (const auto& [table, columns] : kTables) {
      probes.push_back(std::string("SELECT ") + columns + " FROM " + table + " LIMIT 0");
    }
    return probes;
  }();
  return kProbes;
}

}  // namespace

base::Result<int64_t> checkLedger(sqlcipher::Session& session) {
  auto rows = session.Query(
      "SELECT migration_number,name,checksum FROM core_schema_migrations ORDER BY "
      "migration_number",
      {}, Limits{4096, 3, 2097152});
  if (!rows.ok()) return SchemaJoined(rows.error());
  const registry& r = compiledRegistry();
  int64_t effective = 0;
  int64_t position = 0;
  for (const Row& row : *rows) {
    ++position;
    const int64_t* number = std::get_if<int64_t>(&row[0]);
    const std::string* name = std::get_if<std::string>(&row[1]);
    const std::string* checksum = std::get_if<std::string>(&row[2]);
    if (number == nullptr || *number <= 0 || name == nullptr || Blank(*name) ||
        checksum == nullptr || !LowerHex64(*checksum)) {
      return ErrSchema;
    }
    if (*number <= kLedgerTip) {
      const migration& want = r.Ledger[static_cast<size_t>(*number - 1)];
      if (*number != position || *name != want.Name || *checksum != want.Checksum) {
        return ErrSchema;
      }
      effective = *number;
    } else {
      // Rows after 45 are tolerated; the tip stays 45.
      if (effective != kLedgerTip) return ErrSchema;
    }
  }
  if (effective < kLedgerTip - 1) return ErrUpgrade;
  return effective;
}

base::Result<int64_t> checkSchema(sqlcipher::Session& session) {
  QUORVEL_ASSIGN_OR_RETURN(int64_t tip, checkLedger(session));
  {
    auto rows = session.Query("SELECT version FROM schema_meta", {}, Limits{2, 1, 16});
    if (!rows.ok()) return SchemaJoined(rows.error());
    const int64_t* version = rows->size() == 1 ? std::get_if<int64_t>(&(*rows)[0][0]) : nullptr;
    if (version == nullptr || *version != kSchemaMetaVersion) return ErrSchema;
  }
  for (const std::string& probe : Probes()) {
    auto rows = session.Query(probe, {}, Limits{1, 32, 1024});
    if (!rows.ok()) return SchemaJoined(rows.error());
  }
  if (tip == kLedgerTip) {
    const registry& r = compiledRegistry();
    for (size_t i = 0; i < r.Upgrade.Indexes.size(); ++i) {
      auto rows = session.Query("SELECT sql FROM sqlite_schema WHERE type='index' AND name=?",
                                {r.Upgrade.Indexes[i]}, Limits{1, 1, 65536});
      if (!rows.ok()) return SchemaJoined(rows.error());
      const std::string* sql =
          rows->size() == 1 ? std::get_if<std::string>(&(*rows)[0][0]) : nullptr;
      if (sql == nullptr || *sql != r.Upgrade.Statements[i]) return ErrSchema;
    }
  }
  QUORVEL_RETURN_IF_ERROR(checkControlJournalSchemaOn(session, false));
  QUORVEL_RETURN_IF_ERROR(conversationClaimSchemaOn(session, false).status());
  return tip;
}

}  // namespace quorvel::corestore
