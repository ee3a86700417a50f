#include "storage/corestore/create.h"

#include "base/sha256.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/configuration_fences.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/schema_check.h"
#include "storage/corestore/schema_registry.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

base::Status CreateExclusive(const base::Context& ctx, std::string_view path, std::string_view key,
                             std::string_view configuration, base::Time now,
                             std::unique_ptr<Store>* store) {
  store->reset();
  if (!decodeConfigurationFences(configuration).ok() || !validStoreTime(now)) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<sqlcipher::DB> db,
                           sqlcipher::DB::CreateExclusive(ctx, path, key));
  std::unique_ptr<Store> created(new Store(std::move(db)));
  const registry& r = compiledRegistry();
  const std::string at = stamp(now);
  // Straight on the driver: `update` would check a schema that does not exist yet.
  base::Status built = created->db_->Update(ctx, [&](Session& s) -> base::Status {
    for (const std::string& statement : r.Fresh.Statements) {
      QUORVEL_RETURN_IF_ERROR(s.Exec(statement).status());
    }
    QUORVEL_RETURN_IF_ERROR(s.Exec("INSERT INTO schema_meta(version) VALUES(8)").status());
    for (const migration& m : r.Ledger) {
      QUORVEL_RETURN_IF_ERROR(
          s.Exec("INSERT INTO core_schema_migrations(migration_number,name,checksum,applied_at) "
                 "VALUES(?,?,?,?)",
                 {m.Number, m.Name, m.Checksum, at})
              .status());
    }
    QUORVEL_RETURN_IF_ERROR(
        s.Exec("INSERT INTO compatibility_cleanup_audits(migration_number,observed_at,"
               "migrated_index_state_aliases,migrated_fact_authority_aliases,"
               "retired_delegation_rows,retired_usage_event_rows,retired_dead_letter_rows,"
               "retired_general_receipt_link_rows,retired_legacy_release_catalog_rows,"
               "retired_legacy_session_rows,retired_executable_message_fallback_rows) "
               "VALUES(20,?,0,0,0,0,0,0,0,0,0)",
               {at})
            .status());
    const std::string config(configuration);
    QUORVEL_RETURN_IF_ERROR(
        s.Exec(jobSQL("stage_config_revision_with_source", "INSERT INTO config_revisions"),
               {at, std::string("bootstrap-file"), config, base::Sha256Hex(config),
                sqlcipher::Value(), sqlcipher::Value()})
            .status());
    QUORVEL_RETURN_IF_ERROR(
        s.Exec("UPDATE config_revisions SET active=1 WHERE id=last_insert_rowid()").status());
    QUORVEL_RETURN_IF_ERROR(checkSchema(s).status());
    QUORVEL_ASSIGN_OR_RETURN(std::optional<Configuration> active, configurationOn(s));
    if (!active || active->JSON != configuration) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<sqlcipher::Row> violations,
        s.Query("PRAGMA foreign_key_check", {}, sqlcipher::Limits{1, 4, 4096}));
    if (!violations.empty()) return ErrSchema;
    return base::Status();
  });
  if (!built.ok()) {
    base::Status closed = created->Close();
    if (!closed.ok()) {
      *store = std::move(created);
      return base::JoinStatus({std::move(built), std::move(closed)});
    }
    return built;
  }
  *store = std::move(created);
  return base::Status();
}

}  // namespace quorvel::corestore
