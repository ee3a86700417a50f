CREATE TABLE workspace_media_assets(
id TEXT PRIMARY KEY,
workspace_id TEXT NOT NULL REFERENCES governed_workspaces(id) ON DELETE CASCADE,
artifact_digest TEXT NOT NULL REFERENCES artifacts(digest),
mime_type TEXT NOT NULL CHECK(mime_type IN ('image/jpeg','image/png','image/gif','image/webp')),
byte_size INTEGER NOT NULL CHECK(byte_size>0 AND byte_size<=20971520),
width INTEGER CHECK(width IS NULL OR width>0),
height INTEGER CHECK(height IS NULL OR height>0),
original_name TEXT,
created_by_json TEXT NOT NULL CHECK(json_valid(created_by_json)),
created_at TEXT NOT NULL);
CREATE UNIQUE INDEX workspace_media_assets_artifact ON workspace_media_assets(workspace_id,artifact_digest);
CREATE INDEX workspace_media_assets_workspace_created ON workspace_media_assets(workspace_id,created_at DESC,id);
CREATE INDEX workspace_media_assets_artifact_digest ON workspace_media_assets(artifact_digest);
CREATE TABLE workspace_revision_media(
revision_id TEXT NOT NULL REFERENCES workspace_entity_revisions(id) ON DELETE CASCADE,
media_id TEXT NOT NULL REFERENCES workspace_media_assets(id),
name TEXT NOT NULL CHECK(length(name) BETWEEN 1 AND 120),
description TEXT NOT NULL DEFAULT '' CHECK(length(description)<=2000),
field_path TEXT,
position INTEGER NOT NULL DEFAULT 0 CHECK(position>=0),
PRIMARY KEY(revision_id,media_id));
CREATE INDEX workspace_revision_media_order ON workspace_revision_media(revision_id,position,media_id);
CREATE INDEX workspace_revision_media_asset ON workspace_revision_media(media_id,revision_id);
