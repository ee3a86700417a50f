// The store side of a protected configuration schema migration: the legacy configuration is
// kept as a revision of its own, either side is selected by a compare-and-set without fences
// (both describe the same home), and the migration is recorded once, bound by a digest over
// its material, and re-verified at every read.
#include <charconv>
#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/configuration_revisions.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

using base::json::Reader;
using base::json::Token;

namespace {

constexpr size_t kActorMax = 16384;
constexpr size_t kBundleIDMax = 4096;
constexpr size_t kPathMax = 4096;
constexpr char kMigrationTag[] = "kelm-configuration-migration-v1";

// A JSON string as the record's writer writes it: the common short escapes, and "<", ">",
// "&", U+2028 and U+2029 escaped too.
void AppendRecordString(std::string* out, std::string_view text) {
  base::json::AppendHTMLSafe(out, base::json::Quote(text));
}

// The writing of the material's eleven fields, and of the record's twelve when `digest`.
std::string MaterialJSON(const ConfigurationMigrationMaterial& m, const std::string* digest) {
  std::string out = "{";
  auto key = [&](const char* name) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  key("migration_id");
  AppendRecordString(&out, m.MigrationID);
  key("from_config_schema");
  out += std::to_string(m.FromConfigSchema);
  key("to_config_schema");
  out += std::to_string(m.ToConfigSchema);
  key("active_revision");
  out += std::to_string(m.ActiveRevision);
  key("source_bundle_id");
  AppendRecordString(&out, m.SourceBundleID);
  key("source_digest_before");
  AppendRecordString(&out, m.SourceDigestBefore);
  key("rollback_bundle_digest");
  AppendRecordString(&out, m.RollbackBundleDigest);
  key("forward_bundle_digest");
  AppendRecordString(&out, m.ForwardBundleDigest);
  key("protected_relative_path");
  AppendRecordString(&out, m.ProtectedRelativePath);
  key("protection_verified");
  out += m.ProtectionVerified ? "true" : "false";
  if (digest != nullptr) {
    key("migration_digest");
    AppendRecordString(&out, *digest);
  }
  key("created_at");
  AppendRecordString(&out, m.CreatedAt);
  out += '}';
  return out;
}

bool Hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The `schema_version` of a configuration object: a missing member counts as 0; nullopt
// when the text is no object or the member is no unsigned 16-bit integer.
std::optional<uint64_t> SchemaVersion(std::string_view json) {
  base::Result<MemberMap> members = sourceFields(json, {{"schema_version", false}});
  if (!members.ok()) return std::nullopt;
  auto it = members->find("schema_version");
  if (it == members->end()) return 0;
  const std::string& raw = it->second;
  if (raw.empty() || raw.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size() || v > 65535) return std::nullopt;
  return v;
}

std::string_view TrimSpace(std::string_view s) {
  const char* kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

// ---- shared settings helpers ----

bool settingsText(std::string_view text, size_t maximum) {
  if (!base::json::ValidUTF8(text) || TrimSpace(text).empty()) return false;
  size_t characters = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  return characters <= maximum;
}

std::string settingsDigest(std::string_view tag, std::string_view text) {
  base::Sha256Hasher h;
  h.Update(tag);
  uint8_t length[8];
  uint64_t n = text.size();
  for (int i = 7; i >= 0; --i) {
    length[i] = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  h.Update(std::string_view(reinterpret_cast<const char*>(length), 8));
  h.Update(text);
  return base::HexLower(h.Finish());
}

// ---- material ----

ConfigurationMigrationMaterial ConfigurationMigrationRecord::Material() const {
  return {MigrationID,
          FromConfigSchema,
          ToConfigSchema,
          ActiveRevision,
          SourceBundleID,
          SourceDigestBefore,
          RollbackBundleDigest,
          ForwardBundleDigest,
          ProtectedRelativePath,
          ProtectionVerified,
          CreatedAt};
}

bool validRelativeMigrationPath(std::string_view path) {
  if (path.empty() || path.size() > kPathMax || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

base::Status validateMigrationMaterial(const ConfigurationMigrationMaterial& m) {
  std::optional<std::string> id = normalizedUUID(m.MigrationID);
  if (!id || *id != m.MigrationID) return ErrData;
  std::optional<base::Time> created = parseStoredTime(m.CreatedAt);
  if (!created || !validStoreTime(*created) || conversationTime(*created) != m.CreatedAt) {
    return ErrData;
  }
  if (m.FromConfigSchema < 8 || m.ToConfigSchema < 10 || m.ToConfigSchema > 20 ||
      m.FromConfigSchema >= m.ToConfigSchema || m.ActiveRevision < 0 || !m.ProtectionVerified ||
      !settingsText(m.SourceBundleID, kBundleIDMax)) {
    return ErrData;
  }
  if (!Hex64(m.SourceDigestBefore) || !Hex64(m.RollbackBundleDigest) ||
      !Hex64(m.ForwardBundleDigest) || m.RollbackBundleDigest == m.ForwardBundleDigest ||
      !validRelativeMigrationPath(m.ProtectedRelativePath)) {
    return ErrData;
  }
  return base::Status();
}

base::Result<std::string> migrationMaterialDigest(const ConfigurationMigrationMaterial& m) {
  QUORVEL_RETURN_IF_ERROR(validateMigrationMaterial(m));
  // The tag is hashed with its terminating NUL byte.
  return settingsDigest(std::string_view(kMigrationTag, sizeof kMigrationTag),
                        MaterialJSON(m, nullptr));
}

std::string migrationRecordJSON(const ConfigurationMigrationRecord& record) {
  return MaterialJSON(record.Material(), &record.MigrationDigest);
}

base::Result<ConfigurationMigrationRecord> migrationStrictJSON(std::string_view text) {
  ConfigurationMigrationRecord record;
  Reader r(text);
  if (r.Next() != Token::kBeginObject) return ErrData;
  std::set<std::string> seen;
  auto string_value = [&](std::string* out) -> bool {
    if (r.Next() != Token::kString) return false;
    *out = base::json::Unescape(r.text());
    return true;
  };
  auto unsigned_value = [&](uint64_t maximum, uint64_t* out) -> bool {
    if (r.Next() != Token::kNumber) return false;
    std::string_view lit = r.text();
    auto res = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
    return res.ec == std::errc() && res.ptr == lit.data() + lit.size() && *out <= maximum;
  };
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return ErrData;
    std::string name = base::json::Unescape(r.text());
    if (!seen.insert(name).second) return ErrData;
    bool ok = false;
    uint64_t number = 0;
    if (name == "migration_id") {
      ok = string_value(&record.MigrationID);
    } else if (name == "from_config_schema") {
      ok = unsigned_value(65535, &number);
      record.FromConfigSchema = static_cast<uint16_t>(number);
    } else if (name == "to_config_schema") {
      ok = unsigned_value(65535, &number);
      record.ToConfigSchema = static_cast<uint16_t>(number);
    } else if (name == "active_revision") {
      if (r.Next() == Token::kNumber) {
        std::string_view lit = r.text();
        auto res = std::from_chars(lit.data(), lit.data() + lit.size(), record.ActiveRevision);
        ok = res.ec == std::errc() && res.ptr == lit.data() + lit.size();
      }
    } else if (name == "source_bundle_id") {
      ok = string_value(&record.SourceBundleID);
    } else if (name == "source_digest_before") {
      ok = string_value(&record.SourceDigestBefore);
    } else if (name == "rollback_bundle_digest") {
      ok = string_value(&record.RollbackBundleDigest);
    } else if (name == "forward_bundle_digest") {
      ok = string_value(&record.ForwardBundleDigest);
    } else if (name == "protected_relative_path") {
      ok = string_value(&record.ProtectedRelativePath);
    } else if (name == "protection_verified") {
      Token b = r.Next();
      ok = b == Token::kTrue || b == Token::kFalse;
      record.ProtectionVerified = b == Token::kTrue;
    } else if (name == "migration_digest") {
      ok = string_value(&record.MigrationDigest);
    } else if (name == "created_at") {
      ok = string_value(&record.CreatedAt);
    }
    if (!ok) return ErrData;
  }
  if (r.Next() != Token::kEnd) return ErrData;
  return record;
}

base::Result<std::optional<ConfigurationMigrationRecord>> configurationMigrationOn(
    Session& session, std::string_view id) {
  static const std::string kSQL = migrationStatement("configuration_migration_record_on", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {std::string(id)}, Limits{1, 13, 2097152}));
  if (rows.empty()) return std::optional<ConfigurationMigrationRecord>();
  const Row& row = rows.front();
  if (row.size() != 13) return ErrData;
  const int64_t* schema = std::get_if<int64_t>(&row[1]);
  const std::string* json = std::get_if<std::string>(&row[11]);
  if (schema == nullptr || *schema != 1 || json == nullptr) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(ConfigurationMigrationRecord record, migrationStrictJSON(*json));
  std::optional<base::Time> created = parseStoredTime(record.CreatedAt);
  if (!created) return ErrData;
  // Every column must agree with the record's JSON.
  const Row expected = {record.MigrationID,
                        int64_t{1},
                        int64_t{record.FromConfigSchema},
                        int64_t{record.ToConfigSchema},
                        record.ActiveRevision,
                        record.SourceBundleID,
                        record.SourceDigestBefore,
                        record.RollbackBundleDigest,
                        record.ForwardBundleDigest,
                        record.ProtectedRelativePath,
                        record.MigrationDigest,
                        *json,
                        stamp(*created)};
  if (row != expected) return ErrData;
  base::Result<std::string> digest = migrationMaterialDigest(record.Material());
  if (!digest.ok() || *digest != record.MigrationDigest) return ErrData;
  return std::optional<ConfigurationMigrationRecord>(std::move(record));
}

// ---- Store operations ----

base::Result<ConfigurationRevision> Store::StageLegacyConfiguration(
    const base::Context& ctx, std::string_view json, std::string_view actor,
    const std::optional<std::string>& source, base::Time now) {
  std::optional<uint64_t> schema = SchemaVersion(json);
  if (!schema || *schema < 8 || *schema > 19) return ErrData;
  if (!base::json::ValidUTF8(actor) || TrimSpace(actor).empty() || actor.size() > kActorMax ||
      !storedDocument(json) || !validStoreTime(now) || (source && !storedDocument(*source))) {
    return ErrData;
  }
  std::optional<std::string> canonical = CanonicalStoredJSON(json);
  if (!canonical) return ErrData;
  std::optional<std::string> bundle;
  if (source) {
    bundle = CanonicalStoredJSON(*source);
    if (!bundle) return ErrData;
  }
  corestore::ConfigurationRevision revision =
      stagedConfigurationRevision(now, actor, std::move(*canonical), std::move(bundle));
  static const std::string kSQL =
      migrationStatement("stage_legacy_config_revision_with_source", "INSERT");
  QUORVEL_RETURN_IF_ERROR(
      update(ctx, [&](Session& s) { return insertConfigurationRevisionOn(s, kSQL, revision); }));
  return revision;
}

base::Result<ConfigurationRevision> Store::SelectMigrationConfiguration(
    const base::Context& ctx, int64_t id, std::optional<int64_t> expected) {
  static const std::string kDeactivate =
      migrationStatement("activate_config_revision", "UPDATE config_revisions SET active=0");
  static const std::string kActivate =
      migrationStatement("activate_config_revision", "UPDATE config_revisions SET active=1");
  corestore::ConfigurationRevision selected;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<Configuration> active, configurationOn(s));
    if (expected ? (!active || active->ID != *expected) : active.has_value()) {
      return ErrConfigurationConflict;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ConfigurationRevision> target,
                             configurationRevisionOn(s, id));
    if (!target) return ErrData;
    std::optional<uint64_t> schema = SchemaVersion(target->JSON);
    if (!schema || *schema < 8 || *schema > 20) return ErrData;
    QUORVEL_RETURN_IF_ERROR(s.Exec(kDeactivate).status());
    QUORVEL_ASSIGN_OR_RETURN(int64_t activated, s.Exec(kActivate, {id}));
    if (activated != 1) return ErrData;
    selected = std::move(*target);
    selected.Active = true;
    return base::Status();
  }));
  return selected;
}

base::Result<ConfigurationMigrationRecord> Store::RecordConfigurationMigration(
    const base::Context& ctx, const ConfigurationMigrationMaterial& material) {
  std::optional<base::Time> created = parseStoredTime(material.CreatedAt);
  if (!created || !validStoreTime(*created)) return ErrData;
  ConfigurationMigrationMaterial normalized = material;
  normalized.CreatedAt = conversationTime(*created);
  QUORVEL_ASSIGN_OR_RETURN(std::string digest, migrationMaterialDigest(normalized));
  ConfigurationMigrationRecord record{normalized.MigrationID,
                                      normalized.FromConfigSchema,
                                      normalized.ToConfigSchema,
                                      normalized.ActiveRevision,
                                      normalized.SourceBundleID,
                                      normalized.SourceDigestBefore,
                                      normalized.RollbackBundleDigest,
                                      normalized.ForwardBundleDigest,
                                      normalized.ProtectedRelativePath,
                                      normalized.ProtectionVerified,
                                      digest,
                                      normalized.CreatedAt};
  const std::string json = migrationRecordJSON(record);
  static const std::string kInsert = migrationStatement("record_configuration_migration", "INSERT");
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ConfigurationMigrationRecord> existing,
                             configurationMigrationOn(s, record.MigrationID));
    if (existing) return *existing == record ? base::Status() : base::Status(ErrData);
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ConfigurationRevision> active,
                             configurationRevisionOn(s, record.ActiveRevision));
    if (!active) return ErrData;
    QUORVEL_RETURN_IF_ERROR(
        s.Exec(kInsert,
               {record.MigrationID, int64_t{1}, int64_t{record.FromConfigSchema},
                int64_t{record.ToConfigSchema}, record.ActiveRevision, record.SourceBundleID,
                record.SourceDigestBefore, record.RollbackBundleDigest, record.ForwardBundleDigest,
                record.ProtectedRelativePath, record.MigrationDigest, json, stamp(*created)})
            .status());
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ConfigurationMigrationRecord> stored,
                             configurationMigrationOn(s, record.MigrationID));
    if (!stored || *stored != record) return ErrData;
    return base::Status();
  }));
  return record;
}

base::Result<std::optional<ConfigurationMigrationRecord>> Store::ConfigurationMigration(
    const base::Context& ctx, std::string_view id) {
  std::optional<std::string> canonical = normalizedUUID(id);
  if (!canonical || *canonical != id) return ErrData;
  std::optional<ConfigurationMigrationRecord> record;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(record, configurationMigrationOn(s, id));
    return base::Status();
  }));
  return record;
}

}  // namespace quorvel::corestore
