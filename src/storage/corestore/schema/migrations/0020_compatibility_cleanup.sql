CREATE TABLE compatibility_cleanup_audits(
migration_number INTEGER PRIMARY KEY CHECK(migration_number=20),
observed_at TEXT NOT NULL,
migrated_index_state_aliases INTEGER NOT NULL CHECK(migrated_index_state_aliases>=0),
migrated_fact_authority_aliases INTEGER NOT NULL CHECK(migrated_fact_authority_aliases>=0),
retired_delegation_rows INTEGER NOT NULL CHECK(retired_delegation_rows=0),
retired_usage_event_rows INTEGER NOT NULL CHECK(retired_usage_event_rows=0),
retired_dead_letter_rows INTEGER NOT NULL CHECK(retired_dead_letter_rows=0),
retired_general_receipt_link_rows INTEGER NOT NULL CHECK(retired_general_receipt_link_rows=0),
retired_legacy_release_catalog_rows INTEGER NOT NULL CHECK(retired_legacy_release_catalog_rows=0),
retired_legacy_session_rows INTEGER NOT NULL CHECK(retired_legacy_session_rows>=0),
retired_executable_message_fallback_rows INTEGER NOT NULL CHECK(retired_executable_message_fallback_rows>=0));
