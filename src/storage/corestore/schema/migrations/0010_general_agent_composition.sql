CREATE TABLE general_capability_descriptors(
capability_id TEXT NOT NULL CHECK(length(capability_id)>0),
capability_version TEXT NOT NULL CHECK(length(capability_version)>0),
schema_version INTEGER NOT NULL CHECK(schema_version=1),
descriptor_digest TEXT NOT NULL CHECK(length(descriptor_digest)=64),
descriptor_json TEXT NOT NULL CHECK(json_valid(descriptor_json) AND length(descriptor_json)<=8388608),
aggregate_readiness TEXT NOT NULL CHECK(length(aggregate_readiness)>0),
source_revision TEXT NOT NULL CHECK(length(source_revision)>0),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
retired_at TEXT,
PRIMARY KEY(capability_id,capability_version));
CREATE INDEX general_capability_descriptors_readiness ON general_capability_descriptors(aggregate_readiness,capability_id,capability_version);
CREATE TABLE general_agent_objects(
object_kind TEXT NOT NULL CHECK(length(object_kind)>0),
object_id TEXT NOT NULL CHECK(length(object_id)>0),
schema_version INTEGER NOT NULL CHECK(schema_version=1),
scope_kind TEXT NOT NULL CHECK(length(scope_kind)>0),
scope_id TEXT NOT NULL CHECK(length(scope_id)>0),
object_revision INTEGER NOT NULL CHECK(object_revision>0),
lifecycle_state TEXT NOT NULL CHECK(length(lifecycle_state)>0),
object_digest TEXT NOT NULL CHECK(length(object_digest)=64),
object_json TEXT NOT NULL CHECK(json_valid(object_json) AND length(object_json)<=8388608),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
PRIMARY KEY(object_kind,object_id));
CREATE INDEX general_agent_objects_scope_kind_state ON general_agent_objects(scope_kind,scope_id,object_kind,lifecycle_state,updated_at DESC,object_id);
CREATE TABLE general_agent_events(
event_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
event_kind TEXT NOT NULL CHECK(length(event_kind)>0),
object_kind TEXT NOT NULL CHECK(length(object_kind)>0),
object_id TEXT NOT NULL CHECK(length(object_id)>0),
object_revision INTEGER NOT NULL CHECK(object_revision>0),
scope_kind TEXT NOT NULL CHECK(length(scope_kind)>0),
scope_id TEXT NOT NULL CHECK(length(scope_id)>0),
actor_id TEXT NOT NULL CHECK(length(actor_id)>0),
source_revision TEXT NOT NULL CHECK(length(source_revision)>0),
inspect_only INTEGER NOT NULL CHECK(inspect_only IN (0,1)),
event_digest TEXT NOT NULL CHECK(length(event_digest)=64),
event_json TEXT NOT NULL CHECK(json_valid(event_json) AND length(event_json)<=1048576),
idempotency_key TEXT NOT NULL CHECK(length(idempotency_key)>0),
created_at TEXT NOT NULL,
UNIQUE(object_kind,object_id,idempotency_key),
FOREIGN KEY(object_kind,object_id) REFERENCES general_agent_objects(object_kind,object_id));
CREATE INDEX general_agent_events_object_revision ON general_agent_events(object_kind,object_id,object_revision,event_id);
CREATE INDEX general_agent_events_scope_created ON general_agent_events(scope_kind,scope_id,created_at,event_id);
CREATE TABLE general_agent_idempotency(
operation_key TEXT PRIMARY KEY,
object_kind TEXT NOT NULL CHECK(length(object_kind)>0),
object_id TEXT NOT NULL CHECK(length(object_id)>0),
object_revision INTEGER NOT NULL CHECK(object_revision>0),
outcome_digest TEXT NOT NULL CHECK(length(outcome_digest)=64),
outcome_json TEXT NOT NULL CHECK(json_valid(outcome_json) AND length(outcome_json)<=1048576),
committed_at TEXT NOT NULL);
CREATE INDEX general_agent_idempotency_object ON general_agent_idempotency(object_kind,object_id,object_revision);
CREATE TABLE general_artifact_renditions(
id TEXT PRIMARY KEY);
CREATE TABLE general_validation_runs(
id TEXT PRIMARY KEY);
CREATE TABLE general_task_effects(
task_id TEXT NOT NULL CHECK(length(task_id)>0),
task_revision INTEGER NOT NULL CHECK(task_revision>0),
effect_id TEXT NOT NULL CHECK(length(effect_id)>0),
effect_state TEXT NOT NULL CHECK(length(effect_state)>0),
provider_outcome_id TEXT,
effect_digest TEXT NOT NULL CHECK(length(effect_digest)=64),
effect_json TEXT NOT NULL CHECK(json_valid(effect_json) AND length(effect_json)<=1048576),
updated_at TEXT NOT NULL,
PRIMARY KEY(task_id,effect_id));
CREATE INDEX general_task_effects_state ON general_task_effects(task_id,effect_state,updated_at);
