CREATE INDEX jobs_approval_prompt_identity ON jobs(json_extract(payload_json,'$.action.approval_id'),created_at,id) WHERE kind='delivery' AND json_extract(payload_json,'$.action.kind')='approval_prompt';
CREATE INDEX jobs_kind_state ON jobs(kind,state);
CREATE INDEX jobs_health_counts ON jobs(state,kind,updated_at);
CREATE INDEX jobs_owned_operation ON jobs(json_extract(origin_json,'$.operation_id'),state) WHERE json_extract(origin_json,'$.owns_operation')=1;
CREATE INDEX jobs_operation_identity ON jobs(json_extract(origin_json,'$.operation_id'),kind,created_at DESC,id DESC) WHERE json_extract(origin_json,'$.operation_id') IS NOT NULL;
CREATE INDEX operation_attempts_running ON operation_attempts(operation_id,lease_owner,lease_token) WHERE state='running';
CREATE INDEX event_deliveries_state_created ON event_deliveries(state,created_at);
CREATE INDEX derivative_lineage_state ON derivative_lineage(state,account_id,chat_id,source_transport_id);
