CREATE TABLE sentinel_mode_revisions(
context_id TEXT NOT NULL CHECK(length(context_id)>0),
revision INTEGER NOT NULL CHECK(revision>0),
mode_revision_id TEXT NOT NULL UNIQUE CHECK(length(mode_revision_id)>0),
scope_kind TEXT NOT NULL CHECK(length(scope_kind)>0),
scope_id TEXT NOT NULL CHECK(length(scope_id)>0),
canonical_mode TEXT NOT NULL CHECK(canonical_mode IN ('summoned','aware','watch','participate')),
requested_alias TEXT,
policy_digest TEXT NOT NULL CHECK(length(policy_digest)=64),
policy_json TEXT NOT NULL CHECK(json_valid(policy_json) AND length(policy_json)<=1048576),
extractor_json TEXT CHECK(extractor_json IS NULL OR json_valid(extractor_json)),
effective_from_message_sequence INTEGER NOT NULL CHECK(effective_from_message_sequence>=1),
effective_through_message_sequence INTEGER,
actor_id TEXT NOT NULL CHECK(length(actor_id)>0),
approval_ref TEXT,
created_at TEXT NOT NULL,
PRIMARY KEY(context_id,revision),
CHECK(effective_through_message_sequence IS NULL OR effective_through_message_sequence>=effective_from_message_sequence-1));
CREATE UNIQUE INDEX one_active_sentinel_mode_revision ON sentinel_mode_revisions(context_id) WHERE effective_through_message_sequence IS NULL;
CREATE INDEX sentinel_mode_revisions_scope_created ON sentinel_mode_revisions(scope_kind,scope_id,created_at DESC,context_id,revision);
CREATE TABLE sentinel_transition_plans(
plan_id TEXT PRIMARY KEY CHECK(length(plan_id)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
expected_context_revision INTEGER NOT NULL CHECK(expected_context_revision>0),
old_work_fence INTEGER NOT NULL CHECK(old_work_fence>=0),
idempotency_key TEXT NOT NULL UNIQUE CHECK(length(idempotency_key)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('pending_drain','applied','failed','cancelled')),
plan_digest TEXT NOT NULL CHECK(length(plan_digest)=64),
plan_json TEXT NOT NULL CHECK(json_valid(plan_json) AND length(CAST(plan_json AS BLOB))<=1048576),
deadline_at TEXT NOT NULL,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE INDEX sentinel_transition_plans_context_state ON sentinel_transition_plans(context_id,lifecycle_state,created_at,plan_id);
CREATE TABLE sentinel_message_ledger(
context_id TEXT NOT NULL CHECK(length(context_id)>0),
message_sequence INTEGER NOT NULL CHECK(message_sequence>0),
account_id TEXT NOT NULL CHECK(length(account_id)>0),
chat_id TEXT NOT NULL CHECK(length(chat_id)>0),
transport_id TEXT NOT NULL CHECK(length(transport_id)>0),
source_revision INTEGER NOT NULL CHECK(source_revision>=0),
message_digest TEXT NOT NULL CHECK(length(message_digest)=64),
mode_revision_id TEXT NOT NULL CHECK(length(mode_revision_id)>0),
policy_digest TEXT NOT NULL CHECK(length(policy_digest)=64),
lane TEXT NOT NULL CHECK(lane IN ('control','direct','ambient','ineligible','reconciliation')),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('admitted','processing','committed','skipped','failed','expired','cancelled')),
admission_json TEXT NOT NULL CHECK(json_valid(admission_json) AND length(admission_json)<=1048576),
retention_due_at TEXT NOT NULL,
admitted_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
PRIMARY KEY(context_id,message_sequence));
CREATE UNIQUE INDEX sentinel_message_ledger_transport_identity ON sentinel_message_ledger(account_id,chat_id,transport_id,source_revision);
CREATE INDEX sentinel_message_ledger_context_state ON sentinel_message_ledger(context_id,lifecycle_state,message_sequence);
CREATE INDEX sentinel_message_ledger_retention ON sentinel_message_ledger(lifecycle_state,retention_due_at,context_id,message_sequence);
CREATE TABLE sentinel_jobs(
job_id TEXT PRIMARY KEY CHECK(length(job_id)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
mode_revision_id TEXT NOT NULL CHECK(length(mode_revision_id)>0),
policy_digest TEXT NOT NULL CHECK(length(policy_digest)=64),
first_message_sequence INTEGER NOT NULL CHECK(first_message_sequence>0),
last_message_sequence INTEGER NOT NULL CHECK(last_message_sequence>=first_message_sequence),
lane TEXT NOT NULL CHECK(lane IN ('ambient','reconciliation','canary')),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('queued','leased','retry_wait','committing','committed','failed','expired','cancelled','superseded')),
priority INTEGER NOT NULL DEFAULT 0,
attempt_count INTEGER NOT NULL DEFAULT 0 CHECK(attempt_count>=0),
maximum_attempts INTEGER NOT NULL CHECK(maximum_attempts>0),
idempotency_key TEXT NOT NULL UNIQUE CHECK(length(idempotency_key)>0),
lease_owner TEXT,
lease_token TEXT,
lease_expires_at TEXT,
available_at TEXT NOT NULL,
deadline_at TEXT NOT NULL,
payload_json TEXT NOT NULL CHECK(json_valid(payload_json) AND length(payload_json)<=8388608),
last_error_class TEXT,
last_error TEXT,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE INDEX sentinel_jobs_due ON sentinel_jobs(lifecycle_state,available_at,priority DESC,created_at,job_id);
CREATE INDEX sentinel_jobs_context_sequence ON sentinel_jobs(context_id,first_message_sequence,last_message_sequence,job_id);
CREATE TABLE sentinel_attempts(
attempt_id TEXT PRIMARY KEY CHECK(length(attempt_id)>0),
job_id TEXT NOT NULL REFERENCES sentinel_jobs(job_id) ON DELETE CASCADE,
attempt_number INTEGER NOT NULL CHECK(attempt_number>0),
lease_owner TEXT NOT NULL CHECK(length(lease_owner)>0),
lease_token TEXT NOT NULL CHECK(length(lease_token)>0),
extractor_json TEXT NOT NULL CHECK(json_valid(extractor_json)),
model_json TEXT NOT NULL CHECK(json_valid(model_json)),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('running','succeeded','retryable_failed','terminal_failed','cancelled','lost')),
input_digest TEXT NOT NULL CHECK(length(input_digest)=64),
output_digest TEXT,
usage_microunits INTEGER NOT NULL DEFAULT 0 CHECK(usage_microunits>=0),
latency_ms INTEGER NOT NULL DEFAULT 0 CHECK(latency_ms>=0),
error_class TEXT,
error TEXT,
started_at TEXT NOT NULL,
completed_at TEXT);
CREATE UNIQUE INDEX sentinel_attempts_job_number ON sentinel_attempts(job_id,attempt_number);
CREATE INDEX sentinel_attempts_job_state ON sentinel_attempts(job_id,lifecycle_state,attempt_number);
CREATE TABLE sentinel_evidence_index(
evidence_ref TEXT PRIMARY KEY CHECK(length(evidence_ref)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
message_sequence INTEGER NOT NULL CHECK(message_sequence>0),
evidence_digest TEXT NOT NULL CHECK(length(evidence_digest)=64),
structural_kind TEXT,
modality TEXT NOT NULL CHECK(length(modality)>0),
schema_ref TEXT,
participant_refs_json TEXT NOT NULL CHECK(json_valid(participant_refs_json)),
confidence_millionths INTEGER NOT NULL CHECK(confidence_millionths BETWEEN 0 AND 1000000),
sensitivity TEXT NOT NULL CHECK(length(sensitivity)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('active','superseded','retracted','expired','deleted')),
semantic_description TEXT NOT NULL CHECK(length(semantic_description)>0),
frame_json TEXT NOT NULL CHECK(json_valid(frame_json) AND length(frame_json)<=8388608),
observed_at TEXT NOT NULL,
retention_due_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE INDEX sentinel_evidence_context_sequence ON sentinel_evidence_index(context_id,lifecycle_state,message_sequence,evidence_ref);
CREATE INDEX sentinel_evidence_context_schema ON sentinel_evidence_index(context_id,schema_ref,lifecycle_state,observed_at,evidence_ref);
CREATE INDEX sentinel_evidence_retention ON sentinel_evidence_index(lifecycle_state,retention_due_at,context_id,evidence_ref);
CREATE INDEX sentinel_evidence_global_rank ON sentinel_evidence_index(lifecycle_state,observed_at DESC,confidence_millionths DESC,context_id,evidence_ref);
CREATE TABLE sentinel_schema_resolutions(
resolution_id TEXT PRIMARY KEY CHECK(length(resolution_id)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
evidence_ref TEXT NOT NULL CHECK(length(evidence_ref)>0),
resolution_digest TEXT NOT NULL CHECK(length(resolution_digest)=64),
resolution_json TEXT NOT NULL CHECK(json_valid(resolution_json) AND length(resolution_json)<=1048576),
resolved_schema_ref TEXT,
explanation TEXT NOT NULL CHECK(length(explanation)>0),
created_at TEXT NOT NULL);
CREATE UNIQUE INDEX sentinel_schema_resolutions_evidence ON sentinel_schema_resolutions(context_id,evidence_ref);
CREATE INDEX sentinel_schema_resolutions_context_schema ON sentinel_schema_resolutions(context_id,resolved_schema_ref,created_at,resolution_id);
CREATE TABLE sentinel_semantic_events(
semantic_event_ref TEXT PRIMARY KEY CHECK(length(semantic_event_ref)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
message_sequence INTEGER NOT NULL CHECK(message_sequence>0),
schema_ref TEXT NOT NULL CHECK(length(schema_ref)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('active','completed','retracted','superseded','expired','deleted')),
event_digest TEXT NOT NULL CHECK(length(event_digest)=64),
event_json TEXT NOT NULL CHECK(json_valid(event_json) AND length(event_json)<=8388608),
observed_at TEXT NOT NULL,
retention_due_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE INDEX sentinel_semantic_events_context_sequence ON sentinel_semantic_events(context_id,lifecycle_state,message_sequence,semantic_event_ref);
CREATE INDEX sentinel_semantic_events_retention ON sentinel_semantic_events(lifecycle_state,retention_due_at,context_id,semantic_event_ref);
CREATE TABLE sentinel_receipts_v2(
receipt_id TEXT NOT NULL CHECK(length(receipt_id)>0),
revision INTEGER NOT NULL CHECK(revision>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
first_message_sequence INTEGER NOT NULL CHECK(first_message_sequence>0),
last_message_sequence INTEGER NOT NULL CHECK(last_message_sequence>=first_message_sequence),
disposition TEXT NOT NULL CHECK(length(disposition)>0),
receipt_digest TEXT NOT NULL CHECK(length(receipt_digest)=64),
receipt_json TEXT NOT NULL CHECK(json_valid(receipt_json) AND length(receipt_json)<=8388608),
committed_at TEXT NOT NULL,
PRIMARY KEY(receipt_id,revision));
CREATE INDEX sentinel_receipts_context_sequence ON sentinel_receipts_v2(context_id,last_message_sequence,committed_at,receipt_id,revision);
CREATE TABLE sentinel_consumer_cursors(
consumer_id TEXT NOT NULL CHECK(length(consumer_id)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
message_sequence INTEGER NOT NULL CHECK(message_sequence>=0),
evidence_ref TEXT,
cursor_revision INTEGER NOT NULL CHECK(cursor_revision>0),
updated_at TEXT NOT NULL,
PRIMARY KEY(consumer_id,context_id));
CREATE INDEX sentinel_consumer_cursors_context ON sentinel_consumer_cursors(context_id,message_sequence,consumer_id);
