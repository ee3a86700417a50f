CREATE TABLE research_browser_budgets(
root_operation_id TEXT PRIMARY KEY REFERENCES accepted_operations(id) ON DELETE CASCADE,
started_at TEXT NOT NULL,
expires_at TEXT NOT NULL,
launches INTEGER NOT NULL CHECK(launches>0),
actions INTEGER NOT NULL CHECK(actions>=launches),
CHECK(julianday(started_at) IS NOT NULL AND julianday(expires_at) IS NOT NULL AND julianday(expires_at)>julianday(started_at)));
