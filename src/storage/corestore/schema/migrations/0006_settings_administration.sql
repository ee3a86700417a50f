CREATE TABLE conversation_setting_overrides(
override_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
session_id TEXT NOT NULL REFERENCES chat_sessions(session_id) ON DELETE CASCADE,
setting_key TEXT NOT NULL CHECK(length(setting_key) BETWEEN 1 AND 1024),
session_revision INTEGER NOT NULL CHECK(session_revision>0),
plan_id TEXT NOT NULL,
plan_digest TEXT NOT NULL CHECK(length(plan_digest)=64),
idempotency_key TEXT NOT NULL CHECK(length(idempotency_key) BETWEEN 1 AND 512),
receipt_id TEXT NOT NULL,
value_json TEXT CHECK(value_json IS NULL OR json_valid(value_json)),
clearing INTEGER NOT NULL CHECK(clearing IN (0,1)),
receipt_json TEXT NOT NULL CHECK(json_valid(receipt_json) AND length(CAST(receipt_json AS BLOB))<=4194304),
created_at TEXT NOT NULL,
CHECK((clearing=1)=(value_json IS NULL)));
CREATE UNIQUE INDEX conversation_setting_overrides_session_revision_key ON conversation_setting_overrides(session_id,session_revision,setting_key);
CREATE INDEX conversation_setting_overrides_session_key ON conversation_setting_overrides(session_id,setting_key,session_revision DESC,override_id);
CREATE TABLE configuration_proposals(
proposal_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
plan_digest TEXT NOT NULL CHECK(length(plan_digest)=64),
source_bundle_id TEXT NOT NULL CHECK(length(source_bundle_id)>0),
expected_source_bundle_digest TEXT NOT NULL CHECK(length(expected_source_bundle_digest)=64),
expected_active_revision INTEGER NOT NULL CHECK(expected_active_revision>=0),
idempotency_key TEXT NOT NULL CHECK(length(idempotency_key) BETWEEN 1 AND 512),
state TEXT NOT NULL CHECK(state IN ('proposed','approved','rejected','expired')),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
plan_json TEXT NOT NULL CHECK(json_valid(plan_json) AND length(CAST(plan_json AS BLOB))<=4194304),
created_at TEXT NOT NULL,
expires_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
decided_at TEXT,
decision_reason TEXT CHECK(decision_reason IS NULL OR length(decision_reason)<=4096),
CHECK((state='proposed')=(decided_at IS NULL)));
CREATE UNIQUE INDEX configuration_proposals_idempotency ON configuration_proposals(source_bundle_id,idempotency_key);
CREATE INDEX configuration_proposals_state_created ON configuration_proposals(state,created_at DESC,proposal_id);
CREATE INDEX configuration_proposals_expiry ON configuration_proposals(expires_at,proposal_id) WHERE state='proposed';
CREATE TABLE configuration_action_items(
action_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
dedupe_key TEXT NOT NULL CHECK(length(dedupe_key)>0),
plan_id TEXT NOT NULL,
plan_digest TEXT NOT NULL CHECK(length(plan_digest)=64),
setting_key TEXT NOT NULL CHECK(length(setting_key) BETWEEN 1 AND 1024),
state TEXT NOT NULL CHECK(state IN ('open','resolved')),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
action_json TEXT NOT NULL CHECK(json_valid(action_json) AND length(CAST(action_json AS BLOB))<=65536),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
resolved_at TEXT,
resolution TEXT CHECK(resolution IS NULL OR length(resolution)<=4096),
CHECK((state='resolved')=(resolved_at IS NOT NULL)));
CREATE UNIQUE INDEX configuration_action_items_open_dedupe ON configuration_action_items(dedupe_key) WHERE state='open';
CREATE INDEX configuration_action_items_state_recent ON configuration_action_items(state,updated_at DESC,action_id);
CREATE TABLE configuration_source_observations(
id TEXT PRIMARY KEY);
CREATE TABLE configuration_migration_records(
migration_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
from_config_schema INTEGER NOT NULL CHECK(from_config_schema>0),
to_config_schema INTEGER NOT NULL CHECK(to_config_schema>from_config_schema),
active_revision INTEGER NOT NULL CHECK(active_revision>=0),
source_bundle_id TEXT NOT NULL CHECK(length(source_bundle_id)>0),
source_digest_before TEXT NOT NULL CHECK(length(source_digest_before)=64),
rollback_bundle_digest TEXT NOT NULL CHECK(length(rollback_bundle_digest)=64),
forward_bundle_digest TEXT NOT NULL CHECK(length(forward_bundle_digest)=64),
protected_relative_path TEXT NOT NULL CHECK(length(protected_relative_path)>0),
migration_digest TEXT NOT NULL UNIQUE CHECK(length(migration_digest)=64),
record_json TEXT NOT NULL CHECK(json_valid(record_json) AND length(CAST(record_json AS BLOB))<=1048576),
created_at TEXT NOT NULL);
CREATE INDEX configuration_migration_records_schema_created ON configuration_migration_records(from_config_schema,to_config_schema,created_at DESC,migration_id);
CREATE TABLE release_generation_migration_bindings(
migration_id TEXT PRIMARY KEY REFERENCES configuration_migration_records(migration_id));
CREATE TABLE notifications(
notification_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
kind TEXT NOT NULL CHECK(length(kind)>0),
severity TEXT NOT NULL CHECK(severity IN ('info','warning','error','owner_action')),
destination_kind TEXT NOT NULL CHECK(destination_kind IN ('local_operator','session','conversation')),
destination_key TEXT NOT NULL CHECK(length(destination_key)>0),
dedupe_key TEXT NOT NULL CHECK(length(dedupe_key)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('open','acknowledged','resolved')),
delivery_state TEXT NOT NULL CHECK(delivery_state IN ('pending','delivered','failed','suppressed')),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
notification_json TEXT NOT NULL CHECK(json_valid(notification_json) AND length(notification_json)<=1048576),
claim_id TEXT,
claimed_by TEXT,
claim_expires_at TEXT,
delivery_attempts INTEGER NOT NULL DEFAULT 0 CHECK(delivery_attempts>=0),
next_eligible_delivery_at TEXT,
last_delivery_error TEXT CHECK(last_delivery_error IS NULL OR length(last_delivery_error)<=4096),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
acknowledged_at TEXT,
delivered_at TEXT,
resolved_at TEXT,
CHECK((claim_id IS NULL AND claimed_by IS NULL AND claim_expires_at IS NULL) OR (claim_id IS NOT NULL AND claimed_by IS NOT NULL AND claim_expires_at IS NOT NULL)),
CHECK((lifecycle_state='resolved')=(resolved_at IS NOT NULL)));
CREATE UNIQUE INDEX notifications_open_dedupe ON notifications(destination_key,dedupe_key) WHERE lifecycle_state<>'resolved';
CREATE INDEX notifications_lifecycle_recent ON notifications(lifecycle_state,updated_at DESC,notification_id);
CREATE INDEX notifications_destination_lifecycle_recent ON notifications(destination_key,lifecycle_state,updated_at DESC,notification_id);
CREATE INDEX notifications_delivery_due ON notifications(next_eligible_delivery_at,notification_id) WHERE lifecycle_state<>'resolved' AND delivery_state IN ('pending','failed');
CREATE TABLE review_sessions(
review_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
session_id TEXT REFERENCES chat_sessions(session_id) ON DELETE SET NULL,
run_id TEXT NOT NULL,
intent_id TEXT NOT NULL,
review_revision INTEGER NOT NULL CHECK(review_revision>0),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
execution_mode TEXT NOT NULL CHECK(execution_mode IN ('sequential','atomic')),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('pending','partially_decided','decided','expired')),
source_kind TEXT NOT NULL CHECK(source_kind IN ('runner_preparation','singleton_fallback')),
source_id TEXT NOT NULL,
persistence_digest TEXT NOT NULL CHECK(length(persistence_digest)=64),
review_json TEXT NOT NULL CHECK(json_valid(review_json) AND length(review_json)<=4194304),
source_json TEXT NOT NULL CHECK(json_valid(source_json) AND length(source_json)<=65536),
decision_json TEXT CHECK(decision_json IS NULL OR (json_valid(decision_json) AND length(decision_json)<=1048576)),
opened_at TEXT NOT NULL,
collection_deadline TEXT NOT NULL,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
decided_at TEXT,
expired_at TEXT,
CHECK((lifecycle_state='decided')=(decided_at IS NOT NULL)),
CHECK((lifecycle_state='expired')=(expired_at IS NOT NULL)),
UNIQUE(run_id,intent_id,persistence_digest));
CREATE INDEX review_sessions_state_created ON review_sessions(lifecycle_state,created_at DESC,review_id);
CREATE INDEX review_sessions_session_state_created ON review_sessions(session_id,lifecycle_state,created_at DESC,review_id);
CREATE INDEX review_sessions_collection_due ON review_sessions(collection_deadline,review_id) WHERE lifecycle_state IN ('pending','partially_decided');
CREATE TABLE review_session_members(
review_id TEXT NOT NULL REFERENCES review_sessions(review_id) ON DELETE CASCADE,
member_id TEXT NOT NULL,
member_ordinal INTEGER NOT NULL CHECK(member_ordinal>=0),
kind TEXT NOT NULL CHECK(kind IN ('approval','clarification')),
resource_kind TEXT NOT NULL CHECK(resource_kind IN ('approval','clarification')),
resource_id TEXT NOT NULL,
authority_digest TEXT NOT NULL CHECK(length(authority_digest)=64),
scope_digest TEXT NOT NULL CHECK(length(scope_digest)=64),
preview_digest TEXT NOT NULL CHECK(length(preview_digest)=64),
preflight_digest TEXT NOT NULL CHECK(length(preflight_digest)=64),
effect_digest TEXT NOT NULL CHECK(length(effect_digest)=64),
member_json TEXT NOT NULL CHECK(json_valid(member_json) AND length(member_json)<=131072),
member_digest TEXT NOT NULL CHECK(length(member_digest)=64),
expires_at TEXT NOT NULL,
decision TEXT CHECK(decision IS NULL OR decision IN ('approve','deny')),
decision_idempotency_key TEXT,
decision_state_revision INTEGER CHECK(decision_state_revision IS NULL OR decision_state_revision>0),
decided_at TEXT,
PRIMARY KEY(review_id,member_id),
UNIQUE(review_id,member_ordinal),
CHECK((decision IS NULL AND decision_idempotency_key IS NULL AND decision_state_revision IS NULL AND decided_at IS NULL) OR (decision IS NOT NULL AND decision_idempotency_key IS NOT NULL AND decision_state_revision IS NOT NULL AND decided_at IS NOT NULL)));
CREATE INDEX review_session_members_resource ON review_session_members(resource_kind,resource_id,review_id,member_id);
