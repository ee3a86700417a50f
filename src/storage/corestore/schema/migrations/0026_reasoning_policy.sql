CREATE TABLE reasoning_spend(
request_id TEXT PRIMARY KEY,
attempt_id TEXT NOT NULL REFERENCES reasoning_attempts(attempt_id),
agent_id TEXT NOT NULL,
run_id TEXT NOT NULL,
utc_day TEXT NOT NULL,
reserved_micros INTEGER NOT NULL CHECK(reserved_micros>=0),
reported_micros INTEGER CHECK(reported_micros IS NULL OR reported_micros>=0));
CREATE INDEX reasoning_spend_daily ON reasoning_spend(agent_id,utc_day);
CREATE INDEX reasoning_spend_run ON reasoning_spend(run_id);
CREATE INDEX reasoning_spend_global_daily ON reasoning_spend(utc_day);
CREATE INDEX reasoning_spend_attempt ON reasoning_spend(attempt_id);
