CREATE TABLE semantic_source_work(
generation_id TEXT NOT NULL REFERENCES semantic_index_generations(id) ON DELETE CASCADE,
source_kind TEXT NOT NULL CHECK(source_kind IN ('message','sentinel_evidence')),
source_key TEXT NOT NULL,
work_revision INTEGER NOT NULL DEFAULT 1 CHECK(work_revision>0),
state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','leased','retry_wait')),
available_at TEXT NOT NULL,
first_queued_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
attempt_count INTEGER NOT NULL DEFAULT 0,
last_error TEXT,
lease_owner TEXT,
lease_token TEXT,
lease_expires_at TEXT,
PRIMARY KEY(generation_id,source_kind,source_key));
CREATE INDEX semantic_source_work_due ON semantic_source_work(state,available_at,first_queued_at,generation_id);
CREATE INDEX semantic_source_work_age ON semantic_source_work(generation_id,first_queued_at);
CREATE TABLE semantic_scope_work(
generation_id TEXT NOT NULL REFERENCES semantic_index_generations(id) ON DELETE CASCADE,
scope_id TEXT NOT NULL,
action TEXT NOT NULL CHECK(action IN ('rebuild','revoke')),
work_revision INTEGER NOT NULL DEFAULT 1 CHECK(work_revision>0),
cursor_message_id INTEGER NOT NULL DEFAULT 0,
processed_sources INTEGER NOT NULL DEFAULT 0,
state TEXT NOT NULL DEFAULT 'queued' CHECK(state IN ('queued','leased','retry_wait')),
available_at TEXT NOT NULL,
first_queued_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
attempt_count INTEGER NOT NULL DEFAULT 0,
last_error TEXT,
lease_owner TEXT,
lease_token TEXT,
lease_expires_at TEXT,
PRIMARY KEY(generation_id,scope_id));
CREATE INDEX semantic_scope_work_due ON semantic_scope_work(action,state,available_at,first_queued_at,generation_id);
CREATE INDEX semantic_scope_work_age ON semantic_scope_work(generation_id,first_queued_at);
CREATE TRIGGER messages_semantic_ai AFTER INSERT ON messages
BEGIN
INSERT INTO semantic_source_work(generation_id,source_kind,source_key,available_at,first_queued_at,updated_at) SELECT g.id,'message',NEW.account_id||':'||NEW.transport_id,strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM semantic_agent_scopes s JOIN semantic_index_generations g ON g.agent_id=s.agent_id WHERE s.scope_id='account:'||NEW.account_id||':chat:'||NEW.chat_id AND g.state IN ('active','building') ON CONFLICT(generation_id,source_kind,source_key) DO UPDATE SET work_revision=work_revision+1,state='queued',available_at=excluded.available_at,updated_at=excluded.updated_at,attempt_count=0,last_error=NULL,lease_owner=NULL,lease_token=NULL,lease_expires_at=NULL;
END;
CREATE TRIGGER messages_semantic_au AFTER UPDATE OF text,context_eligible,source_revision,content_hash ON messages
WHEN OLD.text IS NOT NEW.text OR OLD.context_eligible IS NOT NEW.context_eligible OR OLD.source_revision IS NOT NEW.source_revision OR OLD.content_hash IS NOT NEW.content_hash
BEGIN
INSERT INTO semantic_source_work(generation_id,source_kind,source_key,available_at,first_queued_at,updated_at) SELECT g.id,'message',NEW.account_id||':'||NEW.transport_id,strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM semantic_agent_scopes s JOIN semantic_index_generations g ON g.agent_id=s.agent_id WHERE s.scope_id='account:'||NEW.account_id||':chat:'||NEW.chat_id AND g.state IN ('active','building') ON CONFLICT(generation_id,source_kind,source_key) DO UPDATE SET work_revision=work_revision+1,state='queued',available_at=excluded.available_at,updated_at=excluded.updated_at,attempt_count=0,last_error=NULL,lease_owner=NULL,lease_token=NULL,lease_expires_at=NULL;
END;
CREATE TRIGGER messages_semantic_ad AFTER DELETE ON messages
BEGIN
INSERT INTO semantic_source_work(generation_id,source_kind,source_key,available_at,first_queued_at,updated_at) SELECT g.id,'message',OLD.account_id||':'||OLD.transport_id,strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM semantic_agent_scopes s JOIN semantic_index_generations g ON g.agent_id=s.agent_id WHERE s.scope_id='account:'||OLD.account_id||':chat:'||OLD.chat_id AND g.state IN ('active','building') ON CONFLICT(generation_id,source_kind,source_key) DO UPDATE SET work_revision=work_revision+1,state='queued',available_at=excluded.available_at,updated_at=excluded.updated_at,attempt_count=0,last_error=NULL,lease_owner=NULL,lease_token=NULL,lease_expires_at=NULL;
END;
CREATE TRIGGER sentinel_evidence_semantic_ai AFTER INSERT ON sentinel_evidence_index
BEGIN
INSERT INTO semantic_source_work(generation_id,source_kind,source_key,available_at,first_queued_at,updated_at) SELECT g.id,'sentinel_evidence',NEW.evidence_ref,strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM sentinel_semantic_binding b JOIN semantic_index_generations g ON g.agent_id=b.agent_id WHERE b.singleton=1 AND g.state IN ('active','building') ON CONFLICT(generation_id,source_kind,source_key) DO UPDATE SET work_revision=work_revision+1,state='queued',available_at=excluded.available_at,updated_at=excluded.updated_at,attempt_count=0,last_error=NULL,lease_owner=NULL,lease_token=NULL,lease_expires_at=NULL;
END;
CREATE TRIGGER sentinel_evidence_semantic_au AFTER UPDATE OF semantic_description,evidence_digest,lifecycle_state ON sentinel_evidence_index
WHEN OLD.semantic_description IS NOT NEW.semantic_description OR OLD.evidence_digest IS NOT NEW.evidence_digest OR OLD.lifecycle_state IS NOT NEW.lifecycle_state
BEGIN
INSERT INTO semantic_source_work(generation_id,source_kind,source_key,available_at,first_queued_at,updated_at) SELECT g.id,'sentinel_evidence',NEW.evidence_ref,strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM sentinel_semantic_binding b JOIN semantic_index_generations g ON g.agent_id=b.agent_id WHERE b.singleton=1 AND g.state IN ('active','building') ON CONFLICT(generation_id,source_kind,source_key) DO UPDATE SET work_revision=work_revision+1,state='queued',available_at=excluded.available_at,updated_at=excluded.updated_at,attempt_count=0,last_error=NULL,lease_owner=NULL,lease_token=NULL,lease_expires_at=NULL;
END;
CREATE TRIGGER sentinel_evidence_semantic_ad AFTER DELETE ON sentinel_evidence_index
BEGIN
INSERT INTO semantic_source_work(generation_id,source_kind,source_key,available_at,first_queued_at,updated_at) SELECT g.id,'sentinel_evidence',OLD.evidence_ref,strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now'),strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM sentinel_semantic_binding b JOIN semantic_index_generations g ON g.agent_id=b.agent_id WHERE b.singleton=1 AND g.state IN ('active','building') ON CONFLICT(generation_id,source_kind,source_key) DO UPDATE SET work_revision=work_revision+1,state='queued',available_at=excluded.available_at,updated_at=excluded.updated_at,attempt_count=0,last_error=NULL,lease_owner=NULL,lease_token=NULL,lease_expires_at=NULL;
END;
