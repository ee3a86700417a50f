CREATE TABLE sentinel_watch_runtime(
watch_id TEXT NOT NULL CHECK(length(watch_id)>0),
watch_revision INTEGER NOT NULL CHECK(watch_revision>0),
scope_kind TEXT NOT NULL CHECK(length(scope_kind)>0),
scope_id TEXT NOT NULL CHECK(length(scope_id)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('proposed','active','paused','degraded','expired','removed','unavailable')),
accepted_digest TEXT,
watch_json TEXT NOT NULL CHECK(json_valid(watch_json) AND length(CAST(watch_json AS BLOB))<=1048576),
proposal_json TEXT CHECK(proposal_json IS NULL OR (json_valid(proposal_json) AND length(CAST(proposal_json AS BLOB))<=1048576)),
runtime_json TEXT NOT NULL CHECK(json_valid(runtime_json) AND length(CAST(runtime_json AS BLOB))<=1048576),
updated_at TEXT NOT NULL,
PRIMARY KEY(watch_id,watch_revision));
CREATE INDEX sentinel_watch_runtime_scope_state ON sentinel_watch_runtime(scope_kind,scope_id,lifecycle_state,updated_at,watch_id);
CREATE TABLE sentinel_delivery_ledger(
delivery_id TEXT PRIMARY KEY CHECK(length(delivery_id)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
delivery_kind TEXT NOT NULL CHECK(delivery_kind IN ('watch','participation')),
candidate_id TEXT NOT NULL CHECK(length(candidate_id)>0),
watch_id TEXT,
recipient_scope TEXT NOT NULL CHECK(length(recipient_scope)>0),
duplicate_key TEXT NOT NULL CHECK(length(duplicate_key)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('proposed','suppressed','queued','sending','delivered','failed','cancelled')),
effect_digest TEXT NOT NULL CHECK(length(effect_digest)=64),
provider_outcome_id TEXT,
delivery_json TEXT NOT NULL CHECK(json_valid(delivery_json) AND length(CAST(delivery_json AS BLOB))<=1048576),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE UNIQUE INDEX sentinel_delivery_ledger_duplicate ON sentinel_delivery_ledger(context_id,delivery_kind,duplicate_key,recipient_scope);
CREATE INDEX sentinel_delivery_ledger_due ON sentinel_delivery_ledger(lifecycle_state,created_at,delivery_id);
CREATE INDEX sentinel_delivery_ledger_context ON sentinel_delivery_ledger(context_id,delivery_kind,created_at,delivery_id);
CREATE TABLE sentinel_participation_candidates(
candidate_id TEXT PRIMARY KEY CHECK(length(candidate_id)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
message_sequence INTEGER NOT NULL CHECK(message_sequence>0),
mode_revision_id TEXT NOT NULL CHECK(length(mode_revision_id)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('proposed','suppressed','accepted','delivered','failed','expired')),
suppression_reason TEXT,
candidate_digest TEXT NOT NULL CHECK(length(candidate_digest)=64),
candidate_json TEXT NOT NULL CHECK(json_valid(candidate_json) AND length(CAST(candidate_json AS BLOB))<=1048576),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE INDEX sentinel_participation_context_state ON sentinel_participation_candidates(context_id,lifecycle_state,created_at,candidate_id);
CREATE TABLE sentinel_profile_observations(
observation_id TEXT PRIMARY KEY CHECK(length(observation_id)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
participant_ref TEXT NOT NULL CHECK(length(participant_ref)>0),
category TEXT NOT NULL CHECK(length(category)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('proposed','accepted','rejected','expired','deleted')),
evidence_refs_json TEXT NOT NULL CHECK(json_valid(evidence_refs_json)),
observation_digest TEXT NOT NULL CHECK(length(observation_digest)=64),
observation_json TEXT NOT NULL CHECK(json_valid(observation_json) AND length(CAST(observation_json AS BLOB))<=1048576),
retention_due_at TEXT NOT NULL,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE INDEX sentinel_profile_observations_participant_state ON sentinel_profile_observations(context_id,participant_ref,lifecycle_state,created_at,observation_id);
CREATE INDEX sentinel_profile_observations_retention ON sentinel_profile_observations(lifecycle_state,retention_due_at,context_id,observation_id);
CREATE TABLE sentinel_learning_reviews(
review_id TEXT PRIMARY KEY CHECK(length(review_id)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('pending','accepted','rejected','expired')),
proposal_refs_json TEXT NOT NULL CHECK(json_valid(proposal_refs_json)),
review_digest TEXT NOT NULL CHECK(length(review_digest)=64),
review_json TEXT NOT NULL CHECK(json_valid(review_json) AND length(CAST(review_json AS BLOB))<=1048576),
expires_at TEXT NOT NULL,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE INDEX sentinel_learning_reviews_context_state ON sentinel_learning_reviews(context_id,lifecycle_state,created_at,review_id);
CREATE TABLE sentinel_topic_states(
context_id TEXT NOT NULL CHECK(length(context_id)>0),
revision INTEGER NOT NULL CHECK(revision>0),
through_message_sequence INTEGER NOT NULL CHECK(through_message_sequence>=0),
state_digest TEXT NOT NULL CHECK(length(state_digest)=64),
state_json TEXT NOT NULL CHECK(json_valid(state_json) AND length(state_json)<=1048576),
created_at TEXT NOT NULL,
PRIMARY KEY(context_id,revision));
CREATE INDEX sentinel_topic_states_context_sequence ON sentinel_topic_states(context_id,through_message_sequence DESC,revision DESC);
CREATE TABLE sentinel_health_observations(
observation_id TEXT PRIMARY KEY CHECK(length(observation_id)>0),
component TEXT NOT NULL CHECK(length(component)>0),
context_id TEXT,
state TEXT NOT NULL CHECK(state IN ('disabled','unconfigured','configured','unknown','probing','healthy','degraded','unavailable')),
canary INTEGER NOT NULL CHECK(canary IN (0,1)),
health_digest TEXT NOT NULL CHECK(length(health_digest)=64),
health_json TEXT NOT NULL CHECK(json_valid(health_json) AND length(health_json)<=1048576),
observed_at TEXT NOT NULL,
expires_at TEXT NOT NULL);
CREATE INDEX sentinel_health_observations_component_time ON sentinel_health_observations(component,context_id,observed_at DESC,observation_id);
CREATE INDEX sentinel_health_observations_expiry ON sentinel_health_observations(expires_at,component,observation_id);
CREATE TABLE sentinel_skip_counters(
context_id TEXT NOT NULL CHECK(length(context_id)>0),
mode_revision_id TEXT NOT NULL CHECK(length(mode_revision_id)>0),
reason TEXT NOT NULL CHECK(length(reason)>0),
count INTEGER NOT NULL CHECK(count>=0),
first_skipped_at TEXT NOT NULL,
last_skipped_at TEXT NOT NULL,
PRIMARY KEY(context_id,mode_revision_id,reason));
CREATE TABLE sentinel_qualification_manifests(
manifest_id TEXT NOT NULL CHECK(length(manifest_id)>0),
revision INTEGER NOT NULL CHECK(revision>0),
source_revision TEXT NOT NULL CHECK(length(source_revision)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('active','expired','revoked','superseded')),
manifest_digest TEXT NOT NULL CHECK(length(manifest_digest)=64),
manifest_json TEXT NOT NULL CHECK(json_valid(manifest_json) AND length(manifest_json)<=8388608),
valid_from TEXT NOT NULL,
expires_at TEXT NOT NULL,
created_at TEXT NOT NULL,
PRIMARY KEY(manifest_id,revision));
CREATE INDEX sentinel_qualification_manifests_state_validity ON sentinel_qualification_manifests(lifecycle_state,valid_from,expires_at,manifest_id,revision);
CREATE TABLE sentinel_budget_daily(
budget_day TEXT NOT NULL CHECK(length(budget_day)=10),
scope_kind TEXT NOT NULL CHECK(scope_kind IN ('installation','context','canary')),
scope_id TEXT NOT NULL CHECK(length(scope_id)>0),
reserved_microunits INTEGER NOT NULL DEFAULT 0 CHECK(reserved_microunits>=0),
captured_microunits INTEGER NOT NULL DEFAULT 0 CHECK(captured_microunits>=0),
limit_microunits INTEGER NOT NULL CHECK(limit_microunits>0),
updated_at TEXT NOT NULL,
PRIMARY KEY(budget_day,scope_kind,scope_id));
CREATE INDEX sentinel_budget_daily_scope ON sentinel_budget_daily(scope_kind,scope_id,budget_day DESC);
CREATE TABLE sentinel_budget_reservations(
reservation_id TEXT PRIMARY KEY CHECK(length(reservation_id)>0),
job_id TEXT NOT NULL UNIQUE CHECK(length(job_id)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
budget_day TEXT NOT NULL CHECK(length(budget_day)=10),
bucket TEXT NOT NULL CHECK(bucket IN ('inference','delivery','canary')),
reserved_microunits INTEGER NOT NULL CHECK(reserved_microunits>0),
captured_microunits INTEGER NOT NULL DEFAULT 0 CHECK(captured_microunits>=0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('reserved','captured','released')),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE INDEX sentinel_budget_reservations_state ON sentinel_budget_reservations(lifecycle_state,budget_day,context_id,job_id);
CREATE TABLE sentinel_canary_receipts(
receipt_id TEXT PRIMARY KEY CHECK(length(receipt_id)>0),
profile_ref TEXT NOT NULL CHECK(length(profile_ref)>0),
outcome TEXT NOT NULL CHECK(outcome IN ('passed','failed')),
receipt_digest TEXT NOT NULL CHECK(length(receipt_digest)=64),
receipt_json TEXT NOT NULL CHECK(json_valid(receipt_json) AND length(receipt_json)<=1048576),
usage_microunits INTEGER NOT NULL DEFAULT 0 CHECK(usage_microunits>=0),
checked_at TEXT NOT NULL,
expires_at TEXT NOT NULL);
CREATE INDEX sentinel_canary_receipts_profile_time ON sentinel_canary_receipts(profile_ref,checked_at DESC,receipt_id);
CREATE TABLE sentinel_direct_proposals(
proposal_id TEXT PRIMARY KEY CHECK(length(proposal_id)>0),
run_id TEXT NOT NULL CHECK(length(run_id)>0),
context_id TEXT NOT NULL CHECK(length(context_id)>0),
account_id TEXT NOT NULL CHECK(length(account_id)>0),
chat_id TEXT NOT NULL CHECK(length(chat_id)>0),
source_refs_json TEXT NOT NULL CHECK(json_valid(source_refs_json)),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('staged','committed','discarded')),
proposal_digest TEXT NOT NULL CHECK(length(proposal_digest)=64),
proposal_json TEXT NOT NULL CHECK(json_valid(proposal_json) AND length(proposal_json)<=1048576),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL);
CREATE UNIQUE INDEX sentinel_direct_proposals_run_digest ON sentinel_direct_proposals(run_id,proposal_digest);
CREATE INDEX sentinel_direct_proposals_run_state ON sentinel_direct_proposals(run_id,lifecycle_state,created_at,proposal_id);
