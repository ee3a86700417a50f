// Configuration revisions: every configuration staged for the home is one row of
// `config_revisions`; at most one is active. Activation is a compare-and-set on the active
// revision that, in the same write transaction, advances the generation of every
// conversation whose routed agent changed and rotates the live contexts of every agent
// whose add-ons or outgoing links changed. The protected schema migration of a home keeps
// its two configurations as revisions too and records the migration once, immutably.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/configuration_fences.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// "active configuration changed before commit": the active revision is not the one the
// caller expected.
extern const base::Sentinel ErrConfigurationConflict;

// One row of `config_revisions`.
struct ConfigurationRevision {
  int64_t ID = 0;
  base::Time CreatedAt;  // UTC
  std::string Actor;
  std::string JSON;    // canonical stored JSON
  std::string SHA256;  // `configurationHash` of JSON
  bool Active = false;
  std::optional<std::string> SourceJSON;    // the source bundle the configuration came from
  std::optional<std::string> SourceSHA256;  // present exactly with SourceJSON
  bool operator==(const ConfigurationRevision&) const = default;
};

// The result of a fenced activation: the revision now active and, per agent whose contexts
// were fenced, the number of context epochs rotated.
struct FencedActivation {
  ConfigurationRevision Revision;
  std::map<std::string, uint64_t> RotatedContexts;
};

// The lower-case hexadecimal SHA-256 of the text's bytes.
std::string configurationHash(std::string_view text);
// The validated revisions of rows of the eight revision columns; `ErrData` for the first
// row that breaks a rule (no partial list).
base::Result<std::vector<ConfigurationRevision>> configurationRevisionRows(
    const std::vector<sqlcipher::Row>& rows);
// The revision `id`, or none.
base::Result<std::optional<ConfigurationRevision>> configurationRevisionOn(
    sqlcipher::Session& session, int64_t id);
// A revision of the texts as given, inactive and not stored yet (ID 0), with their hashes.
ConfigurationRevision stagedConfigurationRevision(base::Time now, std::string_view actor,
                                                  std::string json,
                                                  std::optional<std::string> source);
// Inserts `revision` as an inactive row with the catalog statement `insert` (the seven
// columns created_at, actor, config_json, sha256, active 0, source_bundle_json and
// source_sha256) and sets its ID to the new row's. The caller has checked the texts.
base::Status insertConfigurationRevisionOn(sqlcipher::Session& session, const std::string& insert,
                                           ConfigurationRevision& revision);
// The bindings that occur in only one of the two fences or map to different agents, sorted
// by account then chat.
std::vector<conversationBinding> changedConfigurationBindings(const configurationFences& before,
                                                              const configurationFences& after);
// Agent -> reason ("AgentLinks changed" or "Agent add-ons changed") for every agent whose
// outgoing links or add-ons differ.
std::map<std::string, std::string> changedConfigurationContexts(const configurationFences& before,
                                                                const configurationFences& after);
// Inside a write transaction: raises the generation of the conversation (creating its lane
// at generation 0 first), supersedes or marks for cancellation its unfinished operations and
// cancels or marks their unfinished jobs, recording `reason` where no error text is stored.
// The operation `preserve` (a lower-case UUID of an operation of this conversation, else
// `ErrData` before anything is written) is left as it is and moved, with its job's origin,
// to the new generation. Returns the new generation.
base::Result<uint64_t> advanceConversationGenerationOn(sqlcipher::Session& session,
                                                       std::string_view account,
                                                       std::string_view chat,
                                                       std::string_view reason,
                                                       const std::optional<std::string>& preserve,
                                                       std::string_view now);

// ---- protected configuration migration records ----

// What a caller supplies to record a migration.
struct ConfigurationMigrationMaterial {
  std::string MigrationID;  // lower-case UUID
  uint16_t FromConfigSchema = 0;
  uint16_t ToConfigSchema = 0;
  int64_t ActiveRevision = 0;
  std::string SourceBundleID;
  std::string SourceDigestBefore;
  std::string RollbackBundleDigest;
  std::string ForwardBundleDigest;
  std::string ProtectedRelativePath;
  bool ProtectionVerified = false;
  std::string CreatedAt;  // RFC 3339; recorded in the document form ("Z")
  bool operator==(const ConfigurationMigrationMaterial&) const = default;
};

// The stored record: the material and its digest.
struct ConfigurationMigrationRecord {
  std::string MigrationID;
  uint16_t FromConfigSchema = 0;
  uint16_t ToConfigSchema = 0;
  int64_t ActiveRevision = 0;
  std::string SourceBundleID;
  std::string SourceDigestBefore;
  std::string RollbackBundleDigest;
  std::string ForwardBundleDigest;
  std::string ProtectedRelativePath;
  bool ProtectionVerified = false;
  std::string MigrationDigest;
  std::string CreatedAt;
  ConfigurationMigrationMaterial Material() const;
  bool operator==(const ConfigurationMigrationRecord&) const = default;
};

// `ErrData` unless the material is well formed (canonical id, document-form time, schemas
// 8.. below 10..20, digests of 64 hexadecimal digits with distinct bundles, a safe relative
// path, the protection verified).
base::Status validateMigrationMaterial(const ConfigurationMigrationMaterial& material);
// 1 to 4,096 bytes, relative, no NUL or backslash, no empty, "." or ".." segment.
bool validRelativeMigrationPath(std::string_view path);
// The SHA-256 bound to a validated material (domain tag, length, JSON writing).
base::Result<std::string> migrationMaterialDigest(const ConfigurationMigrationMaterial& material);
// The record as `record_json` holds it.
std::string migrationRecordJSON(const ConfigurationMigrationRecord& record);
// Strict decoding of `record_json`: an object whose every member is one of the twelve, none
// repeated, nothing after it. `ErrData` otherwise.
base::Result<ConfigurationMigrationRecord> migrationStrictJSON(std::string_view text);
// The verified record `id`, or none.
base::Result<std::optional<ConfigurationMigrationRecord>> configurationMigrationOn(
    sqlcipher::Session& session, std::string_view id);

// ---- shared settings helpers ----

// Valid UTF-8, not blank after trimming, at most `maximum` characters.
bool settingsText(std::string_view text, size_t maximum);
// SHA-256 over the tag's bytes, the text's length (8 bytes, big-endian) and the text.
std::string settingsDigest(std::string_view tag, std::string_view text);

}  // namespace quorvel::corestore
