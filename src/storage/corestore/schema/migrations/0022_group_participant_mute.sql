CREATE TABLE group_participant_mutes(
platform TEXT NOT NULL,
account_id TEXT NOT NULL,
group_id TEXT NOT NULL,
participant_id TEXT NOT NULL,
owner_id TEXT NOT NULL,
started_at INTEGER NOT NULL,
expires_at INTEGER CHECK(expires_at IS NULL OR expires_at>started_at),
PRIMARY KEY(platform,account_id,group_id,participant_id));
CREATE INDEX group_participant_mutes_expiration ON group_participant_mutes(expires_at) WHERE expires_at IS NOT NULL;
CREATE TABLE muted_message_exclusions(
platform TEXT NOT NULL,
account_id TEXT NOT NULL,
group_id TEXT NOT NULL,
transport_id TEXT NOT NULL,
excluded_at INTEGER NOT NULL,
PRIMARY KEY(platform,account_id,group_id,transport_id));
CREATE TRIGGER muted_messages_insert BEFORE INSERT ON messages
WHEN EXISTS(SELECT 1 FROM muted_message_exclusions WHERE account_id=NEW.account_id AND group_id=NEW.chat_id AND transport_id=NEW.transport_id)
BEGIN SELECT RAISE(ABORT,'message permanently excluded by participant mute'); END;
CREATE TRIGGER muted_events_insert BEFORE INSERT ON conversation_events
WHEN NEW.provider_message_id IS NOT NULL AND EXISTS(SELECT 1 FROM muted_message_exclusions WHERE account_id=NEW.account_id AND group_id=NEW.chat_id AND transport_id=NEW.provider_message_id)
BEGIN SELECT RAISE(ABORT,'event permanently excluded by participant mute'); END;
