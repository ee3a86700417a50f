CREATE TABLE schema_meta(
version INTEGER NOT NULL);
CREATE TABLE config_revisions(
id INTEGER PRIMARY KEY AUTOINCREMENT,
created_at TEXT NOT NULL,
actor TEXT NOT NULL,
config_json TEXT NOT NULL,
sha256 TEXT NOT NULL,
active INTEGER NOT NULL DEFAULT 0,
source_bundle_json TEXT,
source_sha256 TEXT);
CREATE UNIQUE INDEX one_active_config ON config_revisions(active) WHERE active=1;
CREATE TABLE messages(
id INTEGER PRIMARY KEY AUTOINCREMENT,
account_id TEXT NOT NULL,
transport_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
chat_kind TEXT NOT NULL,
sender_id TEXT NOT NULL,
timestamp TEXT NOT NULL,
text TEXT,
reply_to_kelm INTEGER NOT NULL,
mentioned_kelm INTEGER NOT NULL,
from_me INTEGER NOT NULL,
source TEXT NOT NULL DEFAULT 'live',
media_kind TEXT,
media_mime TEXT,
media_json TEXT,
content_hash TEXT,
chat_title TEXT,
sender_display TEXT,
reply_to_transport_id TEXT,
context_eligible INTEGER NOT NULL DEFAULT 1,
source_revision INTEGER NOT NULL DEFAULT 0,
UNIQUE(account_id,transport_id));
CREATE INDEX messages_context_recent ON messages(account_id,chat_id,context_eligible,timestamp DESC,id DESC);
CREATE TABLE imported_history_sources(
agent_id TEXT NOT NULL,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
title TEXT,
source_path TEXT NOT NULL,
imported_at TEXT NOT NULL,
PRIMARY KEY(agent_id,account_id,chat_id));
CREATE TABLE message_media(
message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,
digest TEXT NOT NULL,
media_type TEXT NOT NULL,
byte_len INTEGER NOT NULL,
width INTEGER NOT NULL,
height INTEGER NOT NULL,
created_at TEXT NOT NULL);
CREATE TABLE message_media_items(
message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
ordinal INTEGER NOT NULL,
digest TEXT NOT NULL,
media_type TEXT NOT NULL,
byte_len INTEGER NOT NULL,
width INTEGER NOT NULL,
height INTEGER NOT NULL,
created_at TEXT NOT NULL,
PRIMARY KEY(message_id,ordinal));
CREATE TABLE message_lifecycle_events(
event_id TEXT PRIMARY KEY,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
target_transport_id TEXT NOT NULL,
kind TEXT NOT NULL,
actor_id TEXT,
timestamp TEXT NOT NULL,
details_json TEXT NOT NULL);
CREATE INDEX message_lifecycle_target ON message_lifecycle_events(account_id,chat_id,target_transport_id,timestamp);
CREATE VIRTUAL TABLE messages_fts USING fts5(text,content='messages',content_rowid='id',tokenize='unicode61');
CREATE TRIGGER messages_ai AFTER INSERT ON messages WHEN NEW.context_eligible=1
BEGIN INSERT INTO messages_fts(rowid,text) VALUES(NEW.id,NEW.text); END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages WHEN OLD.context_eligible=1
BEGIN INSERT INTO messages_fts(messages_fts,rowid,text) VALUES('delete',OLD.id,OLD.text); END;
CREATE TRIGGER messages_au AFTER UPDATE OF text,context_eligible ON messages
BEGIN
INSERT INTO messages_fts(messages_fts,rowid,text) SELECT 'delete',OLD.id,OLD.text WHERE OLD.context_eligible=1;
INSERT INTO messages_fts(rowid,text) SELECT NEW.id,NEW.text WHERE NEW.context_eligible=1;
END;
CREATE TABLE chat_settings(
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
agent_id TEXT NOT NULL,
think_override TEXT,
model_override TEXT,
new_message_mode TEXT NOT NULL DEFAULT 'steer',
PRIMARY KEY(account_id,chat_id,agent_id));
CREATE TABLE voice_settings(
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
agent_id TEXT NOT NULL,
profile_json TEXT NOT NULL,
updated_at TEXT NOT NULL,
PRIMARY KEY(account_id,chat_id,agent_id));
CREATE TABLE outbound_messages(
account_id TEXT NOT NULL,
transport_id TEXT NOT NULL,
created_at TEXT NOT NULL,
PRIMARY KEY(account_id,transport_id));
CREATE TABLE message_transport_aliases(
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
provider_transport_id TEXT NOT NULL,
logical_transport_id TEXT NOT NULL,
created_at TEXT NOT NULL,
PRIMARY KEY(account_id,provider_transport_id),
FOREIGN KEY(account_id,logical_transport_id) REFERENCES messages(account_id,transport_id));
CREATE INDEX message_transport_aliases_logical ON message_transport_aliases(account_id,chat_id,logical_transport_id);
CREATE INDEX message_transport_aliases_logical_message ON message_transport_aliases(account_id,logical_transport_id);
CREATE TABLE delivery_receipts(
id INTEGER PRIMARY KEY AUTOINCREMENT,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
sender_id TEXT NOT NULL,
message_id TEXT NOT NULL,
kind TEXT NOT NULL CHECK(kind IN ('delivered','read','played')),
timestamp TEXT NOT NULL,
is_from_me INTEGER NOT NULL DEFAULT 0);
CREATE TABLE chat_presence(
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
sender_id TEXT NOT NULL,
state TEXT NOT NULL,
media TEXT,
updated_at TEXT NOT NULL,
PRIMARY KEY(account_id,chat_id,sender_id));
CREATE TABLE approvals(
id TEXT PRIMARY KEY,
scope_digest TEXT NOT NULL,
expires_at TEXT NOT NULL,
consumed_at TEXT,
code TEXT NOT NULL DEFAULT '',
scope_json TEXT NOT NULL DEFAULT '{}',
status TEXT NOT NULL DEFAULT 'pending',
requested_by TEXT NOT NULL DEFAULT 'schema-migration',
requested_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00Z',
decided_at TEXT,
decided_by TEXT);
CREATE UNIQUE INDEX approvals_code ON approvals(code) WHERE code<>'';
CREATE INDEX approvals_requested_desc ON approvals(requested_at DESC);
CREATE INDEX approvals_status_expires ON approvals(status,expires_at);
CREATE TABLE approval_previews(
approval_id TEXT PRIMARY KEY REFERENCES approvals(id) ON DELETE CASCADE,
preview_digest TEXT NOT NULL,
preview_json TEXT NOT NULL,
created_at TEXT NOT NULL);
CREATE TABLE addon_run_leases(
agent_id TEXT NOT NULL,
addon_id TEXT NOT NULL,
run_id TEXT NOT NULL,
expires_at TEXT NOT NULL,
created_at TEXT NOT NULL,
PRIMARY KEY(agent_id,addon_id,run_id));
CREATE TABLE approval_prompts(
approval_id TEXT PRIMARY KEY REFERENCES approvals(id),
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
owner_id TEXT NOT NULL,
transport_message_id TEXT NOT NULL,
origin_account_id TEXT,
origin_chat_id TEXT,
origin_label TEXT,
result_account_id TEXT,
result_chat_id TEXT,
created_at TEXT NOT NULL,
closed_at TEXT,
terminal_at TEXT,
cleanup_state TEXT NOT NULL DEFAULT 'pending',
cleanup_attempts INTEGER NOT NULL DEFAULT 0,
cleanup_error TEXT,
cleanup_attempted_at TEXT,
cleaned_at TEXT,
UNIQUE(account_id,chat_id,transport_message_id));
CREATE INDEX approval_prompts_cleanup_due ON approval_prompts(cleanup_state,cleanup_attempts,cleanup_attempted_at) WHERE terminal_at IS NOT NULL;
CREATE TABLE activities(
id TEXT PRIMARY KEY,
kind TEXT NOT NULL,
state TEXT NOT NULL,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
agent_id TEXT,
run_id TEXT,
phase TEXT NOT NULL,
queue_position INTEGER,
current_tool TEXT,
transport_message_id TEXT,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
completed_at TEXT,
error TEXT,
reconciliation_attempts INTEGER NOT NULL DEFAULT 0,
reconciliation_attempted_at TEXT);
CREATE INDEX activities_conversation_updated ON activities(account_id,chat_id,updated_at DESC);
CREATE INDEX activities_updated_desc ON activities(updated_at DESC);
CREATE INDEX activities_reconciliation_due ON activities(reconciliation_attempts,reconciliation_attempted_at,updated_at) WHERE kind='agent_turn' AND state='failed' AND phase='Interrupted' AND transport_message_id IS NOT NULL;
CREATE TABLE audit_log(
id INTEGER PRIMARY KEY AUTOINCREMENT,
timestamp TEXT NOT NULL,
run_id TEXT,
actor TEXT NOT NULL,
action TEXT NOT NULL,
object TEXT NOT NULL,
details_json TEXT NOT NULL);
CREATE TABLE agent_escalations(
id TEXT PRIMARY KEY,
state TEXT NOT NULL,
category TEXT NOT NULL,
severity TEXT NOT NULL,
source_agent_id TEXT NOT NULL,
source_account_id TEXT NOT NULL,
source_chat_id TEXT NOT NULL,
source_transport_id TEXT,
source_operation_id TEXT,
reporter_principal_id TEXT NOT NULL,
summary TEXT NOT NULL,
observations_json TEXT NOT NULL,
requested_action TEXT,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
acknowledged_at TEXT,
resolved_at TEXT,
resolution TEXT,
context_json TEXT,
notification_state TEXT NOT NULL DEFAULT 'pending',
notification_attempts INTEGER NOT NULL DEFAULT 0,
notification_attempted_at TEXT,
notification_delivered_at TEXT,
notification_error TEXT,
fingerprint TEXT NOT NULL DEFAULT '',
component TEXT,
failure_code TEXT,
occurrence_count INTEGER NOT NULL DEFAULT 1,
last_seen_at TEXT,
evidence_json TEXT NOT NULL DEFAULT '[]');
CREATE INDEX agent_escalations_state_created ON agent_escalations(state,created_at DESC);
CREATE INDEX agent_escalations_source_created ON agent_escalations(source_agent_id,source_account_id,source_chat_id,created_at DESC);
CREATE INDEX agent_escalations_fingerprint_seen ON agent_escalations(fingerprint,last_seen_at DESC);
CREATE TABLE agent_escalation_notes(
id TEXT PRIMARY KEY,
escalation_id TEXT NOT NULL REFERENCES agent_escalations(id) ON DELETE CASCADE,
actor_agent_id TEXT NOT NULL,
question TEXT NOT NULL,
answer TEXT NOT NULL,
created_at TEXT NOT NULL);
CREATE INDEX agent_escalation_notes_escalation_created ON agent_escalation_notes(escalation_id,created_at);
CREATE TABLE schedules(
id TEXT PRIMARY KEY,
agent_id TEXT NOT NULL,
cron TEXT NOT NULL,
timezone TEXT NOT NULL,
event_json TEXT NOT NULL,
enabled INTEGER NOT NULL DEFAULT 1,
grant_json TEXT NOT NULL,
deleted_at TEXT,
name TEXT NOT NULL DEFAULT '',
created_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00Z',
updated_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00Z',
last_scheduled_at TEXT);
CREATE TABLE jobs(
id TEXT PRIMARY KEY,
queue TEXT NOT NULL DEFAULT 'default',
kind TEXT NOT NULL,
priority INTEGER NOT NULL DEFAULT 0,
origin_json TEXT NOT NULL DEFAULT '{}',
state TEXT NOT NULL,
payload_json TEXT NOT NULL,
idempotency_key TEXT,
attempts INTEGER NOT NULL DEFAULT 0,
max_attempts INTEGER NOT NULL DEFAULT 3,
progress_json TEXT,
result_json TEXT,
cancellation_requested INTEGER NOT NULL DEFAULT 0,
lease_owner TEXT,
lease_token TEXT,
lease_expires_at TEXT,
available_at TEXT NOT NULL,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
last_error TEXT);
CREATE UNIQUE INDEX jobs_idempotency ON jobs(idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE INDEX jobs_kind_due_active ON jobs(kind,state,available_at,priority DESC,created_at) WHERE state IN ('queued','interrupted') AND cancellation_requested=0;
CREATE INDEX jobs_unattributed_ready_order ON jobs(kind,priority DESC,COALESCE(json_extract(origin_json,'$.lane_sequence'),9223372036854775807),available_at,created_at) WHERE state IN ('queued','interrupted') AND cancellation_requested=0;
CREATE INDEX jobs_attributed_due ON jobs(kind,available_at) WHERE state IN ('queued','interrupted') AND cancellation_requested=0 AND attempts<max_attempts AND COALESCE(json_extract(origin_json,'$.agent_id'),'')<>'';
CREATE TABLE conversation_lanes(
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
next_sequence INTEGER NOT NULL DEFAULT 1,
generation INTEGER NOT NULL DEFAULT 0,
updated_at TEXT NOT NULL,
PRIMARY KEY(account_id,chat_id));
CREATE TABLE accepted_operations(
id TEXT PRIMARY KEY,
kind TEXT NOT NULL,
state TEXT NOT NULL,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
agent_id TEXT,
source_transport_id TEXT,
source_revision INTEGER NOT NULL DEFAULT 0,
lane_sequence INTEGER NOT NULL,
generation INTEGER NOT NULL DEFAULT 0,
principal_json TEXT NOT NULL,
authority_fingerprint TEXT NOT NULL,
config_revision INTEGER,
job_id TEXT REFERENCES jobs(id),
cancellation_requested INTEGER NOT NULL DEFAULT 0,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
result_json TEXT,
error TEXT,
frozen_context_json TEXT,
UNIQUE(account_id,chat_id,source_transport_id,kind));
CREATE UNIQUE INDEX accepted_operations_lane ON accepted_operations(account_id,chat_id,lane_sequence);
CREATE INDEX accepted_operations_job ON accepted_operations(job_id);
CREATE TABLE operation_attempts(
id TEXT PRIMARY KEY,
operation_id TEXT NOT NULL,
attempt INTEGER NOT NULL,
lease_owner TEXT NOT NULL,
lease_token TEXT NOT NULL,
runner_epoch TEXT NOT NULL,
started_at TEXT NOT NULL,
state TEXT NOT NULL,
completed_at TEXT,
error TEXT);
CREATE TABLE effect_intents(
id TEXT PRIMARY KEY,
operation_id TEXT NOT NULL REFERENCES accepted_operations(id) ON DELETE CASCADE,
slot TEXT NOT NULL,
kind TEXT NOT NULL,
request_digest TEXT NOT NULL,
request_json TEXT NOT NULL,
state TEXT NOT NULL,
provider_transport_id TEXT,
provider_outcome_json TEXT,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
last_error TEXT,
UNIQUE(operation_id,slot));
CREATE INDEX effect_intents_state ON effect_intents(state,updated_at);
CREATE TABLE derivative_lineage(
id TEXT PRIMARY KEY,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
source_transport_id TEXT NOT NULL,
source_revision INTEGER NOT NULL,
kind TEXT NOT NULL,
derivative_key TEXT NOT NULL,
state TEXT NOT NULL,
created_at TEXT NOT NULL,
invalidated_at TEXT,
UNIQUE(account_id,chat_id,source_transport_id,source_revision,kind,derivative_key));
CREATE TABLE job_attempts(
id INTEGER PRIMARY KEY AUTOINCREMENT,
job_id TEXT NOT NULL,
attempt INTEGER NOT NULL,
started_at TEXT NOT NULL,
completed_at TEXT,
state TEXT NOT NULL,
error TEXT);
CREATE INDEX job_attempts_job ON job_attempts(job_id,attempt);
CREATE TABLE job_delivery_items(
job_id TEXT NOT NULL REFERENCES jobs(id) ON DELETE CASCADE,
ordinal INTEGER NOT NULL,
digest TEXT NOT NULL,
state TEXT NOT NULL,
provider_transport_id TEXT,
attempts INTEGER NOT NULL DEFAULT 1,
updated_at TEXT NOT NULL,
last_error TEXT,
PRIMARY KEY(job_id,ordinal));
CREATE INDEX job_delivery_items_state ON job_delivery_items(state,updated_at);
CREATE TABLE tool_effects(
effect_key TEXT PRIMARY KEY,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
source_transport_id TEXT NOT NULL,
tool_path TEXT NOT NULL,
arguments_json TEXT NOT NULL,
state TEXT NOT NULL,
output_json TEXT,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
last_error TEXT,
payload_digest TEXT NOT NULL DEFAULT '',
provider_reference TEXT,
reconciliation_strategy TEXT NOT NULL DEFAULT 'operator_receipt',
retry_policy TEXT NOT NULL DEFAULT 'after_settled_not_applied',
retention_class TEXT NOT NULL DEFAULT 'ordinary',
attempt INTEGER NOT NULL DEFAULT 1,
prior_effect_key TEXT,
settled_at TEXT,
settled_by TEXT,
settlement_evidence_json TEXT,
redacted_at TEXT,
expires_at TEXT,
safe_result_json TEXT,
dispatch_operation_id TEXT REFERENCES accepted_operations(id) ON DELETE SET NULL);
CREATE INDEX tool_effects_state_updated ON tool_effects(state,updated_at);
CREATE INDEX tool_effects_source ON tool_effects(account_id,chat_id,source_transport_id,state);
CREATE INDEX tool_effects_dispatch_operation ON tool_effects(dispatch_operation_id);
CREATE TABLE retention_holds(
id TEXT PRIMARY KEY,
resource_kind TEXT NOT NULL,
resource_id TEXT NOT NULL,
reason TEXT NOT NULL,
actor TEXT NOT NULL,
created_at TEXT NOT NULL,
expires_at TEXT,
released_at TEXT,
released_by TEXT,
UNIQUE(resource_kind,resource_id));
CREATE INDEX retention_holds_active ON retention_holds(resource_kind,resource_id,released_at,expires_at);
CREATE INDEX retention_holds_effect_identity ON retention_holds(resource_kind,resource_id) WHERE released_at IS NULL;
CREATE TABLE job_queue_turns(
queue TEXT PRIMARY KEY,
last_agent_id TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE TABLE artifacts(
digest TEXT PRIMARY KEY,
mime_type TEXT NOT NULL,
size INTEGER NOT NULL,
originating_job_id TEXT,
originating_run_id TEXT,
delivery_state TEXT NOT NULL,
created_at TEXT NOT NULL);
CREATE TABLE artifact_scopes(
digest TEXT NOT NULL REFERENCES artifacts(digest) ON DELETE CASCADE,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
agent_id TEXT NOT NULL,
operation_id TEXT,
display_name TEXT,
sensitivity TEXT NOT NULL DEFAULT 'conversation',
owner_id TEXT,
created_at TEXT NOT NULL,
PRIMARY KEY(digest,account_id,chat_id,agent_id));
CREATE TABLE artifact_retention(
digest TEXT PRIMARY KEY REFERENCES artifacts(digest) ON DELETE CASCADE,
class TEXT NOT NULL,
expires_at TEXT NOT NULL,
created_at TEXT NOT NULL);
CREATE INDEX artifact_retention_expires_at ON artifact_retention(expires_at);
CREATE TABLE agent_runs(
id TEXT PRIMARY KEY,
account_id TEXT,
chat_id TEXT,
agent_id TEXT NOT NULL,
state TEXT NOT NULL,
codex_thread_id TEXT,
worker_id TEXT,
context_epoch INTEGER,
capability_hash TEXT,
operation_id TEXT,
cancellation_requested INTEGER NOT NULL DEFAULT 0,
started_at TEXT NOT NULL,
completed_at TEXT,
error TEXT,
failure_json TEXT,
job_lease_token TEXT);
CREATE INDEX agent_runs_completed ON agent_runs(state,completed_at);
CREATE INDEX agent_runs_operation ON agent_runs(operation_id,started_at DESC,id DESC);
CREATE INDEX agent_runs_failure_scope ON agent_runs(account_id,chat_id,agent_id,completed_at DESC,id DESC);
CREATE TABLE codex_threads(
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
agent_id TEXT NOT NULL,
delegation_target TEXT NOT NULL DEFAULT '',
codex_thread_id TEXT NOT NULL,
prompt_fingerprint TEXT NOT NULL DEFAULT '',
updated_at TEXT NOT NULL,
PRIMARY KEY(account_id,chat_id,agent_id,delegation_target));
CREATE TABLE codex_context_epochs(
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
agent_id TEXT NOT NULL,
delegation_target TEXT NOT NULL DEFAULT '',
epoch INTEGER NOT NULL,
worker_id TEXT NOT NULL,
codex_thread_id TEXT,
projected_through_transport_id TEXT,
prompt_fingerprint TEXT NOT NULL,
state TEXT NOT NULL,
rotation_reason TEXT,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
PRIMARY KEY(account_id,chat_id,agent_id,delegation_target,epoch));
CREATE UNIQUE INDEX one_active_codex_context_epoch ON codex_context_epochs(account_id,chat_id,agent_id,delegation_target) WHERE state IN ('reserved','active');
CREATE TABLE thread_telemetry(
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
agent_id TEXT NOT NULL,
codex_thread_id TEXT NOT NULL,
last_json TEXT,
total_json TEXT,
model_context_window INTEGER,
compactions INTEGER NOT NULL DEFAULT 0,
updated_at TEXT NOT NULL,
PRIMARY KEY(account_id,chat_id,agent_id));
CREATE TABLE outbox(
id TEXT PRIMARY KEY,
kind TEXT NOT NULL,
payload_json TEXT NOT NULL,
state TEXT NOT NULL,
attempts INTEGER NOT NULL DEFAULT 0,
available_at TEXT NOT NULL,
created_at TEXT NOT NULL,
delivered_at TEXT,
last_error TEXT);
CREATE TABLE schedule_runs(
id TEXT PRIMARY KEY,
schedule_id TEXT NOT NULL REFERENCES schedules(id),
scheduled_for TEXT NOT NULL,
state TEXT NOT NULL,
attempt INTEGER NOT NULL DEFAULT 0,
error TEXT,
started_at TEXT,
completed_at TEXT,
UNIQUE(schedule_id,scheduled_for));
CREATE TABLE semantic_index_generations(
id TEXT PRIMARY KEY,
agent_id TEXT NOT NULL,
model TEXT NOT NULL,
dimensions INTEGER NOT NULL,
state TEXT NOT NULL CHECK(state IN ('building','active','retired','failed','deleting')),
file_relpath TEXT NOT NULL UNIQUE,
schema_version INTEGER NOT NULL DEFAULT 1,
created_at TEXT NOT NULL,
activated_at TEXT,
retired_at TEXT,
failed_at TEXT,
checkpoint_sequence INTEGER NOT NULL DEFAULT 0,
last_verified_at TEXT,
last_error TEXT,
live_documents INTEGER NOT NULL DEFAULT 0,
live_vectors INTEGER NOT NULL DEFAULT 0,
file_bytes INTEGER NOT NULL DEFAULT 0,
wal_bytes INTEGER NOT NULL DEFAULT 0,
documents_ready INTEGER NOT NULL DEFAULT 0,
documents_pending INTEGER NOT NULL DEFAULT 0,
documents_failed INTEGER NOT NULL DEFAULT 0,
messages_covered INTEGER NOT NULL DEFAULT 0,
reference_entries_covered INTEGER NOT NULL DEFAULT 0,
reference_documents_total INTEGER NOT NULL DEFAULT 0,
reference_documents_ready INTEGER NOT NULL DEFAULT 0,
reference_documents_pending INTEGER NOT NULL DEFAULT 0,
reference_documents_failed INTEGER NOT NULL DEFAULT 0,
allocated_vector_capacity INTEGER NOT NULL DEFAULT 0,
metrics_updated_at TEXT,
UNIQUE(agent_id,id));
CREATE UNIQUE INDEX one_active_semantic_generation_per_agent ON semantic_index_generations(agent_id) WHERE state='active';
CREATE INDEX semantic_generations_agent_state ON semantic_index_generations(agent_id,state,created_at DESC);
CREATE INDEX semantic_generations_state ON semantic_index_generations(state,id);
CREATE INDEX semantic_generations_retention_order ON semantic_index_generations(agent_id,state,created_at DESC,id DESC);
CREATE TABLE semantic_agent_scopes(
scope_id TEXT PRIMARY KEY,
agent_id TEXT NOT NULL,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
bound_at TEXT NOT NULL);
CREATE INDEX semantic_agent_scopes_agent ON semantic_agent_scopes(agent_id,scope_id);
CREATE TABLE semantic_reference_scopes(
scope_id TEXT PRIMARY KEY,
agent_id TEXT NOT NULL,
package_id TEXT NOT NULL,
package_digest TEXT NOT NULL,
corpus_id TEXT NOT NULL,
corpus_digest TEXT NOT NULL,
bound_at TEXT NOT NULL);
CREATE INDEX semantic_reference_scopes_agent ON semantic_reference_scopes(agent_id,scope_id);
CREATE TABLE transcripts(
id TEXT PRIMARY KEY,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
transport_id TEXT NOT NULL,
text TEXT NOT NULL,
language TEXT,
model TEXT NOT NULL,
segments_json TEXT NOT NULL,
content_hash TEXT NOT NULL,
created_at TEXT NOT NULL,
UNIQUE(account_id,transport_id,content_hash));
CREATE TABLE admin_sessions(
id TEXT PRIMARY KEY,
token_hash TEXT NOT NULL UNIQUE,
csrf_token TEXT NOT NULL,
created_at TEXT NOT NULL,
expires_at TEXT NOT NULL,
revoked_at TEXT,
owner_id TEXT);
CREATE TABLE admin_credentials(
id INTEGER PRIMARY KEY CHECK(id=1),
password_hash TEXT NOT NULL,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE TABLE transport_health(
account_id TEXT PRIMARY KEY,
state_json TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE TABLE delivery_account_governors(
account_id TEXT PRIMARY KEY,
next_dispatch_at TEXT,
window_started_at TEXT NOT NULL,
window_count INTEGER NOT NULL DEFAULT 0,
cooldown_until TEXT,
startup_quarantine_until TEXT,
last_dispatch_at TEXT,
updated_at TEXT NOT NULL);
CREATE TABLE history_imports(
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
state TEXT NOT NULL,
imported INTEGER NOT NULL DEFAULT 0,
duplicates INTEGER NOT NULL DEFAULT 0,
embedding_jobs INTEGER NOT NULL DEFAULT 0,
last_timestamp TEXT,
last_transport_id TEXT,
error TEXT,
updated_at TEXT NOT NULL,
PRIMARY KEY(account_id,chat_id));
CREATE TABLE role_health(
role TEXT PRIMARY KEY,
state_json TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE TABLE management_proposals(
id TEXT PRIMARY KEY,
code TEXT NOT NULL UNIQUE,
state TEXT NOT NULL,
base_revision INTEGER NOT NULL,
proposal_json TEXT NOT NULL,
created_at TEXT NOT NULL,
expires_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE TABLE session_branches(
id TEXT PRIMARY KEY,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
agent_id TEXT NOT NULL,
current INTEGER NOT NULL DEFAULT 0,
archived INTEGER NOT NULL DEFAULT 0,
branch_json TEXT NOT NULL,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE UNIQUE INDEX one_current_session_branch ON session_branches(account_id,chat_id,agent_id) WHERE current=1;
CREATE TABLE session_turns(
codex_turn_id TEXT PRIMARY KEY,
branch_id TEXT NOT NULL REFERENCES session_branches(id),
codex_thread_id TEXT NOT NULL,
requester_id TEXT NOT NULL,
input TEXT NOT NULL,
created_at TEXT NOT NULL);
CREATE INDEX session_turns_branch ON session_turns(branch_id,created_at);
CREATE TABLE tasks(
id TEXT PRIMARY KEY,
state TEXT NOT NULL,
task_json TEXT NOT NULL,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE TABLE task_events(
id INTEGER PRIMARY KEY AUTOINCREMENT,
task_id TEXT NOT NULL REFERENCES tasks(id),
timestamp TEXT NOT NULL,
kind TEXT NOT NULL,
payload_json TEXT NOT NULL);
CREATE INDEX task_events_task ON task_events(task_id,id);
CREATE TABLE interactions(
id TEXT PRIMARY KEY,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
requester_id TEXT NOT NULL,
state TEXT NOT NULL,
request_json TEXT NOT NULL,
response_json TEXT,
created_at TEXT NOT NULL,
expires_at TEXT NOT NULL,
responded_at TEXT);
CREATE TABLE provider_polls(
account_id TEXT NOT NULL,
poll_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
transport_message_id TEXT NOT NULL,
interaction_id TEXT REFERENCES interactions(id),
options_json TEXT NOT NULL,
created_at TEXT NOT NULL,
PRIMARY KEY(account_id,poll_id));
CREATE INDEX provider_polls_interaction ON provider_polls(interaction_id);
CREATE TABLE provider_poll_answers(
account_id TEXT NOT NULL,
update_id TEXT NOT NULL,
poll_id TEXT NOT NULL,
responder_id TEXT NOT NULL,
option_ids_json TEXT NOT NULL,
created_at TEXT NOT NULL,
PRIMARY KEY(account_id,update_id));
CREATE TABLE extension_packages(
id TEXT NOT NULL,
version TEXT NOT NULL,
kind TEXT NOT NULL,
digest TEXT NOT NULL,
manifest_json TEXT NOT NULL,
state TEXT NOT NULL,
created_at TEXT NOT NULL,
PRIMARY KEY(id,version));
CREATE TABLE event_deliveries(
id TEXT PRIMARY KEY,
event_kind TEXT NOT NULL,
target TEXT NOT NULL,
state TEXT NOT NULL,
payload_json TEXT NOT NULL,
created_at TEXT NOT NULL,
delivered_at TEXT,
error TEXT);
CREATE TABLE runtime_events(
sequence INTEGER PRIMARY KEY AUTOINCREMENT,
event_id TEXT NOT NULL UNIQUE,
schema_version INTEGER NOT NULL,
kind TEXT NOT NULL,
timestamp TEXT NOT NULL,
source TEXT NOT NULL,
account_id TEXT,
chat_id TEXT,
agent_id TEXT,
payload_json TEXT NOT NULL);
CREATE INDEX runtime_events_timestamp ON runtime_events(timestamp);
CREATE TABLE sticker_assets(
digest TEXT PRIMARY KEY,
media_type TEXT NOT NULL,
byte_len INTEGER NOT NULL,
width INTEGER NOT NULL DEFAULT 0,
height INTEGER NOT NULL DEFAULT 0,
kelm_authored INTEGER NOT NULL DEFAULT 0,
prompt TEXT,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE TABLE sticker_semantic_bindings(
digest TEXT PRIMARY KEY);
CREATE TABLE sticker_origins(
id TEXT PRIMARY KEY,
digest TEXT NOT NULL REFERENCES sticker_assets(digest) ON DELETE CASCADE,
account_id TEXT,
chat_id TEXT,
transport_id TEXT NOT NULL,
ordinal INTEGER NOT NULL,
source_revision INTEGER NOT NULL DEFAULT 0,
origin_kind TEXT NOT NULL,
sender_id TEXT,
sender_display TEXT,
chat_title TEXT,
requester_id TEXT,
search_text TEXT NOT NULL DEFAULT '',
active INTEGER NOT NULL DEFAULT 1,
created_at TEXT NOT NULL,
invalidated_at TEXT,
UNIQUE(account_id,transport_id,ordinal,source_revision,origin_kind));
CREATE INDEX sticker_origins_digest ON sticker_origins(digest);
CREATE TABLE sticker_candidate_handles(
id TEXT PRIMARY KEY);
CREATE TABLE sticker_backfill_attempts(
id TEXT PRIMARY KEY);
CREATE TABLE governed_workspaces(
id TEXT PRIMARY KEY,
display_name TEXT NOT NULL,
owner_principal_id TEXT NOT NULL,
agent_id TEXT NOT NULL,
scope TEXT NOT NULL CHECK(scope='agent_private'),
state TEXT NOT NULL CHECK(state IN ('active','read_only','disabled')),
policy_revision INTEGER NOT NULL DEFAULT 1 CHECK(policy_revision>0),
retention_json TEXT NOT NULL DEFAULT '{}',
quota_json TEXT NOT NULL DEFAULT '{}',
feature_controls_json TEXT NOT NULL DEFAULT '{"canonical_writes":"approved_commit","skill_application_enabled":false,"external_evidence_enabled":true}',
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
UNIQUE(agent_id,scope));
CREATE TABLE workspace_grants(
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
principal_id TEXT NOT NULL,
actions_json TEXT NOT NULL,
issued_by TEXT NOT NULL,
reason TEXT NOT NULL,
issued_at TEXT NOT NULL,
expires_at TEXT,
revoked_at TEXT,
PRIMARY KEY(workspace_id,principal_id));
CREATE TABLE workspace_entity_types(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
name TEXT NOT NULL,
normalized_name TEXT NOT NULL,
active_schema_revision_id TEXT REFERENCES workspace_schema_revisions(id),
creator_principal_id TEXT NOT NULL,
visibility TEXT NOT NULL DEFAULT 'creator_only' CHECK(visibility IN ('creator_only','selected_users','agent_users')),
state TEXT NOT NULL DEFAULT 'active' CHECK(state IN ('active','archived')),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
UNIQUE(workspace_id,normalized_name));
CREATE INDEX workspace_entity_types_active_schema_revision ON workspace_entity_types(active_schema_revision_id);
CREATE TABLE workspace_entity_type_grants(
entity_type_id TEXT NOT NULL REFERENCES workspace_entity_types(id) ON DELETE CASCADE,
principal_id TEXT NOT NULL,
role TEXT NOT NULL CHECK(role IN ('viewer','editor','manager')),
issued_by TEXT NOT NULL,
issued_at TEXT NOT NULL,
revoked_at TEXT,
PRIMARY KEY(entity_type_id,principal_id));
CREATE INDEX workspace_entity_type_grants_principal ON workspace_entity_type_grants(principal_id,entity_type_id) WHERE revoked_at IS NULL;
CREATE TABLE workspace_schema_revisions(
id TEXT PRIMARY KEY,
entity_type_id TEXT NOT NULL REFERENCES workspace_entity_types(id) ON DELETE CASCADE,
version INTEGER NOT NULL CHECK(version>0),
schema_json TEXT NOT NULL,
digest TEXT NOT NULL,
origin TEXT NOT NULL,
created_by TEXT NOT NULL,
created_at TEXT NOT NULL,
UNIQUE(entity_type_id,version),
UNIQUE(entity_type_id,digest));
CREATE TABLE workspace_schema_policy_manifests(
schema_revision_id TEXT PRIMARY KEY REFERENCES workspace_schema_revisions(id) ON DELETE CASCADE,
version INTEGER NOT NULL CHECK(version>0),
digest TEXT NOT NULL,
manifest_json TEXT NOT NULL,
created_at TEXT NOT NULL);
CREATE TABLE workspace_entities(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
entity_type_id TEXT NOT NULL REFERENCES workspace_entity_types(id),
canonical_name TEXT NOT NULL,
normalized_name TEXT NOT NULL,
state TEXT NOT NULL CHECK(state IN ('active','archived','tombstoned')),
current_revision_id TEXT REFERENCES workspace_entity_revisions(id),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
UNIQUE(workspace_id,entity_type_id,normalized_name));
CREATE INDEX workspace_entities_entity_type ON workspace_entities(entity_type_id);
CREATE INDEX workspace_entities_current_revision ON workspace_entities(current_revision_id);
CREATE TABLE workspace_entity_revisions(
id TEXT PRIMARY KEY,
entity_id TEXT NOT NULL REFERENCES workspace_entities(id) ON DELETE CASCADE,
parent_revision_id TEXT REFERENCES workspace_entity_revisions(id),
schema_revision_id TEXT NOT NULL REFERENCES workspace_schema_revisions(id),
payload_json TEXT NOT NULL,
payload_digest TEXT NOT NULL,
locks_json TEXT NOT NULL,
facts_json TEXT NOT NULL,
actor_json TEXT NOT NULL,
operation_id TEXT,
commit_message TEXT NOT NULL,
created_at TEXT NOT NULL);
CREATE INDEX workspace_entity_revisions_history ON workspace_entity_revisions(entity_id,created_at DESC);
CREATE INDEX workspace_entity_revisions_parent_revision ON workspace_entity_revisions(parent_revision_id);
CREATE INDEX workspace_entity_revisions_schema_revision ON workspace_entity_revisions(schema_revision_id);
CREATE TABLE workspace_field_annotations(
revision_id TEXT NOT NULL REFERENCES workspace_entity_revisions(id) ON DELETE CASCADE,
field_path TEXT NOT NULL,
authority TEXT NOT NULL CHECK(authority IN ('owner_asserted','delegated_user','verified_external','agent_inference','imported_unverified')),
asserted_by TEXT NOT NULL,
source_message_id TEXT,
evidence_ids_json TEXT NOT NULL DEFAULT '[]',
policy_id TEXT,
policy_version INTEGER,
policy_result TEXT NOT NULL CHECK(policy_result IN ('pass','fail','not_required','pending')),
supersedes_revision_id TEXT,
created_at TEXT NOT NULL,
PRIMARY KEY(revision_id,field_path));
CREATE INDEX workspace_field_annotations_path ON workspace_field_annotations(field_path,revision_id);
CREATE TABLE workspace_entity_aliases(
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
entity_type_id TEXT NOT NULL REFERENCES workspace_entity_types(id),
normalized_alias TEXT NOT NULL,
display_alias TEXT NOT NULL,
entity_id TEXT NOT NULL REFERENCES workspace_entities(id) ON DELETE CASCADE,
kind TEXT NOT NULL CHECK(kind IN ('canonical','alias')),
created_at TEXT NOT NULL,
PRIMARY KEY(workspace_id,entity_type_id,normalized_alias));
CREATE INDEX workspace_entity_aliases_entity ON workspace_entity_aliases(entity_id,kind,display_alias);
CREATE INDEX workspace_entity_aliases_entity_type ON workspace_entity_aliases(entity_type_id);
CREATE TABLE workspace_drafts(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
entity_id TEXT NOT NULL,
entity_type_id TEXT NOT NULL REFERENCES workspace_entity_types(id),
base_revision_id TEXT REFERENCES workspace_entity_revisions(id),
schema_revision_id TEXT NOT NULL REFERENCES workspace_schema_revisions(id),
canonical_name TEXT NOT NULL,
state TEXT NOT NULL CHECK(state IN ('open','conflicted','committed','discarded','expired')),
purpose TEXT NOT NULL,
author_json TEXT NOT NULL,
created_at TEXT NOT NULL,
expires_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE INDEX workspace_drafts_active ON workspace_drafts(workspace_id,state,updated_at DESC);
CREATE INDEX workspace_drafts_entity_type ON workspace_drafts(entity_type_id);
CREATE INDEX workspace_drafts_base_revision ON workspace_drafts(base_revision_id);
CREATE INDEX workspace_drafts_schema_revision ON workspace_drafts(schema_revision_id);
CREATE TABLE workspace_import_draft_sources(
draft_id TEXT PRIMARY KEY REFERENCES workspace_drafts(id) ON DELETE CASCADE,
source_message_ids_json TEXT NOT NULL);
CREATE TABLE workspace_field_conflicts(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
entity_id TEXT NOT NULL,
draft_id TEXT NOT NULL REFERENCES workspace_drafts(id) ON DELETE CASCADE,
field_path TEXT NOT NULL,
kind TEXT NOT NULL,
current_json TEXT NOT NULL,
candidate_json TEXT NOT NULL,
state TEXT NOT NULL CHECK(state IN ('unresolved','resolved')),
created_at TEXT NOT NULL,
resolved_at TEXT);
CREATE INDEX workspace_field_conflicts_open ON workspace_field_conflicts(workspace_id,entity_id,state,created_at);
CREATE INDEX workspace_field_conflicts_draft ON workspace_field_conflicts(draft_id);
CREATE TABLE workspace_import_manifests(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
transcript_digest TEXT NOT NULL,
extractor_version TEXT NOT NULL,
candidate_digest TEXT NOT NULL,
source_message_ids_json TEXT NOT NULL,
draft_ids_json TEXT NOT NULL,
created_by_json TEXT NOT NULL,
created_at TEXT NOT NULL,
UNIQUE(workspace_id,transcript_digest,extractor_version,candidate_digest));
CREATE INDEX workspace_import_manifests_created ON workspace_import_manifests(workspace_id,created_at DESC);
CREATE TABLE workspace_draft_patches(
draft_id TEXT NOT NULL REFERENCES workspace_drafts(id) ON DELETE CASCADE,
sequence INTEGER NOT NULL CHECK(sequence>0),
patch_json TEXT NOT NULL,
actor_json TEXT NOT NULL,
created_at TEXT NOT NULL,
PRIMARY KEY(draft_id,sequence));
CREATE TABLE workspace_draft_rebases(
id TEXT PRIMARY KEY,
draft_id TEXT NOT NULL REFERENCES workspace_drafts(id) ON DELETE CASCADE,
prior_base_revision_id TEXT NOT NULL REFERENCES workspace_entity_revisions(id),
new_base_revision_id TEXT NOT NULL REFERENCES workspace_entity_revisions(id),
projection_digest TEXT NOT NULL,
resolutions_json TEXT NOT NULL,
actor_json TEXT NOT NULL,
created_at TEXT NOT NULL);
CREATE INDEX workspace_draft_rebases_draft ON workspace_draft_rebases(draft_id,created_at DESC);
CREATE INDEX workspace_draft_rebases_prior_base_revision ON workspace_draft_rebases(prior_base_revision_id);
CREATE INDEX workspace_draft_rebases_new_base_revision ON workspace_draft_rebases(new_base_revision_id);
CREATE TABLE workspace_draft_conflicts(
draft_id TEXT NOT NULL REFERENCES workspace_drafts(id) ON DELETE CASCADE,
path TEXT NOT NULL,
kind TEXT NOT NULL,
base_json TEXT,
ours_json TEXT,
theirs_json TEXT,
state TEXT NOT NULL CHECK(state IN ('unresolved','resolved_ours','resolved_theirs')),
created_at TEXT NOT NULL,
resolved_at TEXT,
PRIMARY KEY(draft_id,path));
CREATE TABLE workspace_evidence(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
source_kind TEXT NOT NULL,
source_locator TEXT NOT NULL,
source_digest TEXT NOT NULL,
excerpt TEXT NOT NULL,
status TEXT NOT NULL CHECK(status IN ('pending','verified','conflicted','rejected','stale')),
collector TEXT NOT NULL,
verifier TEXT,
ruleset TEXT,
sensitivity TEXT NOT NULL DEFAULT 'workspace',
retrieved_at TEXT NOT NULL,
verified_at TEXT);
CREATE INDEX workspace_evidence_workspace ON workspace_evidence(workspace_id);
CREATE TABLE workspace_write_receipts(
id TEXT PRIMARY KEY,
contract_version INTEGER NOT NULL DEFAULT 1 CHECK(contract_version>0),
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
idempotency_key TEXT NOT NULL,
request_digest TEXT NOT NULL,
operation TEXT NOT NULL,
resource_kind TEXT NOT NULL,
resource_id TEXT NOT NULL,
prior_revision_id TEXT REFERENCES workspace_entity_revisions(id),
new_revision_id TEXT REFERENCES workspace_entity_revisions(id),
result TEXT NOT NULL CHECK(result IN ('committed','discarded','rejected','no_change')),
actor_json TEXT NOT NULL,
payload_digest TEXT NOT NULL,
created_at TEXT NOT NULL,
UNIQUE(workspace_id,idempotency_key));
CREATE INDEX workspace_receipts_resource ON workspace_write_receipts(workspace_id,resource_kind,resource_id,created_at DESC);
CREATE INDEX workspace_write_receipts_prior_revision ON workspace_write_receipts(prior_revision_id);
CREATE INDEX workspace_write_receipts_new_revision ON workspace_write_receipts(new_revision_id);
CREATE TABLE workspace_change_sets(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
state TEXT NOT NULL CHECK(state IN ('prepared','committed','discarded','expired')),
reason TEXT NOT NULL,
manifest_digest TEXT NOT NULL,
author_json TEXT NOT NULL,
created_at TEXT NOT NULL,
expires_at TEXT NOT NULL,
committed_at TEXT,
receipt_id TEXT REFERENCES workspace_write_receipts(id),
UNIQUE(workspace_id,manifest_digest));
CREATE INDEX workspace_change_sets_active ON workspace_change_sets(workspace_id,state,created_at DESC);
CREATE INDEX workspace_change_sets_receipt ON workspace_change_sets(receipt_id);
CREATE TABLE workspace_change_set_items(
change_set_id TEXT NOT NULL REFERENCES workspace_change_sets(id) ON DELETE CASCADE,
ordinal INTEGER NOT NULL CHECK(ordinal>0),
draft_id TEXT NOT NULL REFERENCES workspace_drafts(id),
entity_id TEXT NOT NULL,
entity_type_id TEXT NOT NULL REFERENCES workspace_entity_types(id),
base_revision_id TEXT REFERENCES workspace_entity_revisions(id),
projection_digest TEXT NOT NULL,
receipt_id TEXT REFERENCES workspace_write_receipts(id),
PRIMARY KEY(change_set_id,ordinal),
UNIQUE(change_set_id,draft_id),
UNIQUE(change_set_id,entity_id));
CREATE INDEX workspace_change_set_items_draft ON workspace_change_set_items(draft_id);
CREATE INDEX workspace_change_set_items_entity_type ON workspace_change_set_items(entity_type_id);
CREATE INDEX workspace_change_set_items_base_revision ON workspace_change_set_items(base_revision_id);
CREATE INDEX workspace_change_set_items_receipt ON workspace_change_set_items(receipt_id);
CREATE TABLE agent_filesystem_workspaces(
workspace_id TEXT PRIMARY KEY REFERENCES governed_workspaces(id) ON DELETE CASCADE,
agent_id TEXT NOT NULL UNIQUE COLLATE NOCASE,
generation INTEGER NOT NULL CHECK(generation>=0),
manifest_digest TEXT NOT NULL,
entry_count INTEGER NOT NULL CHECK(entry_count>=0),
total_bytes INTEGER NOT NULL CHECK(total_bytes>=0),
manifest_json TEXT NOT NULL,
reconciled_at TEXT NOT NULL);
CREATE TABLE agent_filesystem_operations(
receipt_id TEXT PRIMARY KEY REFERENCES workspace_write_receipts(id) ON DELETE CASCADE,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
agent_id TEXT NOT NULL,
kind TEXT NOT NULL,
resource_path TEXT,
details_json TEXT NOT NULL,
created_at TEXT NOT NULL);
CREATE INDEX agent_filesystem_operations_workspace ON agent_filesystem_operations(workspace_id,created_at DESC);
CREATE TABLE agent_filesystem_executions(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
agent_id TEXT NOT NULL,
state TEXT NOT NULL CHECK(state IN ('running','completed','interrupted','cancelled','timed_out','limit_exceeded','failed')),
runtime TEXT NOT NULL,
cwd TEXT NOT NULL,
request_digest TEXT NOT NULL,
pre_manifest_digest TEXT NOT NULL,
post_manifest_digest TEXT,
receipt_id TEXT REFERENCES workspace_write_receipts(id),
started_at TEXT NOT NULL,
completed_at TEXT,
outcome TEXT,
details_json TEXT NOT NULL);
CREATE INDEX agent_filesystem_executions_workspace ON agent_filesystem_executions(workspace_id,started_at DESC);
CREATE INDEX agent_filesystem_executions_receipt ON agent_filesystem_executions(receipt_id);
CREATE TABLE workspace_schema_proposals(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
entity_type_id TEXT REFERENCES workspace_entity_types(id),
name TEXT NOT NULL,
normalized_name TEXT NOT NULL,
schema_json TEXT NOT NULL,
digest TEXT NOT NULL,
origin TEXT NOT NULL,
compatibility_json TEXT NOT NULL,
base_schema_revision_id TEXT REFERENCES workspace_schema_revisions(id),
state TEXT NOT NULL CHECK(state IN ('proposed','applied','rejected','expired')),
author_json TEXT NOT NULL,
created_at TEXT NOT NULL,
expires_at TEXT NOT NULL,
applied_schema_revision_id TEXT REFERENCES workspace_schema_revisions(id));
CREATE UNIQUE INDEX workspace_schema_proposals_target_digest ON workspace_schema_proposals(workspace_id,COALESCE(entity_type_id,'new:'||normalized_name),digest) WHERE state='proposed';
CREATE INDEX workspace_schema_proposals_state ON workspace_schema_proposals(workspace_id,state,created_at DESC);
CREATE INDEX workspace_schema_proposals_entity_type ON workspace_schema_proposals(entity_type_id);
CREATE INDEX workspace_schema_proposals_base_schema_revision ON workspace_schema_proposals(base_schema_revision_id);
CREATE INDEX workspace_schema_proposals_applied_schema_revision ON workspace_schema_proposals(applied_schema_revision_id);
CREATE TABLE core_schema_migrations(
migration_number INTEGER PRIMARY KEY CHECK(migration_number>0),
name TEXT NOT NULL UNIQUE CHECK(length(name)>0),
checksum TEXT NOT NULL CHECK(length(checksum)=64),
applied_at TEXT NOT NULL);
