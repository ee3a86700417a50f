// The manifests of a release generation and of its components, and the strict typed field
// decoder they are all read with.
//
// A manifest must fit an exact shape before any value in it is trusted. The shapes are
// kept as data: layouts built once at start-up and never changed, each a tree of typed
// fields. `decode` refuses anything that does not fit with ErrGenerationManifest; the
// decoders below then check the values one by one. Everything here is pure and
// thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvel::runtimeownership {

// One node of a layout.
struct generationField {
  std::string kind;  // "object", "array", "string", "date", "bool", "uint16", "uint32", "uint64"
  std::map<std::string, generationField> object;
  std::shared_ptr<generationField> item;
  std::vector<std::string> enumeration;
  bool optional = false;

  // A decoded value: text, unsigned number, flag, list or map.
  struct Value;
  using Map = std::map<std::string, Value>;
  using List = std::vector<Value>;
  struct Value {
    std::variant<std::string, uint64_t, bool, List, Map> v;
    const std::string& text() const { return std::get<std::string>(v); }
    uint64_t number() const { return std::get<uint64_t>(v); }
    bool flag() const { return std::get<bool>(v); }
    const List& list() const { return std::get<List>(v); }
    const Map& map() const { return std::get<Map>(v); }
    const Value& at(const std::string& key) const { return map().at(key); }
  };

  // Decodes one raw JSON value with this layout; ErrGenerationManifest when it does not
  // fit, the context's error when the context has ended.
  base::Result<Value> decode(const base::Context& ctx, std::string_view raw) const;
};

// Layout constructors.
generationField generationString(bool optional = false);
generationField generationEnum(std::vector<std::string> values);
generationField generationArray(generationField item, bool optional = false);
generationField generationObject(std::map<std::string, generationField> members);
generationField generationKind(std::string kind);

// The layouts (built once, read-only).
const generationField& generationLayout();
const generationField& binaryManifestLayout();
const generationField& releaseRunnerLayout();
const generationField& releaseRunnerHostLayout();
const generationField& releaseControlLayout();
const generationField& releaseModelWorkerLayout();
const generationField& releaseWhatsAppLayout();
const generationField& workspaceRelayLayout();
const generationField& wasiManifestLayout();

// A relaxed RFC 3339 date-time with a required zone.
bool generationDate(std::string_view text);
// 64 hexadecimal digits in either letter case.
bool generationDigest(std::string_view text);
// A relative, non-blank path without "..", backslash or trailing "/".
bool generationPath(std::string_view text);
// Not empty, at most 4096 bytes, not absolute, not "." or "./...", no ".." segment.
bool workspaceRelative(std::string_view text);
// 64 lower-case hexadecimal digits.
bool workspaceDigest(std::string_view text);

struct generationMember {
  std::string relative;
  std::string role;
  std::string digest;
  uint64_t size = 0;
  uint64_t mode = 0;
};

// A decoded and checked generation manifest; a new record on every call.
struct generationManifest {
  std::string id;
  std::string version;
  std::string workspaceRoot;
  std::vector<generationMember> members;
  std::string sourceRevision;
  std::string sourceArtifact;
  std::string binaryManifestSHA;
  std::string operatingSystem;
  std::string architecture;
  std::string target;
  std::string buildProfile;
  bool requireCleanSource = false;
  std::vector<std::string> assetRoots;
};

// Decodes `manifest.json` of a generation; ErrGenerationManifest or the context's error.
base::Result<generationManifest> decodeGenerationManifest(const base::Context& ctx,
                                                          std::string_view bytes);

// `release-manifest.json`.
struct binaryReleaseManifest {
  std::string version;
  std::string sourceState;
  std::string binarySHA;
  std::string sourceCommit;
  std::string target;
  // Ok when `observed` is 64 hex digits equal to `binarySHA` ignoring letter case;
  // ErrBinaryManifest otherwise.
  base::Status verifyDigest(std::string_view observed) const;
};
base::Result<binaryReleaseManifest> decodeBinaryReleaseManifest(const base::Context& ctx,
                                                                std::string_view bytes,
                                                                bool allow_dirty);

// The key names of the build provenance, shared with the release build.
inline constexpr char kToolchainTag[] = "go";
inline constexpr char kBinaryLockDigestKey[] = "go_sum_sha256";
inline constexpr char kBinaryCompilerKey[] = "go_version";
inline constexpr char kBuildToolchainKey[] = "go_version";
inline constexpr char kBuildModuleKey[] = "go_mod_sha256";
inline constexpr char kBuildModuleSumKey[] = "go_sum_sha256";
inline constexpr char kBuildContractsModuleKey[] = "contracts_go_mod_sha256";
inline constexpr char kBuildContractsModuleSumKey[] = "contracts_go_sum_sha256";
inline constexpr char kBuildNativeKey[] = "cgo_enabled";

// The toolchain version form: the tag, then three dot-separated decimal parts, the first 1.
bool releaseGoVersion(std::string_view text);
// Reads a runner component descriptor (schema 1 or 2); ErrReleaseGeneration otherwise.
base::Result<generationField::Value> decodeReleaseRunner(const base::Context& ctx,
                                                         std::string_view bytes);

}  // namespace quorvel::runtimeownership
