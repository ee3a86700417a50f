#include "storage/corestore/store.h"

#include "base/sha256.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/schema_check.h"
#include "storage/corestore/schema_registry.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

// ---- job change broadcast ----

bool JobChangeChannel::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

base::Status JobChangeChannel::Wait(const base::Context& ctx) const {
  std::unique_lock<std::mutex> lock(mu_);
  return base::WaitUntil(ctx, lock, cv_, [this] { return closed_; });
}

void JobChangeChannel::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// ---- Store ----

Store::Store(std::unique_ptr<sqlcipher::DB> db)
    : db_(std::move(db)),
      dispatch_slot_(std::make_shared<EventDispatchSlot>()),
      changes_(std::make_shared<JobChangeChannel>()) {}

Store::~Store() { Close().IgnoreError(); }

base::Status Store::Close() {
  if (db_ == nullptr) return base::Status();
  return db_->Close();
}

base::Result<std::unique_ptr<Store>> Store::Open(const base::Context& ctx, std::string_view path,
                                                 std::string_view key) {
  QUORVEL_RETURN_IF_ERROR(inspect(ctx, path, key, false));
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<sqlcipher::DB> db,
                           sqlcipher::DB::OpenExisting(ctx, path, key));
  std::unique_ptr<Store> store(new Store(std::move(db)));
  base::Status checked = store->db_->View(ctx, [](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t tip, checkSchema(s));
    if (tip < kLedgerTip) return ErrUpgrade;
    return base::Status();
  });
  if (!checked.ok()) {
    store->Close().IgnoreError();
    return std::move(checked).error();
  }
  return store;
}

base::Status Store::inspect(const base::Context& ctx, std::string_view path, std::string_view key,
                            bool allowUpgrade) {
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<sqlcipher::DB> db,
                           sqlcipher::DB::InspectExisting(ctx, path, key));
  base::Status result = db->View(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t tip, checkSchema(s));
    QUORVEL_RETURN_IF_ERROR(configurationOn(s).status());
    if (tip != kLedgerTip && !allowUpgrade) return ErrUpgrade;
    return base::Status();
  });
  return base::JoinStatus({std::move(result), db->Close()});
}

base::Result<sqlcipher::FileID> Store::DatabaseIdentity(const base::Context& ctx) {
  if (db_ == nullptr) return ErrData;
  return db_->FileIdentity(ctx);
}

base::Result<int64_t> Store::checkedSchemaOn(Session& session) {
  // The full check costs about 45 statements, several times the work of a small
  // transaction. It is run again only when the schema cookie or the data version of this
  // connection moved since it last passed here, and on a connection's first transaction.
  // Any change of a table or index moves the schema version and any commit by another
  // connection moves the data version; this connection never writes the ledger or
  // `schema_meta`. So a database changed underneath the service is still refused by the
  // very next transaction.
  QUORVEL_ASSIGN_OR_RETURN(sqlcipher::SchemaStamp stamp, session.ReadSchemaStamp());
  if (session.VerifiedSchemaStamp() == stamp) return kLedgerTip;
  QUORVEL_ASSIGN_OR_RETURN(int64_t tip, checkSchema(session));
  if (tip == kLedgerTip) session.RecordVerifiedSchemaStamp(stamp);
  return tip;
}

base::Status Store::view(const base::Context& ctx, const StoreFn& fn) {
  if (db_ == nullptr) return ErrData;
  return db_->View(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t tip, checkedSchemaOn(s));
    if (tip != kLedgerTip) return ErrUpgrade;
    return fn(s);
  });
}

base::Status Store::update(const base::Context& ctx, const StoreFn& fn) {
  if (db_ == nullptr) return ErrData;
  if (db_->readOnly()) return sqlcipher::ErrInput;
  // The runtime event dispatch hook (events/dispatch.h): the factory is asked before the
  // transaction opens; with a planner, the events this transaction adds are planned and
  // their dispatch jobs queued before it commits.
  QUORVEL_ASSIGN_OR_RETURN(std::optional<EventDispatchPlanner> planner, dispatch_slot_->Planner());
  bool queued = false;
  QUORVEL_RETURN_IF_ERROR(db_->Update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t tip, checkedSchemaOn(s));
    if (tip != kLedgerTip) return ErrUpgrade;
    if (!planner) return fn(s);
    QUORVEL_ASSIGN_OR_RETURN(uint64_t start, eventSequenceOn(s));
    QUORVEL_RETURN_IF_ERROR(fn(s));
    QUORVEL_ASSIGN_OR_RETURN(queued, attachRuntimeDispatchOn(s, start, *planner));
    return base::Status();
  }));
  if (queued) notifyJobs();
  return base::Status();
}

base::Status Store::updateService(const base::Context& ctx, sqlcipher::ServiceClass service,
                                  std::string label, const StoreFn& fn) {
  return update(sqlcipher::WithExecutorClass(ctx, service, std::move(label)), fn);
}

std::pair<uint64_t, std::shared_ptr<const JobChangeChannel>> Store::JobChanges() const {
  std::lock_guard<std::mutex> lock(changes_mu_);
  return {change_generation_, changes_};
}

void Store::notifyJobs() {
  std::shared_ptr<JobChangeChannel> old;
  {
    std::lock_guard<std::mutex> lock(changes_mu_);
    ++change_generation_;
    old = std::move(changes_);
    changes_ = std::make_shared<JobChangeChannel>();
    // Closed under the lock, so that a waiter that took the old pair sees it closed before
    // anyone can take the new generation.
    old->Close();
  }
}

base::Result<std::optional<Configuration>> configurationOn(Session& session) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<sqlcipher::Row> rows,
      session.Query("SELECT id,config_json,sha256 FROM config_revisions WHERE active=1 LIMIT 2", {},
                    Limits{2, 3, 16777216}));
  if (rows.empty()) return std::optional<Configuration>();
  if (rows.size() != 1) return ErrData;
  const sqlcipher::Row& row = rows.front();
  const int64_t* id = std::get_if<int64_t>(&row[0]);
  const std::string* json = std::get_if<std::string>(&row[1]);
  const std::string* sha = std::get_if<std::string>(&row[2]);
  if (id == nullptr || *id <= 0 || json == nullptr || !sourceJSONValid(*json) || sha == nullptr ||
      *sha != base::Sha256Hex(*json)) {
    return ErrData;
  }
  return std::optional<Configuration>(Configuration{*id, *json, *sha});
}

base::Result<std::optional<Configuration>> Store::ActiveConfiguration(const base::Context& ctx) {
  std::optional<Configuration> active;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(active, configurationOn(s));
    return base::Status();
  }));
  return active;
}

sqlcipher::ExecutorMetrics Store::ExecutorMetrics() const {
  return sqlcipher::ExecutorMetricsOf(db_.get());
}

std::string Store::ExecutorHealth() const { return ExecutorMetrics().JSON(); }

base::Status Store::Checkpoint(const base::Context& ctx) {
  if (db_ == nullptr) return ErrData;
  return db_->Checkpoint(ctx);
}

base::Status Store::VerifyIntegrity(const base::Context& ctx) {
  if (db_ == nullptr) return ErrData;
  return view(ctx, [](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<sqlcipher::Row> report,
                             s.Query("PRAGMA integrity_check", {}, Limits{2, 1, 8192}));
    const std::string* ok = report.size() == 1 ? std::get_if<std::string>(&report[0][0]) : nullptr;
    if (ok == nullptr || *ok != "ok") return ErrSchema;
    for (const char* check : {"PRAGMA foreign_key_check", "PRAGMA cipher_integrity_check"}) {
      QUORVEL_ASSIGN_OR_RETURN(std::vector<sqlcipher::Row> rows,
                               s.Query(check, {}, Limits{1, 4, 8192}));
      if (!rows.empty()) return ErrSchema;
    }
    return base::Status();
  });
}

base::Status Store::CompactTo(const base::Context& ctx, std::string_view output,
                              std::string_view key) {
  QUORVEL_RETURN_IF_ERROR(VerifyIntegrity(ctx));
  return db_->CompactTo(ctx, output, key);
}

}  // namespace quorvel::corestore
