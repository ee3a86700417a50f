CREATE TABLE storage_inventory_snapshots(
id TEXT PRIMARY KEY);
CREATE TABLE storage_inventory_entries(
id TEXT PRIMARY KEY);
CREATE TABLE maintenance_runs(
id TEXT PRIMARY KEY);
CREATE TABLE maintenance_run_pages(
id TEXT PRIMARY KEY);
CREATE TABLE agent_file_roots(
root_id TEXT NOT NULL PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
agent_id TEXT NOT NULL CHECK(length(agent_id)>0),
root_key TEXT NOT NULL CHECK(length(root_key)>0),
root_relative_path TEXT NOT NULL CHECK(length(root_relative_path)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('clean','dirty','reconciling')),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
manifest_generation INTEGER NOT NULL CHECK(manifest_generation>=0),
manifest_digest TEXT CHECK(manifest_digest IS NULL OR length(manifest_digest)=64),
next_mutation_sequence INTEGER NOT NULL CHECK(next_mutation_sequence>0),
entry_count INTEGER NOT NULL CHECK(entry_count>=0),
logical_bytes INTEGER NOT NULL CHECK(logical_bytes>=0),
allocated_bytes INTEGER NOT NULL CHECK(allocated_bytes>=0),
quota_bytes INTEGER CHECK(quota_bytes IS NULL OR quota_bytes>0),
watcher_state TEXT NOT NULL CHECK(watcher_state IN ('unavailable','healthy','degraded','overflowed')),
root_json TEXT NOT NULL CHECK(json_valid(root_json) AND length(root_json)<=1048576),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
last_full_scan_at TEXT,
dirty_reason TEXT CHECK(dirty_reason IS NULL OR length(dirty_reason)<=4096),
CHECK((lifecycle_state='dirty')=(dirty_reason IS NOT NULL)),
CHECK((manifest_generation=0)=(manifest_digest IS NULL)));
CREATE UNIQUE INDEX agent_file_roots_agent_key ON agent_file_roots(agent_id,root_key);
CREATE TABLE agent_file_entries(
root_id TEXT NOT NULL REFERENCES agent_file_roots(root_id) ON DELETE CASCADE,
logical_path TEXT NOT NULL CHECK(length(logical_path)>0),
parent_path TEXT NOT NULL,
entry_kind TEXT NOT NULL CHECK(entry_kind IN ('file','directory','symlink')),
manifest_generation INTEGER NOT NULL CHECK(manifest_generation>0),
entry_digest TEXT NOT NULL CHECK(length(entry_digest)=64),
content_digest TEXT CHECK(content_digest IS NULL OR length(content_digest)=64),
logical_bytes INTEGER NOT NULL CHECK(logical_bytes>=0),
allocated_bytes INTEGER NOT NULL CHECK(allocated_bytes>=0),
modified_at TEXT,
mode INTEGER CHECK(mode IS NULL OR mode>=0),
entry_json TEXT NOT NULL CHECK(json_valid(entry_json) AND length(entry_json)<=262144),
updated_at TEXT NOT NULL,
PRIMARY KEY(root_id,logical_path));
CREATE INDEX agent_file_entries_root_generation_path ON agent_file_entries(root_id,manifest_generation,logical_path);
CREATE INDEX agent_file_entries_parent_cursor ON agent_file_entries(root_id,parent_path,logical_path);
CREATE TABLE agent_file_mutations(
mutation_id TEXT NOT NULL PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
root_id TEXT NOT NULL REFERENCES agent_file_roots(root_id) ON DELETE CASCADE,
mutation_sequence INTEGER NOT NULL CHECK(mutation_sequence>0),
idempotency_key TEXT NOT NULL CHECK(length(idempotency_key) BETWEEN 1 AND 512),
expected_manifest_generation INTEGER NOT NULL CHECK(expected_manifest_generation>=0),
target_path TEXT NOT NULL,
operation TEXT NOT NULL CHECK(operation IN ('write','patch','delete','import','promote','reconcile')),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('prepared','filesystem_applied','manifest_committed','recovery_required')),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
intent_digest TEXT NOT NULL CHECK(length(intent_digest)=64),
intent_json TEXT NOT NULL CHECK(json_valid(intent_json) AND length(intent_json)<=1048576),
filesystem_result_digest TEXT CHECK(filesystem_result_digest IS NULL OR length(filesystem_result_digest)=64),
filesystem_result_json TEXT CHECK(filesystem_result_json IS NULL OR (json_valid(filesystem_result_json) AND length(filesystem_result_json)<=1048576)),
committed_manifest_generation INTEGER,
committed_manifest_digest TEXT CHECK(committed_manifest_digest IS NULL OR length(committed_manifest_digest)=64),
prepared_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
filesystem_applied_at TEXT,
manifest_committed_at TEXT,
recovery_reason TEXT CHECK(recovery_reason IS NULL OR length(recovery_reason)<=4096),
UNIQUE(root_id,idempotency_key),
CHECK((filesystem_result_digest IS NULL)=(filesystem_result_json IS NULL)),
CHECK((lifecycle_state='prepared' AND filesystem_applied_at IS NULL AND manifest_committed_at IS NULL) OR (lifecycle_state='filesystem_applied' AND filesystem_applied_at IS NOT NULL AND manifest_committed_at IS NULL) OR (lifecycle_state='manifest_committed' AND filesystem_applied_at IS NOT NULL AND manifest_committed_at IS NOT NULL) OR (lifecycle_state='recovery_required' AND recovery_reason IS NOT NULL)));
CREATE UNIQUE INDEX agent_file_mutations_root_sequence ON agent_file_mutations(root_id,mutation_sequence);
CREATE INDEX agent_file_mutations_recovery ON agent_file_mutations(lifecycle_state,updated_at,mutation_id) WHERE lifecycle_state IN ('prepared','filesystem_applied','recovery_required');
CREATE TABLE blob_lifecycle_records(
id TEXT PRIMARY KEY);
CREATE TABLE release_generation_records(
id TEXT PRIMARY KEY);
CREATE TABLE release_verification_records(
id TEXT PRIMARY KEY);
CREATE TABLE release_activation_records(
id TEXT PRIMARY KEY);
CREATE TABLE release_bootstrap_actions(
id TEXT PRIMARY KEY);
CREATE TABLE backup_catalog_entries(
id TEXT PRIMARY KEY);
