CREATE TABLE sentinel_semantic_binding(
singleton INTEGER PRIMARY KEY CHECK(singleton=1),
agent_id TEXT NOT NULL CHECK(agent_id<>''),
scope_id TEXT NOT NULL CHECK(scope_id='sentinel:installation'),
bound_at TEXT NOT NULL);
