CREATE TABLE storm_replay_meta(
id TEXT PRIMARY KEY);
CREATE TABLE storm_replay_pages(
id TEXT PRIMARY KEY);
CREATE INDEX storm_audit_retention ON audit_log(id DESC) WHERE action IN ('storm.breaker.opened','storm.breaker.revoked');
