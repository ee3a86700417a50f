CREATE TABLE transport_group_buffers(
buffer_id TEXT PRIMARY KEY,
schema_version INTEGER NOT NULL CHECK(schema_version=1),
provider TEXT NOT NULL CHECK(length(provider)>0),
account_id TEXT NOT NULL CHECK(length(account_id)>0),
chat_id TEXT NOT NULL CHECK(length(chat_id)>0),
provider_group_id TEXT NOT NULL CHECK(length(provider_group_id)>0),
lifecycle_state TEXT NOT NULL CHECK(lifecycle_state IN ('open','sealed','expired','delivered')),
state_revision INTEGER NOT NULL CHECK(state_revision>0),
first_provider_cursor INTEGER NOT NULL CHECK(first_provider_cursor>=0),
last_provider_cursor INTEGER NOT NULL CHECK(last_provider_cursor>=first_provider_cursor),
member_count INTEGER NOT NULL CHECK(member_count BETWEEN 1 AND 10),
opened_at TEXT NOT NULL,
last_member_at TEXT NOT NULL,
quiet_deadline_at TEXT NOT NULL,
hard_deadline_at TEXT NOT NULL,
sealed_at TEXT,
delivered_at TEXT,
seal_reason TEXT CHECK(seal_reason IS NULL OR seal_reason IN ('quiet','max_members','hard_deadline')),
degradation_reason TEXT CHECK(degradation_reason IS NULL OR length(degradation_reason)<=4096),
expected_member_count INTEGER CHECK(expected_member_count IS NULL OR expected_member_count BETWEEN 1 AND 10),
wait_for_expected_member_count INTEGER NOT NULL DEFAULT 0 CHECK(wait_for_expected_member_count IN (0,1)),
CHECK(quiet_deadline_at<=hard_deadline_at),
CHECK(lifecycle_state<>'open' OR (sealed_at IS NULL AND delivered_at IS NULL AND seal_reason IS NULL)),
CHECK(lifecycle_state NOT IN ('sealed','expired') OR (sealed_at IS NOT NULL AND seal_reason IS NOT NULL AND delivered_at IS NULL)),
CHECK(lifecycle_state<>'delivered' OR (sealed_at IS NOT NULL AND seal_reason IS NOT NULL AND delivered_at IS NOT NULL)),
CHECK(lifecycle_state<>'expired' OR degradation_reason IS NOT NULL));
CREATE UNIQUE INDEX transport_group_buffers_provider_identity ON transport_group_buffers(provider,account_id,chat_id,provider_group_id);
CREATE INDEX transport_group_buffers_open_deadline ON transport_group_buffers(lifecycle_state,quiet_deadline_at,hard_deadline_at,buffer_id) WHERE lifecycle_state='open';
CREATE TABLE transport_group_buffer_members(
buffer_id TEXT NOT NULL REFERENCES transport_group_buffers(buffer_id) ON DELETE CASCADE,
member_ordinal INTEGER NOT NULL CHECK(member_ordinal BETWEEN 0 AND 9),
provider TEXT NOT NULL CHECK(length(provider)>0),
account_id TEXT NOT NULL CHECK(length(account_id)>0),
chat_id TEXT NOT NULL CHECK(length(chat_id)>0),
provider_group_id TEXT NOT NULL CHECK(length(provider_group_id)>0),
provider_member_id TEXT NOT NULL CHECK(length(provider_member_id)>0),
provider_cursor INTEGER NOT NULL CHECK(provider_cursor>=0),
payload_digest TEXT NOT NULL CHECK(length(payload_digest)=64),
payload_json TEXT NOT NULL CHECK(json_valid(payload_json) AND length(payload_json)<=1048576),
observed_at TEXT NOT NULL,
provider_member_index INTEGER CHECK(provider_member_index IS NULL OR provider_member_index>=0),
PRIMARY KEY(buffer_id,member_ordinal));
CREATE UNIQUE INDEX transport_group_buffer_members_provider_identity ON transport_group_buffer_members(provider,account_id,chat_id,provider_group_id,provider_member_id);
CREATE UNIQUE INDEX transport_group_buffer_members_buffer_ordinal ON transport_group_buffer_members(buffer_id,member_ordinal);
CREATE UNIQUE INDEX transport_group_buffer_members_provider_index ON transport_group_buffer_members(buffer_id,provider_member_index) WHERE provider_member_index IS NOT NULL;
