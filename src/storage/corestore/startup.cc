#include "storage/corestore/startup.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/schema_check.h"
#include "storage/corestore/schema_registry.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {

namespace {

base::Status Join(base::Status first, base::Status second) {
  return base::JoinStatus({std::move(first), std::move(second)});
}

void WriteStamp(base::json::Writer& w, const startupStamp& s) {
  w.BeginObject()
      .Key("device")
      .Uint(s.Device)
      .Key("inode")
      .Uint(s.Inode)
      .Key("bytes")
      .Uint(s.Bytes)
      .Key("modified")
      .BeginArray()
      .Int(s.Modified.first)
      .Int(s.Modified.second)
      .EndArray()
      .EndObject();
}

}  // namespace

// ---- pinned files ----

base::Result<std::optional<startupMember>> startupFile(const std::string& path) {
  base::Result<base::fs::Fd> fd = base::fs::OpenPath(path, O_PATH);
  if (!fd.ok()) {
    if (base::fs::IsNotFound(fd.status())) return std::optional<startupMember>();
    return ErrPreparedStore;
  }
  base::Result<struct stat> st = base::fs::Fstat(fd->get());
  if (!st.ok() || !S_ISREG(st->st_mode) || st->st_nlink != 1 ||
      st->st_uid != base::fs::ProcessUser() || (st->st_mode & 022) != 0 || st->st_size < 0) {
    return ErrPreparedStore;
  }
  startupStamp stamp{
      static_cast<uint64_t>(st->st_dev),
      static_cast<uint64_t>(st->st_ino),
      static_cast<uint64_t>(st->st_size),
      {static_cast<int64_t>(st->st_mtim.tv_sec), static_cast<int64_t>(st->st_mtim.tv_nsec)}};
  return std::optional<startupMember>(startupMember{std::move(fd).value(), stamp});
}

base::Result<startupSnapshot> readStartupSnapshot(Session& session) {
  startupSnapshot snapshot;
  QUORVEL_ASSIGN_OR_RETURN(snapshot.tip, checkLedger(session));
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<sqlcipher::Row> ledger,
      session.Query("SELECT migration_number,name,checksum FROM core_schema_migrations ORDER BY "
                    "migration_number",
                    {}, Limits{4096, 3, 2097152}));
  for (const sqlcipher::Row& row : ledger) {
    const int64_t* number = std::get_if<int64_t>(&row[0]);
    const std::string* name = std::get_if<std::string>(&row[1]);
    const std::string* checksum = std::get_if<std::string>(&row[2]);
    if (number == nullptr || name == nullptr || checksum == nullptr) return ErrData;
    snapshot.ledger[std::to_string(*number)] = {*name, *checksum};
  }
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<sqlcipher::Row> active,
      session.Query(jobSQL("startup_snapshot", "SELECT id, CASE"), {}, Limits{2, 3, 8388864}));
  if (active.size() > 1) return ErrData;
  if (active.size() == 1) {
    const sqlcipher::Row& row = active.front();
    const int64_t* id = std::get_if<int64_t>(&row[0]);
    const std::string* json = std::get_if<std::string>(&row[1]);
    const std::string* sha = std::get_if<std::string>(&row[2]);
    if (id == nullptr || *id <= 0 || json == nullptr || json->empty() || !sourceJSONValid(*json) ||
        sha == nullptr || *sha != base::Sha256Hex(*json)) {
      return ErrData;
    }
    snapshot.active = Configuration{*id, *json, *sha};
  }
  return snapshot;
}

// ---- PreparedStore ----

PreparedStore::PreparedStore(std::string path, std::string_view key)
    : path_(std::move(path)), key_(std::string(key)) {}

PreparedStore::~PreparedStore() { closeInputs().IgnoreError(); }

base::Result<std::unique_ptr<PreparedStore>> PreparedStore::Prepare(const base::Context& ctx,
                                                                    std::string_view path,
                                                                    std::string_view key) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos ||
      key.empty() || key.size() > 4096) {
    return ErrPreparedStore;
  }
  std::unique_ptr<PreparedStore> p(new PreparedStore(std::string(path), key));
  base::Status prepared = [&]() -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(p->database_, startupFile(p->path_));
    if (!p->database_) return ErrPreparedStore;
    QUORVEL_ASSIGN_OR_RETURN(p->wal_, startupFile(p->path_ + "-wal"));
    QUORVEL_RETURN_IF_ERROR(p->checkDerived());
    {
      auto reader = sqlcipher::DB::InspectExisting(ctx, p->path_, p->key_.Reveal());
      if (!reader.ok()) {
        // A file that the key does not open (or that is no database) is no preparation; the
        // engine's error stays readable behind the refusal. A context that ended is itself.
        if (ctx.Done()) return std::move(reader).error();
        return base::Error::Join({base::Error(ErrPreparedStore), std::move(reader).error()});
      }
      p->reader_ = std::move(reader).value();
    }
    QUORVEL_RETURN_IF_ERROR(p->reader_->View(ctx, [&](Session& s) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(p->snapshot_, readStartupSnapshot(s));
      return checkSchema(s).status();
    }));
    if (!p->wal_) {
      // A log that the read-only open created empty is adopted; one with content that
      // appeared meanwhile is not, so the check below refuses the preparation.
      QUORVEL_ASSIGN_OR_RETURN(std::optional<startupMember> wal, startupFile(p->path_ + "-wal"));
      if (wal && wal->stamp.Bytes == 0) p->wal_ = std::move(wal);
    }
    return p->revalidateFiles();
  }();
  if (!prepared.ok()) return Join(std::move(prepared), p->closeInputs()).error();
  return p;
}

base::Status PreparedStore::acquire(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  std::unique_lock<std::mutex> lock(token_mu_);
  QUORVEL_RETURN_IF_ERROR(base::WaitUntil(ctx, lock, token_cv_, [this] { return !token_held_; }));
  token_held_ = true;
  return base::Status();
}

void PreparedStore::release() {
  {
    std::lock_guard<std::mutex> lock(token_mu_);
    token_held_ = false;
  }
  token_cv_.notify_one();
}

base::Status PreparedStore::checkDerived() const {
  for (const char* suffix : {"-shm", "-journal"}) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<startupMember> m, startupFile(path_ + suffix));
    // A pending rollback journal means an interrupted write that only a writer would replay.
    if (m && std::string_view(suffix) == "-journal" && m->stamp.Bytes > 0) {
      return ErrPreparedStore;
    }
  }
  return base::Status();
}

base::Status PreparedStore::revalidateFiles() const {
  if (consumed_ || reader_ == nullptr) return ErrPreparedStore;
  QUORVEL_RETURN_IF_ERROR(checkDerived());
  const std::pair<std::string, const std::optional<startupMember>*> kPinned[] = {
      {path_, &database_}, {path_ + "-wal", &wal_}};
  for (const auto& [path, pinned] : kPinned) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<startupMember> now, startupFile(path));
    bool same = now.has_value() == pinned->has_value() && (!now || now->stamp == (*pinned)->stamp);
    if (!same) return ErrPreparedStore;
  }
  return base::Status();
}

base::Status PreparedStore::revalidateSnapshot(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(revalidateFiles());
  QUORVEL_RETURN_IF_ERROR(reader_->View(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(startupSnapshot now, readStartupSnapshot(s));
    if (!(now == snapshot_)) return ErrPreparedStore;
    return base::Status();
  }));
  return revalidateFiles();
}

base::Status PreparedStore::closeInputs() {
  key_ = base::Secret();  // wipes the copy
  if (reader_ != nullptr) {
    QUORVEL_RETURN_IF_ERROR(reader_->Close());
    reader_.reset();
  }
  database_.reset();
  wal_.reset();
  consumed_ = true;
  return base::Status();
}

base::Result<std::string> PreparedStore::PreparationDigest(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  struct Release {
    PreparedStore* p;
    ~Release() { p->release(); }
  } release_guard{this};
  QUORVEL_RETURN_IF_ERROR(revalidateFiles());
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  base::json::Writer w;
  w.BeginObject();
  w.Key("purpose").String("quorvel-core-startup-v1");
  w.Key("database");
  WriteStamp(w, database_->stamp);
  w.Key("wal");
  if (wal_ && wal_->stamp.Bytes > 0) {
    WriteStamp(w, wal_->stamp);
  } else {
    w.Null();
  }
  w.Key("ledger").BeginObject();
  for (const auto& [number, entry] : snapshot_.ledger) {
    if (!base::json::ValidUTF8(entry.first) || !base::json::ValidUTF8(entry.second)) {
      return ErrPreparedStore;
    }
    w.Key(number).BeginArray().String(entry.first).String(entry.second).EndArray();
  }
  w.EndObject();
  w.Key("active");
  if (snapshot_.active) {
    w.BeginArray().Int(snapshot_.active->ID).String(snapshot_.active->SHA256).EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  std::optional<std::string> canonical = CanonicalStoredJSON(w.str());
  if (!canonical) return ErrPreparedStore;
  return base::Sha256Hex(*canonical);
}

std::optional<Configuration> PreparedStore::ActiveConfiguration() const { return snapshot_.active; }

base::Result<UpdateMetadata> PreparedStore::UpdateMetadata(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  struct Release {
    PreparedStore* p;
    ~Release() { p->release(); }
  } release_guard{this};
  QUORVEL_RETURN_IF_ERROR(revalidateFiles());
  QUORVEL_RETURN_IF_ERROR(revalidateSnapshot(ctx));
  if (!snapshot_.active || snapshot_.tip < 1 || snapshot_.tip > kLedgerTip) {
    return ErrPreparedStore;
  }
  return corestore::UpdateMetadata{static_cast<uint32_t>(snapshot_.tip),
                                   static_cast<uint32_t>(kLedgerTip), *snapshot_.active};
}

base::Result<std::unique_ptr<Store>> PreparedStore::Activate(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  struct Release {
    PreparedStore* p;
    ~Release() { p->release(); }
  } release_guard{this};
  std::unique_ptr<Store> store;
  base::Status activated = [&]() -> base::Status {
    QUORVEL_RETURN_IF_ERROR(revalidateSnapshot(ctx));
    if (snapshot_.tip <= kLedgerTip - 1) return ErrUpgrade;
    QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<sqlcipher::DB> db,
                             sqlcipher::DB::OpenExisting(ctx, path_, key_.Reveal()));
    if (base::Status files = revalidateFiles(); !files.ok()) {
      return Join(std::move(files), db->Close());
    }
    base::Status checked = db->View(ctx, [&](Session& s) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(startupSnapshot now, readStartupSnapshot(s));
      if (!(now == snapshot_)) return ErrPreparedStore;
      return checkSchema(s).status();
    });
    if (!checked.ok()) return Join(std::move(checked), db->Close());
    store.reset(new Store(std::move(db)));
    return base::Status();
  }();
  base::Status closed = closeInputs();
  if (!closed.ok() && store != nullptr) {
    closed = Join(std::move(closed), store->Close());
    store.reset();
  }
  activated = Join(std::move(activated), std::move(closed));
  if (!activated.ok()) return std::move(activated).error();
  return store;
}

base::Status PreparedStore::FinishReadOnly(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  base::Status checked = revalidateSnapshot(ctx);
  base::Status closed = closeInputs();
  release();
  return Join(std::move(checked), std::move(closed));
}

base::Status PreparedStore::Close(const base::Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(acquire(ctx));
  base::Status closed = closeInputs();
  release();
  return closed;
}

}  // namespace quorvel::corestore
