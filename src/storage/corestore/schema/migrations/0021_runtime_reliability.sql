CREATE TABLE operational_retention_state(
id TEXT PRIMARY KEY);
CREATE TABLE operational_retention_counts(
id TEXT PRIMARY KEY);
CREATE TABLE semantic_retention_state(
singleton INTEGER PRIMARY KEY CHECK(singleton=1),
schema_version INTEGER NOT NULL CHECK(schema_version=1),
cutoff TEXT NOT NULL,
policy_digest TEXT NOT NULL,
cursor_row INTEGER NOT NULL DEFAULT 0,
completed INTEGER NOT NULL DEFAULT 0,
next_due_at TEXT NOT NULL);
