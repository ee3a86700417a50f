// Protected configuration migrations: both sides of a migration kept in the home under an
// identifier derived from them, written whole through a staging directory and read back
// only when complete and unchanged; and the activation of either side in config/.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/internal/files_state.h"
#include "control/configuration/yaml.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::configuration {

using internal::Dir;
using internal::DiskSnapshot;
using internal::DiskSources;
using internal::FileAttempt;
using internal::FilesState;
using internal::IDOf;
using internal::TokenHold;

namespace {

constexpr size_t kMaxProtectedFile = 16 * 1024 * 1024;
constexpr size_t kMaxEntries = 4096;
constexpr const char kCanonicalLayoutID[] =
    "quorvel.yaml+owners.yaml+channels.yaml+retention.yaml+resource.d";
constexpr const char kLegacyLayoutID[] = "quorvel.yaml+config.d+agents.d";

base::Result<uint16_t> protectedBundleSchema(const base::Context& ctx, const SourceBundle& b) {
  auto digest = sourceDigest(b.Files);
  if (!digest.ok() || *digest != b.SHA256) return ErrSourceBundle;
  auto main = b.Files.find("quorvel.yaml");
  return SourceSchemaText(ctx, main != b.Files.end() ? main->second : std::string());
}

bool SameBundle(const SourceBundle& a, const SourceBundle& b) {
  return a.SchemaVersion == b.SchemaVersion && a.Files == b.Files && a.SHA256 == b.SHA256;
}

std::string ManifestJSON(const ProtectedConfigurationMigration& m) {
  auto q = [](std::string_view s) { return base::json::Quote(s); };
  std::string out = "{\n";
  out += "  \"schema_version\": " + std::to_string(m.SchemaVersion) + ",\n";
  out += "  \"migration_id\": " + q(m.MigrationID) + ",\n";
  out += "  \"from_config_schema\": " + std::to_string(m.FromConfigSchema) + ",\n";
  out += "  \"to_config_schema\": " + std::to_string(m.ToConfigSchema) + ",\n";
  out += "  \"active_revision\": " + std::to_string(m.ActiveRevision) + ",\n";
  out += "  \"source_bundle_id\": " + q(m.SourceBundleID) + ",\n";
  out += "  \"source_digest_before\": " + q(m.SourceDigestBefore) + ",\n";
  out += "  \"rollback_bundle_digest\": " + q(m.RollbackBundleDigest) + ",\n";
  out += "  \"forward_bundle_digest\": " + q(m.ForwardBundleDigest) + ",\n";
  out += "  \"protected_relative_path\": " + q(m.ProtectedRelativePath) + ",\n";
  out += "  \"created_at\": " + q(base::FormatRFC3339(m.CreatedAt)) + "\n";
  return out + "}\n";
}

// `protectedUniqueFields`: one object whose top-level keys are distinct, nothing after it.
base::Status protectedUniqueFields(std::string_view raw) {
  base::json::Reader r(raw);
  if (r.Next() != base::json::Token::kBeginObject) return ErrSourceBundle;
  std::set<std::string> keys;
  for (;;) {
    base::json::Token t = r.Next();
    if (t == base::json::Token::kEndObject) break;
    if (t != base::json::Token::kKey) return base::Error::Message("decode manifest: syntax error");
    if (!keys.insert(base::json::Unescape(r.text())).second) return ErrSourceBundle;
    base::json::Token v = r.Next();
    std::string_view skipped;
    if (v == base::json::Token::kError || !r.SkipValue(v, &skipped)) {
      return base::Error::Message("decode manifest: syntax error");
    }
  }
  if (r.Next() != base::json::Token::kEnd) return ErrSourceBundle;
  return base::Status();
}

// `protectedStrict` into the manifest record.
base::Status protectedStrict(std::string_view raw, ProtectedConfigurationMigration* m) {
  QUORVEL_RETURN_IF_ERROR(protectedUniqueFields(raw));
  auto doc = configurationRaw(raw);
  if (!doc.ok() || !doc->is_map()) return ErrSourceBundle;
  auto u16 = [](const Value& v, uint16_t* out) {
    auto n = v.is_number() ? ParseUint64(v.text()) : std::nullopt;
    if (!n || *n > 65535) return false;
    *out = static_cast<uint16_t>(*n);
    return true;
  };
  for (const Member& f : doc->map()) {
    const Value& v = f.value;
    bool ok = true;
    if (f.key == "schema_version") {
      ok = u16(v, &m->SchemaVersion);
    } else if (f.key == "from_config_schema") {
      ok = u16(v, &m->FromConfigSchema);
    } else if (f.key == "to_config_schema") {
      ok = u16(v, &m->ToConfigSchema);
    } else if (f.key == "active_revision") {
      ok = v.is_number() && v.text().find_first_of(".eE") == std::string::npos;
      if (ok) {
        try {
          m->ActiveRevision = std::stoll(v.text());
        } catch (...) {
          ok = false;
        }
      }
    } else if (f.key == "created_at") {
      auto t = v.is_string() ? corestore::parseStoredTime(v.text()) : std::nullopt;
      ok = t.has_value();
      if (ok) {
        m->CreatedAt = *t;
        m->created_at_set = *t != base::Time{};
      }
    } else {
      std::string* target = f.key == "migration_id"               ? &m->MigrationID
                            : f.key == "source_bundle_id"         ? &m->SourceBundleID
                            : f.key == "source_digest_before"     ? &m->SourceDigestBefore
                            : f.key == "rollback_bundle_digest"   ? &m->RollbackBundleDigest
                            : f.key == "forward_bundle_digest"    ? &m->ForwardBundleDigest
                            : f.key == "protected_relative_path" ? &m->ProtectedRelativePath
                                                                   : nullptr;
      if (target == nullptr) return ErrSourceBundle;
      ok = v.is_string();
      if (ok) *target = v.text();
    }
    if (!ok) return ErrSourceBundle;
  }
  return base::Status();
}

base::Result<std::string> protectedReadRegular(const base::Context& ctx, const Dir& dir,
                                               std::string_view name) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_ASSIGN_OR_RETURN(internal::Fd file, dir.OpenRead(name));
  auto st = internal::StatOf(file);
  if (!st.ok() || !S_ISREG(st->st_mode) || static_cast<size_t>(st->st_size) > kMaxProtectedFile) {
    return ErrSourceBundle;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, internal::ReadAll(file, kMaxProtectedFile));
  if (bytes.size() > kMaxProtectedFile) return ErrSourceBundle;
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return bytes;
}

base::Status Entries(FilesState* s, const base::Context& ctx, const Dir& dir,
                     const std::string& prefix, std::set<std::string>* out) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<internal::DirEntry> entries, dir.Entries());
  for (const internal::DirEntry& e : entries) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (out->size() >= kMaxEntries) return ErrSourceBundle;
    out->insert(path);
    if (e.type == DT_DIR) {
      QUORVEL_ASSIGN_OR_RETURN(Dir sub, s->checkedDir(dir, e.name, false));
      QUORVEL_RETURN_IF_ERROR(Entries(s, ctx, sub, path, out));
    } else if (e.type != DT_REG) {
      return ErrSourceBundle;
    }
  }
  return base::Status();
}

base::Result<std::set<std::string>> protectedEntries(FilesState* s, const base::Context& ctx,
                                                     const Dir& dir) {
  std::set<std::string> out;
  QUORVEL_RETURN_IF_ERROR(Entries(s, ctx, dir, "", &out));
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\r' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

base::Result<SourceBundle> protectedReadBundle(FilesState* s, const base::Context& ctx,
                                               const Dir& dir) {
  QUORVEL_ASSIGN_OR_RETURN(std::string raw, protectedReadRegular(ctx, dir, "bundle.json"));
  QUORVEL_ASSIGN_OR_RETURN(SourceBundle bundle, DecodeSourceBundle(TrimSpace(raw)));
  std::set<std::string> expected{"bundle.json", "sources"};
  QUORVEL_ASSIGN_OR_RETURN(Dir sources, s->checkedDir(dir, "sources", false));
  for (const auto& [path, text] : bundle.Files) {
    expected.insert("sources/" + path);
    size_t slash = path.find('/');
    if (slash != std::string::npos) expected.insert("sources/" + path.substr(0, slash));
    std::string leaf;
    QUORVEL_ASSIGN_OR_RETURN(Dir parent, s->sourceParent(sources, path, false, &leaf));
    QUORVEL_ASSIGN_OR_RETURN(std::string stored, protectedReadRegular(ctx, parent, leaf));
    if (stored != text) return ErrSourceChanged;
  }
  auto listing = protectedEntries(s, ctx, dir);
  if (!listing.ok()) return base::Error::Join({ErrSourceBundle, listing.error()});
  if (*listing != expected) return ErrSourceBundle;
  return bundle;
}

base::Status protectedWriteBundle(FilesState* s, const base::Context& ctx, const Dir& parent,
                                  std::string_view name, const SourceBundle& bundle) {
  QUORVEL_RETURN_IF_ERROR(parent.Mkdir(name, 0700));
  QUORVEL_ASSIGN_OR_RETURN(Dir dir, s->checkedDir(parent, name, false));
  QUORVEL_RETURN_IF_ERROR(dir.Mkdir("sources", 0700));
  QUORVEL_ASSIGN_OR_RETURN(Dir sources, s->checkedDir(dir, "sources", false));
  for (const auto& [path, text] : bundle.Files) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    std::string leaf;
    QUORVEL_ASSIGN_OR_RETURN(Dir p, s->sourceParent(sources, path, true, &leaf));
    QUORVEL_RETURN_IF_ERROR(internal::writeExclusive(p, leaf, text));
    QUORVEL_RETURN_IF_ERROR(p.Sync());
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string encoded, EncodeSourceBundle(bundle));
  QUORVEL_ASSIGN_OR_RETURN(std::string pretty, sourceSnapshot(encoded));
  QUORVEL_RETURN_IF_ERROR(internal::writeExclusive(dir, "bundle.json", pretty));
  QUORVEL_RETURN_IF_ERROR(sources.Sync());
  return dir.Sync();
}

base::Result<ProtectedMigration> readProtectedMigration(FilesState* s, const base::Context& ctx,
                                                        std::string_view id) {
  auto normalized = corestore::normalizedUUID(id);
  if (!normalized || *normalized != id) return ErrConfigurationMigration;
  QUORVEL_ASSIGN_OR_RETURN(Dir bundles, s->checkedDir(s->home, "migration-bundles", false));
  std::optional<Dir> found;
  std::string relative;
  for (int n : {20, 18, 17, 16, 15, 14, 13, 12, 11, 10}) {
    const std::string schema_dir = "schema-" + std::to_string(n);
    auto schema = s->checkedDir(bundles, schema_dir, false);
    if (!schema.ok()) {
      if (schema.error().Is(ErrNotExist)) continue;
      return schema.error();
    }
    auto dir = s->checkedDir(*schema, id, false);
    if (!dir.ok()) {
      if (dir.error().Is(ErrNotExist)) continue;
      return dir.error();
    }
    found = std::move(dir).value();
    relative = "migration-bundles/" + schema_dir + "/" + std::string(id);
    break;
  }
  if (!found) return internal::OSError("open", id, ENOENT);
  ProtectedMigration out;
  QUORVEL_ASSIGN_OR_RETURN(std::string raw, protectedReadRegular(ctx, *found, "manifest.json"));
  QUORVEL_RETURN_IF_ERROR(protectedStrict(raw, &out.Manifest));
  const ProtectedConfigurationMigration& m = out.Manifest;
  const bool layout_ok = m.SourceBundleID == kCanonicalLayoutID ||
                         (m.SourceBundleID == kLegacyLayoutID && m.ToConfigSchema <= 11);
  if (m.SchemaVersion != 1 || m.MigrationID != id || m.FromConfigSchema < 8 ||
      m.FromConfigSchema > 19 || m.ToConfigSchema < 10 || m.ToConfigSchema > 20 ||
      m.ToConfigSchema <= m.FromConfigSchema || m.ActiveRevision < 0 || !m.created_at_set ||
      m.ProtectedRelativePath != relative || !layout_ok) {
    return ErrConfigurationMigration;
  }
  std::set<std::string> expected{"manifest.json", "rollback", "forward"};
  for (const char* side : {"rollback", "forward"}) {
    QUORVEL_ASSIGN_OR_RETURN(Dir dir, s->checkedDir(*found, side, false));
    QUORVEL_ASSIGN_OR_RETURN(SourceBundle b, protectedReadBundle(s, ctx, dir));
    QUORVEL_ASSIGN_OR_RETURN(std::set<std::string> listed, protectedEntries(s, ctx, dir));
    for (const std::string& p : listed) expected.insert(std::string(side) + "/" + p);
    (std::string_view(side) == "rollback" ? out.Rollback : out.Forward) = std::move(b);
  }
  auto listing = protectedEntries(s, ctx, *found);
  if (!listing.ok()) return base::Error::Join({ErrSourceBundle, listing.error()});
  if (*listing != expected) return ErrSourceBundle;
  QUORVEL_ASSIGN_OR_RETURN(uint16_t from, protectedBundleSchema(ctx, out.Rollback));
  QUORVEL_ASSIGN_OR_RETURN(uint16_t to, protectedBundleSchema(ctx, out.Forward));
  if (from != m.FromConfigSchema || to != m.ToConfigSchema ||
      m.SourceDigestBefore != out.Rollback.SHA256 ||
      m.RollbackBundleDigest != out.Rollback.SHA256 ||
      m.ForwardBundleDigest != out.Forward.SHA256) {
    return ErrConfigurationMigration;
  }
  return out;
}

}  // namespace

base::Result<std::string> ConfigurationMigrationID(const base::Context& ctx,
                                                   const SourceBundle& rollback,
                                                   const SourceBundle& forward) {
  auto from = protectedBundleSchema(ctx, rollback);
  if (!from.ok() || *from < 8 || *from > 19) return ErrConfigurationMigration;
  auto to = protectedBundleSchema(ctx, forward);
  if (!to.ok() || *to != 20) return ErrConfigurationMigration;
  if (rollback.SHA256 == forward.SHA256) return ErrConfigurationMigration;
  base::Sha256Hasher h;
  h.Update(std::string_view("kelm-protected-config-migration-v1\0", 35));
  const uint8_t schema[2] = {static_cast<uint8_t>(*from >> 8), static_cast<uint8_t>(*from)};
  h.Update(schema, 2);
  h.UpdateBigEndian64(rollback.SHA256.size());
  h.Update(rollback.SHA256);
  h.UpdateBigEndian64(forward.SHA256.size());
  h.Update(forward.SHA256);
  return corestore::nameUUID(h.Finish());
}

base::Result<ProtectedConfigurationMigration> Files::ProtectMigration(
    const base::Context& ctx, int64_t active_revision, const SourceBundle& rollback_in,
    const SourceBundle& forward_in, base::Time now) {
  const SourceBundle rollback = rollback_in;
  const SourceBundle forward = forward_in;
  FilesState* s = s_.get();
  QUORVEL_RETURN_IF_ERROR(s->acquire(ctx));
  TokenHold hold(s);
  if (s->pending) return ErrFilesRecovery;
  QUORVEL_RETURN_IF_ERROR(s->currentDirectory());
  auto id = ConfigurationMigrationID(ctx, rollback, forward);
  if (!id.ok() || active_revision < 0 || now == base::Time{}) {
    if (!id.ok()) return base::Error::Join({ErrConfigurationMigration, id.error()});
    return ErrConfigurationMigration;
  }
  QUORVEL_ASSIGN_OR_RETURN(Dir bundles, s->checkedDir(s->home, "migration-bundles", true));
  QUORVEL_ASSIGN_OR_RETURN(Dir schema, s->checkedDir(bundles, "schema-20", true));
  auto existing = schema.Lstat(*id);
  if (existing.ok()) {
    QUORVEL_ASSIGN_OR_RETURN(ProtectedMigration stored, readProtectedMigration(s, ctx, *id));
    if (SameBundle(stored.Rollback, rollback) && SameBundle(stored.Forward, forward)) {
      return stored.Manifest;
    }
    return ErrConfigurationMigration;
  }
  if (!existing.error().Is(ErrNotExist)) return existing.error();
  QUORVEL_ASSIGN_OR_RETURN(uint16_t from, protectedBundleSchema(ctx, rollback));
  ProtectedConfigurationMigration m;
  m.SchemaVersion = 1;
  m.MigrationID = *id;
  m.FromConfigSchema = from;
  m.ToConfigSchema = 20;
  m.ActiveRevision = active_revision;
  m.SourceBundleID = kCanonicalLayoutID;
  m.SourceDigestBefore = rollback.SHA256;
  m.RollbackBundleDigest = rollback.SHA256;
  m.ForwardBundleDigest = forward.SHA256;
  m.ProtectedRelativePath = "migration-bundles/schema-20/" + *id;
  m.CreatedAt = now;
  m.created_at_set = true;
  QUORVEL_ASSIGN_OR_RETURN(std::string staging, internal::uniqueName("." + *id + ".staging-"));
  QUORVEL_RETURN_IF_ERROR(schema.Mkdir(staging, 0700));
  auto staged = s->checkedDir(schema, staging, false);
  if (!staged.ok()) {
    schema.RemoveAll(staging).IgnoreError();
    return staged.error();
  }
  base::Status written = [&]() -> base::Status {
    QUORVEL_RETURN_IF_ERROR(protectedWriteBundle(s, ctx, *staged, "rollback", rollback));
    QUORVEL_RETURN_IF_ERROR(protectedWriteBundle(s, ctx, *staged, "forward", forward));
    QUORVEL_RETURN_IF_ERROR(internal::writeExclusive(*staged, "manifest.json", ManifestJSON(m)));
    QUORVEL_RETURN_IF_ERROR(staged->Sync());
    QUORVEL_RETURN_IF_ERROR(s->point(ctx, "migration.protected.publish"));
    return internal::RenameBetween(schema, staging, schema, *id);
  }();
  if (!written.ok()) {
    schema.RemoveAll(staging).IgnoreError();
    return written.error();
  }
  QUORVEL_RETURN_IF_ERROR(schema.Sync());
  QUORVEL_RETURN_IF_ERROR(bundles.Sync());
  QUORVEL_RETURN_IF_ERROR(s->home.Sync());
  QUORVEL_ASSIGN_OR_RETURN(ProtectedMigration stored, readProtectedMigration(s, ctx, *id));
  return stored.Manifest;
}

base::Result<ProtectedMigration> Files::ReadProtectedMigration(const base::Context& ctx,
                                                               std::string_view id) {
  FilesState* s = s_.get();
  QUORVEL_RETURN_IF_ERROR(s->acquire(ctx));
  TokenHold hold(s);
  QUORVEL_RETURN_IF_ERROR(s->currentDirectory());
  return readProtectedMigration(s, ctx, id);
}

base::Status Files::ActivateProtectedMigrationSource(const base::Context& ctx,
                                                     std::string_view id, bool restore,
                                                     std::string_view target_json,
                                                     const FenceCheck& check) {
  if (!check) return ErrSourceBundle;
  FilesState* s = s_.get();
  QUORVEL_RETURN_IF_ERROR(s->acquire(ctx));
  TokenHold hold(s);
  if (s->pending) return ErrFilesRecovery;
  if (!s->currentDirectory().ok()) return ErrSourceChanged;
  QUORVEL_RETURN_IF_ERROR(check(ctx));
  QUORVEL_ASSIGN_OR_RETURN(ProtectedMigration pm, readProtectedMigration(s, ctx, id));
  const SourceBundle& target = restore ? pm.Rollback : pm.Forward;
  const SourceBundle& expected = restore ? pm.Forward : pm.Rollback;
  if (restore) {
    QUORVEL_ASSIGN_OR_RETURN(std::string composed, ComposeSourceFiles(ctx, target, ""));
    auto a = corestore::CanonicalStoredJSON(composed);
    auto b = corestore::CanonicalStoredJSON(target_json);
    if (!a || !b || *a != *b) return ErrSourceChanged;
  } else {
    QUORVEL_ASSIGN_OR_RETURN(PreparedSource prepared,
                             PrepareSource(ctx, s->compiler.get(), target));
    if (prepared.EffectiveJSON() != target_json) return ErrSourceChanged;
  }
  QUORVEL_ASSIGN_OR_RETURN(DiskSources disk, s->readSources(ctx, s->config));
  QUORVEL_ASSIGN_OR_RETURN(SourceSnapshot current, s->readBundle(ctx, disk));
  if (!SameBundle(current.bundle, expected) && !SameBundle(current.bundle, target)) {
    return ErrSourceChanged;
  }
  QUORVEL_ASSIGN_OR_RETURN(DiskSnapshot snapshot, s->readSnapshot(ctx));
  QUORVEL_ASSIGN_OR_RETURN(std::string snapshot_bytes, sourceSnapshot(target_json));
  FileAttempt attempt;
  attempt.source.bundle = target;
  attempt.source.canonical = target.SchemaVersion == 2;
  attempt.before = disk;
  attempt.after = disk;
  attempt.before_snapshot = snapshot;
  attempt.after_snapshot = snapshot;
  QUORVEL_ASSIGN_OR_RETURN(attempt.stage, internal::uniqueName(".config-migration-"));
  QUORVEL_RETURN_IF_ERROR(s->home.Mkdir(attempt.stage, 0700));
  {
    auto root = s->checkedDir(s->home, attempt.stage, false);
    if (!root.ok()) return root.error();
    auto st = root->Self();
    if (!st.ok()) return st.error();
    attempt.stage_info = IDOf(*st);
    attempt.stage_root = std::move(root).value();
  }
  struct Cleanup {
    FilesState* s;
    FileAttempt* a;
    ~Cleanup() { s->cleanupStage(a); }
  } cleanup{s, &attempt};
  const Dir& stage = *attempt.stage_root;
  for (const auto& [path, text] : target.Files) {
    std::string leaf;
    QUORVEL_ASSIGN_OR_RETURN(Dir parent, s->sourceParent(stage, path, true, &leaf));
    QUORVEL_RETURN_IF_ERROR(internal::writeExclusive(parent, leaf, text));
    QUORVEL_RETURN_IF_ERROR(parent.Sync());
  }
  QUORVEL_ASSIGN_OR_RETURN(DiskSources staged, s->readSources(ctx, stage));
  auto staged_bundle = s->readBundle(ctx, staged);
  if (!staged_bundle.ok()) return base::Error::Join({ErrSourceChanged, staged_bundle.error()});
  if (!SameBundle(staged_bundle->bundle, target)) return ErrSourceChanged;
  QUORVEL_RETURN_IF_ERROR(check(ctx));
  QUORVEL_RETURN_IF_ERROR(s->point(ctx, "migration.source.before"));
  if (base::Status st = s->applySource(ctx, &attempt); !st.ok()) {
    return base::Error::Join({ErrFilesRecovery, st.error()});
  }
  auto after = s->readSources(ctx, s->config);
  if (!after.ok()) return base::Error::Join({ErrFilesRecovery, after.error()});
  auto after_bundle = s->readBundle(ctx, *after);
  if (!after_bundle.ok()) {
    return base::Error::Join({ErrFilesRecovery, ErrSourceChanged, after_bundle.error()});
  }
  if (!SameBundle(after_bundle->bundle, target)) {
    return base::Error::Join({ErrFilesRecovery, ErrSourceChanged});
  }
  if (base::Status st = check(ctx); !st.ok()) {
    return base::Error::Join({ErrFilesRecovery, st.error()});
  }
  if (base::Status st =
          s->replaceSnapshot(ctx, &attempt, DiskSnapshot{true, snapshot_bytes}, "migration");
      !st.ok()) {
    return base::Error::Join({ErrFilesRecovery, st.error()});
  }
  if (!s->currentDirectory().ok()) return base::Error::Join({ErrFilesRecovery, ErrSourceChanged});
  return check(ctx);
}

}  // namespace quorvel::configuration
