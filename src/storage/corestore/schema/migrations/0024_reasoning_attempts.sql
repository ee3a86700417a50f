CREATE TABLE reasoning_chains(
run_id TEXT PRIMARY KEY,
agent_id TEXT NOT NULL,
policy_digest TEXT NOT NULL,
chain_json TEXT NOT NULL CHECK(json_valid(chain_json)),
cursor_json TEXT NOT NULL CHECK(json_valid(cursor_json)),
revision INTEGER NOT NULL DEFAULT 0,
deadline_ms INTEGER NOT NULL,
created_at_ms INTEGER NOT NULL,
request_digest TEXT,
run_limit_micros INTEGER,
daily_limit_micros INTEGER,
global_daily_limit_micros INTEGER);
CREATE TABLE reasoning_attempts(
attempt_id TEXT PRIMARY KEY,
run_id TEXT NOT NULL REFERENCES reasoning_chains(run_id),
ordinal INTEGER NOT NULL CHECK(ordinal BETWEEN 0 AND 4),
target TEXT NOT NULL,
state TEXT NOT NULL CHECK(state IN ('reserved','running','completed','failed','ambiguous','cancelled')),
failure_json TEXT CHECK(failure_json IS NULL OR json_valid(failure_json)),
created_at_ms INTEGER NOT NULL,
settled_at_ms INTEGER,
tools_dispatched INTEGER NOT NULL DEFAULT 0,
UNIQUE(run_id,ordinal));
CREATE TABLE reasoning_cooldowns(
scope_key TEXT PRIMARY KEY,
failure_json TEXT NOT NULL CHECK(json_valid(failure_json)),
failure_count INTEGER NOT NULL,
opened_ms INTEGER NOT NULL,
until_ms INTEGER NOT NULL,
probe_run_id TEXT,
probe_until_ms INTEGER);
