CREATE TABLE continuation_inputs(
id TEXT PRIMARY KEY,
root_operation_id TEXT NOT NULL REFERENCES accepted_operations(id),
source_operation_id TEXT NOT NULL REFERENCES accepted_operations(id),
reference_kind TEXT NOT NULL CHECK(reference_kind IN ('job','approval','browser','update','interaction')),
reference_id TEXT NOT NULL,
revision INTEGER NOT NULL CHECK(revision>0),
evidence_json TEXT CHECK(evidence_json IS NULL OR json_valid(evidence_json)),
inline_run_id TEXT,
consumer_operation_id TEXT REFERENCES accepted_operations(id),
disposition TEXT NOT NULL CHECK(disposition IN ('pending','assigned','inline','superseded','cancelled','invalidated','blocked','budget_exhausted')),
reason TEXT,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
UNIQUE(reference_kind,reference_id,revision),
CHECK((disposition='assigned')=(consumer_operation_id IS NOT NULL)),
CHECK(disposition<>'inline' OR inline_run_id IS NOT NULL));
CREATE INDEX continuation_inputs_root ON continuation_inputs(root_operation_id,disposition,created_at,id);
CREATE INDEX continuation_inputs_consumer ON continuation_inputs(consumer_operation_id);
CREATE INDEX continuation_inputs_source_operation ON continuation_inputs(source_operation_id);
CREATE INDEX jobs_interaction_delivery ON jobs(json_extract(origin_json,'$.operation_id'),json_extract(payload_json,'$.source_transport_id')) WHERE kind='delivery' AND json_extract(payload_json,'$.source_transport_id') LIKE 'interaction:%';
