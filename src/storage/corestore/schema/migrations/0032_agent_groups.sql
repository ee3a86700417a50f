CREATE TABLE agent_group_revisions(
id TEXT PRIMARY KEY,
group_id TEXT NOT NULL,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id),
version INTEGER NOT NULL CHECK(version>0),
name TEXT NOT NULL,
members_json TEXT NOT NULL CHECK(json_valid(members_json) AND json_type(members_json)='array'),
deleted INTEGER NOT NULL CHECK(deleted IN (0,1)),
content_digest TEXT NOT NULL,
changed_by_json TEXT NOT NULL,
changed_at TEXT NOT NULL);
CREATE UNIQUE INDEX agent_group_version ON agent_group_revisions(group_id,version);
CREATE INDEX agent_group_workspace ON agent_group_revisions(workspace_id,group_id,version DESC);
