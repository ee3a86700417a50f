CREATE INDEX messages_semantic_source_identity ON messages(account_id||':'||transport_id);
CREATE INDEX messages_semantic_scope_cursor ON messages(account_id,chat_id,context_eligible,id);
CREATE INDEX jobs_semantic_generation_identity ON jobs(COALESCE(json_extract(payload_json,'$.generation'),json_extract(payload_json,'$.generation_id')),state) WHERE kind IN ('embed','reindex');
