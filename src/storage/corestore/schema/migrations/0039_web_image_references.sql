CREATE TABLE web_image_references(
sequence INTEGER PRIMARY KEY AUTOINCREMENT,
id TEXT NOT NULL UNIQUE,
account_id TEXT NOT NULL,
chat_id TEXT NOT NULL,
agent_id TEXT NOT NULL,
artifact_digest TEXT NOT NULL REFERENCES artifacts(digest) ON DELETE CASCADE,
identity_digest TEXT NOT NULL UNIQUE,
record_json TEXT NOT NULL CHECK(json_valid(record_json)));
CREATE INDEX web_image_scope ON web_image_references(account_id,chat_id,agent_id,sequence DESC);
CREATE INDEX web_image_artifact ON web_image_references(artifact_digest);
