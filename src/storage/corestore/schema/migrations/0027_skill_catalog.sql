CREATE TABLE skill_definitions(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
name TEXT NOT NULL,
current_revision_id TEXT REFERENCES skill_revisions(id),
enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)),
author_json TEXT NOT NULL,
created_at TEXT NOT NULL,
updated_at TEXT NOT NULL,
installed_at TEXT,
active_revision_id TEXT REFERENCES skill_revisions(id),
UNIQUE(workspace_id,name));
CREATE INDEX skill_definitions_catalog ON skill_definitions(workspace_id,updated_at DESC,name);
CREATE INDEX skill_definitions_current_revision ON skill_definitions(current_revision_id);
CREATE INDEX skill_definitions_active_revision ON skill_definitions(active_revision_id);
CREATE TABLE skill_revisions(
id TEXT PRIMARY KEY,
skill_id TEXT NOT NULL REFERENCES skill_definitions(id) ON DELETE CASCADE,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
revision INTEGER NOT NULL CHECK(revision>0),
description TEXT NOT NULL,
body_markdown TEXT NOT NULL,
permitted_tools_json TEXT NOT NULL,
gating_json TEXT NOT NULL,
content_digest TEXT NOT NULL,
author_json TEXT NOT NULL,
created_at TEXT NOT NULL,
review_state TEXT NOT NULL DEFAULT 'draft' CHECK(review_state IN ('draft','pending_approval','approved','rejected')),
reviewed_at TEXT,
UNIQUE(skill_id,revision));
CREATE INDEX skill_revisions_skill ON skill_revisions(skill_id,revision DESC);
CREATE INDEX skill_revisions_workspace ON skill_revisions(workspace_id);
CREATE TABLE skill_assignments(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
skill_id TEXT NOT NULL REFERENCES skill_definitions(id) ON DELETE CASCADE,
target_kind TEXT NOT NULL CHECK(target_kind IN ('agent','group')),
target_id TEXT NOT NULL,
assigned_by_json TEXT NOT NULL,
created_at TEXT NOT NULL);
CREATE UNIQUE INDEX skill_assignments_identity ON skill_assignments(skill_id,target_kind,target_id);
CREATE INDEX skill_assignments_target ON skill_assignments(workspace_id,target_kind,target_id);
