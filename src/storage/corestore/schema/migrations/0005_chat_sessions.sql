CREATE TABLE chat_sessions(
session_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
account_id TEXT NOT NULL CHECK(length(account_id)>0),
conversation_id TEXT NOT NULL CHECK(length(conversation_id)>0),
agent_id TEXT CHECK(agent_id IS NULL OR length(agent_id)>0),
legacy_session_key TEXT CHECK(legacy_session_key IS NULL OR length(legacy_session_key)>0),
title TEXT CHECK(title IS NULL OR length(title) BETWEEN 1 AND 512),
state TEXT NOT NULL CHECK(state IN ('active','archived','legacy_unresolved')),
revision INTEGER NOT NULL CHECK(revision>0),
session_generation INTEGER NOT NULL CHECK(session_generation>0),
queue_generation INTEGER NOT NULL CHECK(queue_generation>=0),
partial_generation INTEGER NOT NULL CHECK(partial_generation>=0),
attachment_generation INTEGER NOT NULL CHECK(attachment_generation>=0),
snapshot_json TEXT NOT NULL CHECK(json_valid(snapshot_json) AND length(snapshot_json)<=33554432),
queue_json TEXT NOT NULL CHECK(json_valid(queue_json) AND length(queue_json)<=4194304),
partials_json TEXT NOT NULL CHECK(json_valid(partials_json) AND length(partials_json)<=16777216),
attachment_leases_json TEXT NOT NULL CHECK(json_valid(attachment_leases_json) AND length(attachment_leases_json)<=4194304),
first_event_sequence INTEGER NOT NULL CHECK(first_event_sequence>=0),
last_event_sequence INTEGER NOT NULL CHECK(last_event_sequence>=first_event_sequence),
parent_session_id TEXT,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
archived_at TEXT,
CHECK((state='archived')=(archived_at IS NOT NULL)),
CHECK((state='legacy_unresolved')=(agent_id IS NULL)));
CREATE INDEX chat_sessions_agent_state_updated ON chat_sessions(agent_id,state,updated_at DESC,session_id);
CREATE INDEX chat_sessions_conversation_updated ON chat_sessions(account_id,conversation_id,updated_at DESC,session_id);
CREATE UNIQUE INDEX chat_sessions_legacy_identity ON chat_sessions(account_id,legacy_session_key) WHERE legacy_session_key IS NOT NULL;
