CREATE TABLE workspace_record_submissions(
id TEXT PRIMARY KEY);
