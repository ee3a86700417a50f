CREATE TABLE sentinel_qualification_artifacts(
profile_ref TEXT NOT NULL CHECK(length(profile_ref)>0),
artifact_kind TEXT NOT NULL CHECK(artifact_kind IN ('managed_profile','corpus','observations','report')),
artifact_digest TEXT NOT NULL CHECK(length(artifact_digest)=64),
artifact_ref TEXT,
artifact_json TEXT NOT NULL CHECK(json_valid(artifact_json) AND length(artifact_json)<=8388608),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('active','superseded','revoked')),
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
PRIMARY KEY(profile_ref,artifact_kind,artifact_digest));
CREATE INDEX sentinel_qualification_artifacts_profile ON sentinel_qualification_artifacts(profile_ref,artifact_kind,lifecycle_state,created_at DESC,artifact_digest);
CREATE VIRTUAL TABLE sentinel_evidence_fts USING fts5(evidence_ref UNINDEXED,context_id UNINDEXED,semantic_description,tokenize='unicode61');
CREATE TRIGGER sentinel_evidence_fts_ai AFTER INSERT ON sentinel_evidence_index WHEN NEW.lifecycle_state='active'
BEGIN INSERT INTO sentinel_evidence_fts(rowid,evidence_ref,context_id,semantic_description) VALUES(NEW.rowid,NEW.evidence_ref,NEW.context_id,NEW.semantic_description); END;
CREATE TRIGGER sentinel_evidence_fts_au AFTER UPDATE OF semantic_description,lifecycle_state ON sentinel_evidence_index
BEGIN
DELETE FROM sentinel_evidence_fts WHERE rowid=OLD.rowid;
INSERT INTO sentinel_evidence_fts(rowid,evidence_ref,context_id,semantic_description) SELECT NEW.rowid,NEW.evidence_ref,NEW.context_id,NEW.semantic_description WHERE NEW.lifecycle_state='active';
END;
CREATE TRIGGER sentinel_evidence_fts_ad AFTER DELETE ON sentinel_evidence_index
BEGIN DELETE FROM sentinel_evidence_fts WHERE rowid=OLD.rowid; END;
