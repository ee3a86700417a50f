// The component inspections of a release generation: the runner and the control image,
// the members the release build compiles (model worker, WhatsApp transport, workspace
// relay) and the WASI engine checked against the pins built into the program.
#include <nlohmann/json.hpp>

#include "control/runtimeownership/release_generation.h"

namespace quorvel::runtimeownership {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using Value = generationField::Value;

namespace {

constexpr uint64_t kComponentManifestLimit = 65536;
constexpr uint64_t kDescriptorLimit = 4194304;
constexpr uint64_t kProgramLimit = 268435456;
constexpr uint64_t kRelayLimit = 33554432;
// The import path of the container worker package, bound into the worker's build when it
// pins a transcription image.
constexpr char kWhisperImportPath[] = "quorvel/internal/containerworker";

std::string Hex(const base::Digest256& d) { return base::HexLower(d); }

std::map<std::string, generationMember> MembersUnder(const generationManifest& manifest,
                                                     const std::string& root) {
  std::map<std::string, generationMember> out;
  for (const generationMember& m : manifest.members) {
    if (m.relative == root || m.relative.rfind(root + "/", 0) == 0) out[m.relative] = m;
  }
  return out;
}

bool SnapshotHolds(const releaseSnapshot& s, const std::string& path, bool directories_only) {
  if (s.directories.count(path) != 0) return true;
  if (directories_only) return false;
  return s.files.count(path) != 0 || s.links.count(path) != 0;
}

// The exact member set of a component: each path with role "release_asset" and its mode.
bool ExactMembers(const std::map<std::string, generationMember>& members,
                  const std::map<std::string, uint64_t>& want) {
  if (members.size() != want.size()) return false;
  for (const auto& [path, mode] : want) {
    auto it = members.find(path);
    if (it == members.end() || it->second.role != "release_asset" || it->second.mode != mode) {
      return false;
    }
  }
  return true;
}

bool FlagsAre(const Value& flags, const std::vector<std::string>& want) {
  const generationField::List& list = flags.list();
  if (list.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    if (list[i].text() != want[i]) return false;
  }
  return true;
}

const std::vector<std::string> kFixedFlags = {"-trimpath", "-buildvcs=false", "-mod=readonly"};

// The program file as the inventory found it: size, permission bits with the set-id and
// sticky bits, and digest.
bool ProgramMatches(const releaseSnapshot& s, const std::string& path, uint64_t size,
                    const std::string& digest, bool sealed) {
  auto it = s.files.find(path);
  if (it == s.files.end()) return false;
  const struct stat& st = it->second.metadata;
  return st.st_size >= 0 && static_cast<uint64_t>(st.st_size) == size &&
         (st.st_mode & 07777) == (sealed ? 0555u : 0755u) && Hex(it->second.digest) == digest;
}

}  // namespace

// ---- runner and control image ----

namespace {

struct NativeComponentSpec {
  const char* root;
  const char* program;
  const char* digest_key;
  const char* size_key;
  bool control;
};

}  // namespace

static Result<std::optional<releaseRunnerManifest>> InspectNativeComponent(
    InspectedReleaseGeneration* g, const Context& ctx, const releaseSnapshot& s,
    const NativeComponentSpec& spec) {
  const std::string root = spec.root;
  auto members = MembersUnder(g->manifest(), root);
  if (members.empty()) {
    if (SnapshotHolds(s, root, false)) return Error(ErrReleaseGeneration);
    return std::optional<releaseRunnerManifest>();
  }
  const std::string program = root + "/" + spec.program;
  const std::string descriptor = root + "/descriptor.pb";
  const std::string manifest = root + "/manifest.json";
  if (!ExactMembers(members, {{program, 0755}, {descriptor, 0644}, {manifest, 0644}})) {
    return Error(ErrReleaseGeneration);
  }
  QUORVEL_ASSIGN_OR_RETURN(auto read,
                           g->readRelative(ctx, manifest, kComponentManifestLimit, true, false));
  const generationMember& manifest_member = members[manifest];
  if (read.bytes.size() != manifest_member.size ||
      Hex(read.entry.digest) != manifest_member.digest) {
    return Error(ErrReleaseGeneration);
  }
  Result<Value> decoded = spec.control ? releaseControlLayout().decode(ctx, read.bytes)
                                       : decodeReleaseRunner(ctx, read.bytes);
  if (!decoded.ok()) return Error(ErrReleaseGeneration);
  const generationField::Map& m = decoded->map();
  if (spec.control &&
      (m.at("schema_version").number() != 1 || m.at("owner_schema_version").number() != 4 ||
       m.at("registration_schema_version").number() != 1)) {
    return Error(ErrReleaseGeneration);
  }
  const generationManifest& gm = g->manifest();
  if (m.at("implementation").text() != kToolchainTag ||
      m.at("product_version").text() != gm.version ||
      m.at("source_revision").text() != gm.sourceRevision ||
      m.at("target_triple").text() != gm.target) {
    return Error(ErrReleaseGeneration);
  }
  const std::string& state = m.at("source_state").text();
  if (state == "unknown" || (gm.requireCleanSource && state != "clean")) {
    return Error(ErrReleaseGeneration);
  }
  const generationField::Map& build = m.at("build").map();
  const std::string& descriptor_sha = m.at("descriptor_sha256").text();
  const std::string& program_sha = m.at(spec.digest_key).text();
  if (!lowerHexDigest(descriptor_sha) || !lowerHexDigest(program_sha)) {
    return Error(ErrReleaseGeneration);
  }
  for (const char* key : {"source_tree_sha256", kBuildModuleKey, kBuildModuleSumKey,
                          kBuildContractsModuleKey, kBuildContractsModuleSumKey}) {
    if (!lowerHexDigest(build.at(key).text())) return Error(ErrReleaseGeneration);
  }
  if (spec.control) {
    const generationField::List& inputs = build.at("native_inputs").list();
    static const char* kInputs[] = {"sqlcipher", "sqlite_vec", "crypto"};
    if (!releaseGoVersion(build.at(kBuildToolchainKey).text()) ||
        !build.at(kBuildNativeKey).flag() || inputs.size() != 3 ||
        !FlagsAre(build.at("flags"), kFixedFlags)) {
      return Error(ErrReleaseGeneration);
    }
    for (size_t i = 0; i < 3; ++i) {
      if (inputs[i].at("name").text() != kInputs[i] ||
          !lowerHexDigest(inputs[i].at("sha256").text())) {
        return Error(ErrReleaseGeneration);
      }
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(auto desc,
                           g->readRelative(ctx, descriptor, kDescriptorLimit, true, false));
  uint64_t size = m.at(spec.size_key).number();
  const generationMember& descriptor_member = members[descriptor];
  const generationMember& program_member = members[program];
  if (desc.bytes.empty() || Hex(desc.entry.digest) != descriptor_sha ||
      descriptor_member.digest != descriptor_sha || descriptor_member.size != desc.bytes.size() ||
      program_member.digest != program_sha || program_member.size != size || size < 1 ||
      size > kProgramLimit) {
    return Error(ErrReleaseGeneration);
  }
  if (!ProgramMatches(s, program, size, program_sha, g->sealed())) {
    return Error(ErrReleaseGeneration);
  }
  return std::optional<releaseRunnerManifest>(
      releaseRunnerManifest{descriptor_sha, program_sha, size});
}

Result<std::optional<releaseRunnerManifest>> InspectedReleaseGeneration::inspectRunner(
    const Context& ctx, const releaseSnapshot& s) {
  return InspectNativeComponent(
      this, ctx, s,
      {"assets/codex-runner-v1", "runner", "runner_sha256", "runner_byte_size", false});
}

Result<std::optional<releaseControlManifest>> InspectedReleaseGeneration::inspectControl(
    const Context& ctx, const releaseSnapshot& s) {
  return InspectNativeComponent(
      this, ctx, s, {"assets/control-v1", "control", "control_sha256", "control_byte_size", true});
}

// ---- members the release build compiles ----

namespace {

enum class Built { kModelWorker, kWhatsApp, kRelay };

struct BuiltResult {
  std::string digest;
  uint64_t size = 0;
  std::string whisper;
};

}  // namespace

static Result<std::optional<BuiltResult>> InspectBuilt(InspectedReleaseGeneration* g,
                                                       const Context& ctx, const releaseSnapshot& s,
                                                       Built kind) {
  const char* root_c = kind == Built::kModelWorker ? "assets/model-worker-v1"
                       : kind == Built::kWhatsApp  ? "assets/whatsapp-transport-v1"
                                                   : "assets/workspace-relay-v1";
  const char* program_name = kind == Built::kModelWorker ? "worker"
                             : kind == Built::kWhatsApp  ? "transport"
                                                         : "relay";
  const char* prefix = kind == Built::kModelWorker ? "worker"
                       : kind == Built::kWhatsApp  ? "transport"
                                                   : "relay";
  const generationField& layout = kind == Built::kModelWorker ? releaseModelWorkerLayout()
                                  : kind == Built::kWhatsApp  ? releaseWhatsAppLayout()
                                                              : workspaceRelayLayout();
  const std::string root = root_c;
  auto members = MembersUnder(g->manifest(), root);
  if (members.empty()) {
    if (SnapshotHolds(s, root, kind == Built::kRelay)) return Error(ErrReleaseGeneration);
    return std::optional<BuiltResult>();
  }
  const std::string program = root + "/" + program_name;
  const std::string manifest = root + "/manifest.json";
  if (!ExactMembers(members, {{program, 0755}, {manifest, 0644}})) {
    return Error(ErrReleaseGeneration);
  }
  auto read = g->readRelative(ctx, manifest, kComponentManifestLimit, true, false);
  if (!read.ok()) {
    if (kind == Built::kRelay) return Error(ErrReleaseGeneration);
    return read.error();
  }
  const generationMember& manifest_member = members[manifest];
  if (read->bytes.size() != manifest_member.size ||
      Hex(read->entry.digest) != manifest_member.digest) {
    return Error(ErrReleaseGeneration);
  }
  auto decoded = layout.decode(ctx, read->bytes);
  if (!decoded.ok()) return Error(ErrReleaseGeneration);
  const generationField::Map& m = decoded->map();
  const generationManifest& gm = g->manifest();
  if (m.at("schema_version").number() != 1 || m.at("implementation").text() != kToolchainTag ||
      m.at("product_version").text() != gm.version ||
      m.at("source_revision").text() != gm.sourceRevision ||
      m.at("target_triple").text() != gm.target) {
    return Error(ErrReleaseGeneration);
  }
  const std::string& state = m.at("source_state").text();
  if ((kind != Built::kRelay && state == "unknown") ||
      (gm.requireCleanSource && state != "clean")) {
    return Error(ErrReleaseGeneration);
  }
  const generationField::Map& build = m.at("build").map();
  for (const char* key : {"source_tree_sha256", kBuildModuleKey, kBuildModuleSumKey}) {
    if (!lowerHexDigest(build.at(key).text())) return Error(ErrReleaseGeneration);
  }
  if (!releaseGoVersion(build.at(kBuildToolchainKey).text()) ||
      build.at(kBuildNativeKey).flag() != (kind != Built::kRelay)) {
    return Error(ErrReleaseGeneration);
  }
  std::vector<std::string> flags = kFixedFlags;
  std::string whisper;
  if (kind == Built::kModelWorker) {
    whisper = m.at("whisper_image_digest").text();
    if (!whisper.empty()) {
      if (whisper.rfind("sha256:", 0) != 0 || !lowerHexDigest(whisper.substr(7))) {
        return Error(ErrReleaseGeneration);
      }
      flags.push_back(std::string("-ldflags=-X=") + kWhisperImportPath +
                      ".releaseWhisperImageDigest=" + whisper);
    }
  }
  if (!FlagsAre(build.at("flags"), flags)) return Error(ErrReleaseGeneration);
  const std::string& digest = m.at(std::string(prefix) + "_sha256").text();
  uint64_t size = m.at(std::string(prefix) + "_byte_size").number();
  const generationMember& program_member = members[program];
  if (kind == Built::kRelay) {
    if (program_member.digest != digest || program_member.size != size || size < 1 ||
        size > kRelayLimit) {
      return Error(ErrReleaseGeneration);
    }
  } else {
    if (!lowerHexDigest(digest) || size < 1 || size > kProgramLimit ||
        program_member.digest != digest || program_member.size != size ||
        !ProgramMatches(s, program, size, digest, g->sealed())) {
      return Error(ErrReleaseGeneration);
    }
  }
  return std::optional<BuiltResult>(BuiltResult{digest, size, whisper});
}

Result<std::optional<releaseWhatsAppManifest>> InspectedReleaseGeneration::inspectWhatsApp(
    const Context& ctx, const releaseSnapshot& s) {
  QUORVEL_ASSIGN_OR_RETURN(auto r, InspectBuilt(this, ctx, s, Built::kWhatsApp));
  if (!r) return std::optional<releaseWhatsAppManifest>();
  return std::optional<releaseWhatsAppManifest>(releaseWhatsAppManifest{r->digest, r->size});
}

Result<std::optional<releaseModelWorkerManifest>> InspectedReleaseGeneration::inspectModelWorker(
    const Context& ctx, const releaseSnapshot& s) {
  QUORVEL_ASSIGN_OR_RETURN(auto r, InspectBuilt(this, ctx, s, Built::kModelWorker));
  if (!r) return std::optional<releaseModelWorkerManifest>();
  return std::optional<releaseModelWorkerManifest>(
      releaseModelWorkerManifest{r->digest, r->size, r->whisper});
}

Status InspectedReleaseGeneration::inspectWorkspaceRelay(const Context& ctx,
                                                         const releaseSnapshot& s) {
  QUORVEL_ASSIGN_OR_RETURN(auto r, InspectBuilt(this, ctx, s, Built::kRelay));
  (void)r;
  return Status();
}

// ---- the WASI engine ----

namespace {

// The engine pins: wasmtime 50.0.0 of its publisher. The archive and engine digests and
// sizes are the publisher's values for each target; until they are filled in from the
// publisher's release, every pin is all zeros, so no WASI member can match and a
// generation that carries one is refused.
constexpr char kWasiPinsSource[] = R"({
  "schema_version": 1,
  "component": "wasi-runtime-v1",
  "engine": "wasmtime",
  "version": "50.0.0",
  "upstream": "https://github.com/bytecodealliance/wasmtime",
  "release": "https://github.com/bytecodealliance/wasmtime/releases/tag/v50.0.0",
  "license": "Apache-2.0 WITH LLVM-exception",
  "license_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
  "targets": {
    "x86_64-unknown-linux-gnu": {
      "archive": "wasmtime-v50.0.0-x86_64-linux.tar.xz",
      "url": "https://github.com/bytecodealliance/wasmtime/releases/download/v50.0.0/wasmtime-v50.0.0-x86_64-linux.tar.xz",
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "byte_size": 0,
      "prefix": "wasmtime-v50.0.0-x86_64-linux",
      "engine_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "engine_byte_size": 0
    },
    "aarch64-unknown-linux-gnu": {
      "archive": "wasmtime-v50.0.0-aarch64-linux.tar.xz",
      "url": "https://github.com/bytecodealliance/wasmtime/releases/download/v50.0.0/wasmtime-v50.0.0-aarch64-linux.tar.xz",
      "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "byte_size": 0,
      "prefix": "wasmtime-v50.0.0-aarch64-linux",
      "engine_sha256": "0000000000000000000000000000000000000000000000000000000000000000",
      "engine_byte_size": 0
    }
  }
})";

}  // namespace

Result<wasiPinSet> wasiPins() {
  nlohmann::json doc = nlohmann::json::parse(kWasiPinsSource, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(ErrReleaseGeneration);
  wasiPinSet pins;
  try {
    pins.version = doc.at("version").get<std::string>();
    pins.license_sha256 = doc.at("license_sha256").get<std::string>();
    for (const auto& [target, pin] : doc.at("targets").items()) {
      wasiTargetPin p;
      p.url = pin.at("url").get<std::string>();
      p.sha256 = pin.at("sha256").get<std::string>();
      p.byte_size = pin.at("byte_size").get<uint64_t>();
      p.engine_sha256 = pin.at("engine_sha256").get<std::string>();
      p.engine_byte_size = pin.at("engine_byte_size").get<uint64_t>();
      pins.targets.emplace(target, std::move(p));
    }
  } catch (const nlohmann::json::exception&) {
    return Error(ErrReleaseGeneration);
  }
  if (pins.version.empty() || pins.targets.size() != 2) return Error(ErrReleaseGeneration);
  return pins;
}

Result<wasiManifestCheck> decodeWASIManifest(const Context& ctx, std::string_view bytes,
                                             const std::string& target) {
  auto decoded = wasiManifestLayout().decode(ctx, bytes);
  if (!decoded.ok()) return Error(ErrReleaseGeneration);
  QUORVEL_ASSIGN_OR_RETURN(wasiPinSet pins, wasiPins());
  auto pin = pins.targets.find(target);
  if (pin == pins.targets.end()) return Error(ErrReleaseGeneration);
  const generationField::Map& m = decoded->map();
  const wasiTargetPin& p = pin->second;
  if (m.at("schema_version").number() != 1 || m.at("component").text() != "wasi-runtime-v1" ||
      m.at("engine").text() != "wasmtime" || m.at("version").text() != pins.version ||
      m.at("target_triple").text() != target || m.at("archive_url").text() != p.url ||
      m.at("archive_sha256").text() != p.sha256 ||
      m.at("archive_byte_size").number() != p.byte_size ||
      m.at("engine_sha256").text() != p.engine_sha256 ||
      m.at("engine_byte_size").number() != p.engine_byte_size ||
      m.at("license_sha256").text() != pins.license_sha256) {
    return Error(ErrReleaseGeneration);
  }
  return wasiManifestCheck{p, pins.license_sha256};
}

Status InspectedReleaseGeneration::inspectWASI(const Context& ctx, const releaseSnapshot& s) {
  const std::string root = "assets/wasi-runtime-v1";
  auto members = MembersUnder(manifest_, root);
  if (members.empty()) {
    if (SnapshotHolds(s, root, true)) return Error(ErrReleaseGeneration);
    return Status();
  }
  const std::string engine = root + "/wasmtime";
  const std::string manifest = root + "/manifest.json";
  const std::string license = root + "/LICENSE";
  if (!ExactMembers(members, {{engine, 0755}, {manifest, 0644}, {license, 0644}})) {
    return Error(ErrReleaseGeneration);
  }
  QUORVEL_ASSIGN_OR_RETURN(auto read,
                           readRelative(ctx, manifest, kComponentManifestLimit, true, false));
  if (read.bytes.size() != members[manifest].size ||
      Hex(read.entry.digest) != members[manifest].digest) {
    return Error(ErrReleaseGeneration);
  }
  QUORVEL_ASSIGN_OR_RETURN(wasiManifestCheck check,
                           decodeWASIManifest(ctx, read.bytes, manifest_.target));
  if (members[engine].digest != check.pin.engine_sha256 ||
      members[engine].size != check.pin.engine_byte_size ||
      members[license].digest != check.license_sha256) {
    return Error(ErrReleaseGeneration);
  }
  return Status();
}

}  // namespace quorvel::runtimeownership
