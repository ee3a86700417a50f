#include "control/runtimeownership/generation_manifest.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/json_reader.h"
#include "base/time.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/records.h"

namespace quorvel::runtimeownership {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using Value = generationField::Value;

// ---- layouts ----

generationField generationKind(std::string kind) {
  generationField f;
  f.kind = std::move(kind);
  return f;
}

generationField generationString(bool optional) {
  generationField f = generationKind("string");
  f.optional = optional;
  return f;
}

generationField generationEnum(std::vector<std::string> values) {
  generationField f = generationKind("string");
  f.enumeration = std::move(values);
  return f;
}

generationField generationArray(generationField item, bool optional) {
  generationField f = generationKind("array");
  f.item = std::make_shared<generationField>(std::move(item));
  f.optional = optional;
  return f;
}

generationField generationObject(std::map<std::string, generationField> members) {
  generationField f = generationKind("object");
  f.object = std::move(members);
  return f;
}

namespace {

generationField Range() {
  return generationObject(
      {{"minimum", generationKind("uint32")}, {"maximum", generationKind("uint32")}});
}

generationField OptionalObjectArray(generationField item) {
  return generationArray(std::move(item), true);
}

// The build provenance of a component compiled by the release build: B2, and B1 with the
// protocol contracts' module digests.
std::map<std::string, generationField> BuildB2() {
  return {
      {kBuildNativeKey, generationKind("bool")},  {kBuildToolchainKey, generationString()},
      {"source_tree_sha256", generationString()}, {kBuildModuleKey, generationString()},
      {kBuildModuleSumKey, generationString()},   {"flags", generationArray(generationString())},
  };
}

std::map<std::string, generationField> BuildB1() {
  auto b = BuildB2();
  b.emplace(kBuildContractsModuleKey, generationString());
  b.emplace(kBuildContractsModuleSumKey, generationString());
  return b;
}

generationField NativeInputs() {
  return generationArray(
      generationObject({{"name", generationString()}, {"sha256", generationString()}}));
}

std::map<std::string, generationField> ComponentCommon(
    std::vector<std::string> states, std::map<std::string, generationField> build) {
  return {
      {"schema_version", generationKind("uint16")},
      {"implementation", generationString()},
      {"product_version", generationString()},
      {"source_revision", generationString()},
      {"target_triple", generationString()},
      {"source_state", generationEnum(std::move(states))},
      {"build", generationObject(std::move(build))},
  };
}

const std::vector<std::string> kAllStates = {"clean", "development_dirty", "unknown"};

struct Layouts {
  generationField generation;
  generationField binary;
  generationField runner;
  generationField runnerHost;
  generationField control;
  generationField modelWorker;
  generationField whatsapp;
  generationField relay;
  generationField wasi;

  Layouts() {
    generationField member = generationObject({
        {"byte_size", generationKind("uint64")},
        {"required_mode", generationKind("uint32")},
        {"relative_path", generationString()},
        {"role", generationEnum({"kelm_binary", "binary_release_manifest", "workspace_runtime",
                                 "release_asset", "metadata"})},
        {"sha256", generationString()},
    });
    generation = generationObject({
        {"manifest_version", generationKind("uint16")},
        {"created_at", generationKind("date")},
        {"binary_release_manifest_schema", generationKind("uint16")},
        {"generation_id", generationString()},
        {"kelm_version", generationString()},
        {"platform", generationObject({{"operating_system", generationString()},
                                       {"architecture", generationString()},
                                       {"target_triple", generationString()},
                                       {"build_profile", generationString()}})},
        {"source_revision", generationString()},
        {"source_artifact_sha256", generationString()},
        {"binary_release_manifest_sha256", generationString()},
        {"members", generationArray(member)},
        {"config_compatibility", Range()},
        {"database_compatibility", Range()},
        {"runner_compatibility", Range()},
        {"workspace_runtime_root", generationString()},
        {"release_owned_asset_roots", generationArray(generationString(), true)},
        {"verification",
         generationObject({{"require_member_digests", generationKind("bool")},
                           {"require_clean_source", generationKind("bool")},
                           {"binary_release_manifest_schema", generationKind("uint16")}})},
        {"readiness",
         generationObject(
             {{"timeout_ms", generationKind("uint64")},
              {"checks", generationArray(generationEnum(
                             {"manifest_identity", "database_compatibility", "runner_compatibility",
                              "workspace_runtime", "functional_status"}))}})},
        {"activation_profile", generationEnum({"service_managed", "restart_required"})},
    });

    std::map<std::string, generationField> b;
    b.emplace("schema_version", generationKind("uint16"));
    for (const char* name :
         {"release_id", "package_version", "source_commit", "source_tree_digest",
          "source_archive_sha256", kBinaryLockDigestKey, kBinaryCompilerKey, "target",
          "binary_sha256", "core_schema_version", "workspace_contract_version", "prompt_sha256",
          "tool_registry_sha256", "policy_manifest_sha256", "evaluation_suite_sha256",
          "build_epoch", "builder_identity"}) {
      b.emplace(name, generationString());
    }
    b.emplace("source_state", generationEnum(kAllStates));
    b.emplace("feature_flags", generationArray(generationString()));
    b.emplace("supported_evaluation_profiles",
              OptionalObjectArray(generationObject({{"id", generationString()},
                                                    {"model", generationString()},
                                                    {"reasoning_effort", generationString()},
                                                    {"runtime", generationString()}})));
    b.emplace("required_locales", generationArray(generationString(), true));
    binary = generationObject(std::move(b));

    auto runner_members = [&](std::map<std::string, generationField> build) {
      auto m = ComponentCommon(kAllStates, std::move(build));
      m.emplace("runner_byte_size", generationKind("uint64"));
      m.emplace("runner_sha256", generationString());
      m.emplace("descriptor_sha256", generationString());
      return m;
    };
    runner = generationObject(runner_members(BuildB1()));
    auto host_build = BuildB1();
    host_build.emplace("native_inputs", NativeInputs());
    runnerHost = generationObject(runner_members(host_build));

    auto control_members = ComponentCommon(kAllStates, host_build);
    control_members.emplace("control_byte_size", generationKind("uint64"));
    control_members.emplace("control_sha256", generationString());
    control_members.emplace("descriptor_sha256", generationString());
    control_members.emplace("owner_schema_version", generationKind("uint16"));
    control_members.emplace("registration_schema_version", generationKind("uint16"));
    control = generationObject(std::move(control_members));

    auto worker_members = ComponentCommon(kAllStates, BuildB2());
    worker_members.emplace("worker_byte_size", generationKind("uint64"));
    worker_members.emplace("worker_sha256", generationString());
    worker_members.emplace("whisper_image_digest", generationString(true));
    modelWorker = generationObject(std::move(worker_members));

    auto whatsapp_members = ComponentCommon(kAllStates, BuildB2());
    whatsapp_members.emplace("transport_byte_size", generationKind("uint64"));
    whatsapp_members.emplace("transport_sha256", generationString());
    whatsapp = generationObject(std::move(whatsapp_members));

    auto relay_members = ComponentCommon({"clean", "development_dirty"}, BuildB2());
    relay_members.emplace("relay_byte_size", generationKind("uint64"));
    relay_members.emplace("relay_sha256", generationString());
    relay = generationObject(std::move(relay_members));

    std::map<std::string, generationField> w;
    w.emplace("schema_version", generationKind("uint16"));
    w.emplace("archive_byte_size", generationKind("uint64"));
    w.emplace("engine_byte_size", generationKind("uint64"));
    for (const char* name : {"component", "engine", "version", "target_triple", "archive_url",
                             "archive_sha256", "engine_sha256", "license_sha256"}) {
      w.emplace(name, generationString());
    }
    wasi = generationObject(std::move(w));
  }
};

const Layouts& AllLayouts() {
  static const Layouts* layouts = new Layouts();
  return *layouts;
}

// Built before any other code of the package runs.
[[maybe_unused]] const Layouts& kLayoutsAtStart = AllLayouts();

Result<uint64_t> DecodeUnsigned(std::string_view raw, uint64_t max) {
  if (raw.empty() || raw.size() > 20) return Error(ErrGenerationManifest);
  unsigned __int128 v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return Error(ErrGenerationManifest);
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return Error(ErrGenerationManifest);
  return static_cast<uint64_t>(v);
}

}  // namespace

const generationField& generationLayout() { return AllLayouts().generation; }
const generationField& binaryManifestLayout() { return AllLayouts().binary; }
const generationField& releaseRunnerLayout() { return AllLayouts().runner; }
const generationField& releaseRunnerHostLayout() { return AllLayouts().runnerHost; }
const generationField& releaseControlLayout() { return AllLayouts().control; }
const generationField& releaseModelWorkerLayout() { return AllLayouts().modelWorker; }
const generationField& releaseWhatsAppLayout() { return AllLayouts().whatsapp; }
const generationField& workspaceRelayLayout() { return AllLayouts().relay; }
const generationField& wasiManifestLayout() { return AllLayouts().wasi; }

// ---- the field decoder ----

Result<Value> generationField::decode(const Context& ctx, std::string_view raw) const {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (kind == "string" || kind == "date") {
    if (raw.empty() || raw.front() != '"') return Error(ErrGenerationManifest);
    auto text = recordString(raw);
    if (!text.ok()) return Error(ErrGenerationManifest);
    if (kind == "date" && !generationDate(*text)) return Error(ErrGenerationManifest);
    if (!enumeration.empty()) {
      bool listed = false;
      for (const std::string& v : enumeration) listed = listed || v == *text;
      if (!listed) return Error(ErrGenerationManifest);
    }
    return Value{std::move(*text)};
  }
  if (kind == "uint16" || kind == "uint32" || kind == "uint64") {
    uint64_t max = kind == "uint16" ? UINT16_MAX : kind == "uint32" ? UINT32_MAX : UINT64_MAX;
    QUORVEL_ASSIGN_OR_RETURN(uint64_t v, DecodeUnsigned(raw, max));
    return Value{v};
  }
  if (kind == "bool") {
    if (raw == "true") return Value{true};
    if (raw == "false") return Value{false};
    return Error(ErrGenerationManifest);
  }
  if (kind == "array") {
    if (raw.empty() || raw.front() != '[' || !item) return Error(ErrGenerationManifest);
    base::json::Reader reader(raw);
    if (reader.Next() != base::json::Token::kBeginArray) return Error(ErrGenerationManifest);
    List out;
    for (;;) {
      base::json::Token t = reader.Next();
      if (t == base::json::Token::kEndArray) break;
      std::string_view element;
      if (t == base::json::Token::kError || !reader.SkipValue(t, &element)) {
        return Error(ErrGenerationManifest);
      }
      QUORVEL_ASSIGN_OR_RETURN(Value v, item->decode(ctx, element));
      out.push_back(std::move(v));
    }
    if (reader.Next() != base::json::Token::kEnd) return Error(ErrGenerationManifest);
    return Value{std::move(out)};
  }
  if (kind == "object") {
    std::vector<std::string> names;
    names.reserve(object.size());
    for (const auto& [name, field] : object) names.push_back(name);
    auto members = exactObject(raw, names);
    if (!members.ok()) return Error(ErrGenerationManifest);
    Map out;
    for (const auto& [name, field] : object) {
      auto found = members->find(name);
      if (found == members->end()) {
        if (!field.optional) return Error(ErrGenerationManifest);
        if (field.kind == "array") {
          out.emplace(name, Value{List{}});
        } else if (field.kind == "string") {
          out.emplace(name, Value{std::string()});
        } else {
          return Error(ErrGenerationManifest);
        }
        continue;
      }
      QUORVEL_ASSIGN_OR_RETURN(Value v, field.decode(ctx, found->second));
      out.emplace(name, std::move(v));
    }
    return Value{std::move(out)};
  }
  return Error(ErrGenerationManifest);
}

// ---- value rules ----

namespace {

// Unicode white space, read as one UTF-8 sequence at `s[i]`; its length or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xa0) return 2;
  }
  if (c == 0xe1 && i + 2 < s.size() && s.substr(i, 3) == "\xe1\x9a\x80") return 3;
  if (c == 0xe2 && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    unsigned char e = static_cast<unsigned char>(s[i + 2]);
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;
    if (d == 0x81 && e == 0x9f) return 3;
  }
  if (c == 0xe3 && i + 2 < s.size() && s.substr(i, 3) == "\xe3\x80\x80") return 3;
  return 0;
}

bool Blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}
  void SkipSpace() {
    while (pos_ < s_.size()) {
      size_t n = SpaceAt(s_, pos_);
      if (n == 0) return;
      pos_ += n;
    }
  }
  bool Eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool EatText(std::string_view t) {
    if (s_.substr(pos_, t.size()) == t) {
      pos_ += t.size();
      return true;
    }
    return false;
  }
  // Between `min` and `max` digits; -1 when there are fewer than `min`.
  int64_t Digits(size_t min, size_t max) {
    size_t start = pos_;
    int64_t v = 0;
    while (pos_ < s_.size() && pos_ - start < max && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    if (pos_ - start < min) return -1;
    return v;
  }
  bool AtDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  std::string_view Rest() const { return s_.substr(pos_); }
  void Skip(size_t n) { pos_ += n; }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

constexpr int64_t kMinYear = -262143;
constexpr int64_t kMaxYear = 262142;

}  // namespace

bool generationDate(std::string_view text) {
  DateScanner d(text);
  d.SkipSpace();
  int64_t year;
  if (d.Peek() == '+' || d.Peek() == '-') {
    bool negative = d.Peek() == '-';
    d.Skip(1);
    if (!d.AtDigit()) return false;
    int64_t v = 0;
    int digits = 0;
    while (d.AtDigit()) {
      if (++digits > 9) return false;  // far outside the range
      v = v * 10 + (d.Peek() - '0');
      d.Skip(1);
    }
    year = negative ? -v : v;
  } else {
    year = d.Digits(1, 4);
    if (year < 0) return false;
  }
  if (year < kMinYear || year > kMaxYear) return false;
  d.SkipSpace();
  if (!d.Eat('-')) return false;
  d.SkipSpace();
  int64_t month = d.Digits(1, 2);
  if (month < 1 || month > 12) return false;
  d.SkipSpace();
  if (!d.Eat('-')) return false;
  d.SkipSpace();
  int64_t day = d.Digits(1, 2);
  if (day < 1 || day > 31) return false;
  if (!(d.Eat('T') || d.Eat('t') || d.Eat(' '))) return false;
  d.SkipSpace();
  int64_t hour = d.Digits(1, 2);
  if (hour < 0 || hour > 23) return false;
  d.SkipSpace();
  if (!d.Eat(':')) return false;
  d.SkipSpace();
  int64_t minute = d.Digits(1, 2);
  if (minute < 0 || minute > 59) return false;
  d.SkipSpace();
  if (!d.Eat(':')) return false;
  d.SkipSpace();
  int64_t second = d.Digits(1, 2);
  if (second < 0 || second > 60) return false;
  if (d.Eat('.')) {
    if (!d.AtDigit()) return false;
    while (d.AtDigit()) d.Skip(1);
  }
  d.SkipSpace();
  int64_t offset = 0;
  std::string_view rest = d.Rest();
  if (rest.size() >= 3 && (rest[0] == 'U' || rest[0] == 'u') &&
      (rest[1] == 'T' || rest[1] == 't') && (rest[2] == 'C' || rest[2] == 'c')) {
    d.Skip(3);
  } else if (d.Eat('Z') || d.Eat('z')) {
  } else {
    int sign;
    if (d.Eat('+')) {
      sign = 1;
    } else if (d.Eat('-') || d.EatText("\xe2\x88\x92")) {
      sign = -1;
    } else {
      return false;
    }
    int64_t oh = d.Digits(2, 2);
    if (oh < 0) return false;
    for (;;) {
      if (d.Eat(':')) continue;
      size_t n = d.AtEnd() ? 0 : SpaceAt(d.Rest(), 0);
      if (n == 0) break;
      d.Skip(n);
    }
    int64_t om = d.Digits(2, 2);
    if (om < 0 || om > 59) return false;
    offset = sign * (oh * 3600 + om * 60);
    if (oh * 3600 + om * 60 >= 86400) return false;
  }
  d.SkipSpace();
  if (!d.AtEnd()) return false;
  if (second == 60) second = 59;
  if (day > base::DaysInMonth(year, static_cast<int>(month))) return false;
  int64_t local = base::SecondsFromCivil(year, static_cast<int>(month), static_cast<int>(day),
                                         static_cast<int>(hour), static_cast<int>(minute),
                                         static_cast<int>(second));
  int64_t utc = local - offset;
  int64_t days = utc >= 0 ? utc / 86400 : -((-utc + 86399) / 86400);
  base::CivilTime civil = base::ToCivil(base::Time::FromUnix(days * 86400));
  return civil.year >= kMinYear && civil.year <= kMaxYear;
}

bool generationDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool workspaceRelative(std::string_view text) {
  if (text.empty() || text.size() > 4096 || text.front() == '/') return false;
  if (text == "." || text.substr(0, 2) == "./") return false;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (text.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

bool workspaceDigest(std::string_view text) { return lowerHexDigest(text); }

bool generationPath(std::string_view text) {
  if (Blank(text) || !workspaceRelative(text)) return false;
  if (text.find('\\') != std::string_view::npos) return false;
  return text.back() != '/';
}

// ---- the generation manifest ----

Result<generationManifest> decodeGenerationManifest(const Context& ctx, std::string_view bytes) {
  QUORVEL_ASSIGN_OR_RETURN(Value doc, generationLayout().decode(ctx, bytes));
  const generationField::Map& m = doc.map();
  auto text = [&](const std::string& key) -> const std::string& { return m.at(key).text(); };
  generationManifest out;
  out.id = text("generation_id");
  out.version = text("kelm_version");
  out.sourceRevision = text("source_revision");
  out.sourceArtifact = text("source_artifact_sha256");
  out.binaryManifestSHA = text("binary_release_manifest_sha256");
  out.workspaceRoot = text("workspace_runtime_root");
  if (m.at("manifest_version").number() != 1 || Blank(out.id) ||
      out.id.find_first_of("/\\") != std::string::npos || Blank(out.version) ||
      Blank(out.sourceRevision) || !generationDigest(out.sourceArtifact) ||
      !generationDigest(out.binaryManifestSHA) ||
      m.at("binary_release_manifest_schema").number() != 2 || !generationPath(out.workspaceRoot)) {
    return Error(ErrGenerationManifest);
  }
  const generationField::Map& platform = m.at("platform").map();
  out.operatingSystem = platform.at("operating_system").text();
  out.architecture = platform.at("architecture").text();
  out.target = platform.at("target_triple").text();
  out.buildProfile = platform.at("build_profile").text();
  if (Blank(out.operatingSystem) || Blank(out.architecture) || Blank(out.target) ||
      Blank(out.buildProfile) ||
      (out.operatingSystem != "linux" && out.operatingSystem != "macos") ||
      (out.architecture != "x86_64" && out.architecture != "aarch64") ||
      (text("activation_profile") == "service_managed" && out.operatingSystem != "linux")) {
    return Error(ErrGenerationManifest);
  }
  for (const char* range :
       {"config_compatibility", "database_compatibility", "runner_compatibility"}) {
    uint64_t lo = m.at(range).at("minimum").number();
    uint64_t hi = m.at(range).at("maximum").number();
    if (lo > hi) return Error(ErrGenerationManifest);
    if (std::string_view(range) == "runner_compatibility" && (lo != 6 || hi != 6)) {
      return Error(ErrGenerationManifest);
    }
  }
  std::set<std::string> roots;
  bool covered = false;
  for (const Value& root : m.at("release_owned_asset_roots").list()) {
    const std::string& r = root.text();
    if (!generationPath(r) || !roots.insert(r).second) return Error(ErrGenerationManifest);
    if (r == out.workspaceRoot || out.workspaceRoot.rfind(r + "/", 0) == 0) covered = true;
    out.assetRoots.push_back(r);
  }
  if (!covered) return Error(ErrGenerationManifest);
  const generationField::Map& verification = m.at("verification").map();
  if (!verification.at("require_member_digests").flag() ||
      verification.at("binary_release_manifest_schema").number() != 2) {
    return Error(ErrGenerationManifest);
  }
  out.requireCleanSource = verification.at("require_clean_source").flag();
  const generationField::Map& readiness = m.at("readiness").map();
  bool identity = false, functional = false;
  for (const Value& check : readiness.at("checks").list()) {
    identity = identity || check.text() == "manifest_identity";
    functional = functional || check.text() == "functional_status";
  }
  if (readiness.at("timeout_ms").number() == 0 || !identity || !functional) {
    return Error(ErrGenerationManifest);
  }
  std::set<std::string> paths;
  bool binary = false, release_manifest = false, runtime = false;
  for (const Value& raw : m.at("members").list()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    generationMember member;
    member.relative = raw.at("relative_path").text();
    member.role = raw.at("role").text();
    member.digest = raw.at("sha256").text();
    member.size = raw.at("byte_size").number();
    member.mode = raw.at("required_mode").number();
    if (!generationPath(member.relative) || !paths.insert(member.relative).second ||
        !generationDigest(member.digest) || member.mode < 1 || member.mode > 0777) {
      return Error(ErrGenerationManifest);
    }
    if (member.role == "kelm_binary") {
      if (member.relative != "bin/quorvel") return Error(ErrGenerationManifest);
      binary = true;
    } else if (member.role == "binary_release_manifest") {
      if (member.relative != "release-manifest.json" || member.digest != out.binaryManifestSHA) {
        return Error(ErrGenerationManifest);
      }
      release_manifest = true;
    } else if (member.role == "workspace_runtime") {
      if (member.relative.rfind(out.workspaceRoot + "/", 0) != 0) {
        return Error(ErrGenerationManifest);
      }
      runtime = true;
    }
    out.members.push_back(std::move(member));
  }
  if (!binary || !release_manifest || !runtime) return Error(ErrGenerationManifest);
  return out;
}

// ---- the binary release manifest ----

namespace {

bool HexOfLength(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool EqualFoldHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'F') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'F') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Status binaryReleaseManifest::verifyDigest(std::string_view observed) const {
  if (binarySHA.empty() || !HexOfLength(observed, 64) || !EqualFoldHex(observed, binarySHA)) {
    return Error(ErrBinaryManifest);
  }
  return Status();
}

Result<binaryReleaseManifest> decodeBinaryReleaseManifest(const Context& ctx,
                                                          std::string_view bytes,
                                                          bool allow_dirty) {
  auto doc = binaryManifestLayout().decode(ctx, bytes);
  if (!doc.ok()) {
    if (!ctx.Err().ok()) return ctx.Err().error();
    return Error(ErrBinaryManifest);
  }
  const generationField::Map& m = doc->map();
  auto text = [&](const std::string& key) -> const std::string& { return m.at(key).text(); };
  binaryReleaseManifest out;
  out.version = text("package_version");
  out.sourceState = text("source_state");
  out.binarySHA = text("binary_sha256");
  out.sourceCommit = text("source_commit");
  out.target = text("target");
  if (m.at("schema_version").number() != 2 || (out.sourceState != "clean" && !allow_dirty) ||
      !HexOfLength(out.sourceCommit, 40)) {
    return Error(ErrBinaryManifest);
  }
  for (const char* key :
       {"binary_sha256", "source_archive_sha256", kBinaryLockDigestKey, "prompt_sha256",
        "tool_registry_sha256", "policy_manifest_sha256", "evaluation_suite_sha256"}) {
    if (!HexOfLength(text(key), 64)) return Error(ErrBinaryManifest);
  }
  const generationField::List& profiles = m.at("supported_evaluation_profiles").list();
  const generationField::List& locales = m.at("required_locales").list();
  if (profiles.empty() || locales.empty()) return Error(ErrBinaryManifest);
  std::set<std::string> ids;
  for (const Value& p : profiles) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    for (const char* key : {"id", "model", "reasoning_effort", "runtime"}) {
      if (Blank(p.at(key).text())) return Error(ErrBinaryManifest);
    }
    if (!ids.insert(p.at("id").text()).second) return Error(ErrBinaryManifest);
  }
  std::set<std::string> seen;
  for (const Value& l : locales) {
    const std::string& locale = l.text();
    if ((locale != "en" && locale != "he") || !seen.insert(locale).second) {
      return Error(ErrBinaryManifest);
    }
  }
  return out;
}

// ---- component descriptors ----

bool releaseGoVersion(std::string_view text) {
  std::string_view tag = kToolchainTag;
  if (text.substr(0, tag.size()) != tag) return false;
  text.remove_prefix(tag.size());
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('.', i);
    if (j == std::string_view::npos) j = text.size();
    parts.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (parts.size() != 3 || parts[0] != "1") return false;
  for (std::string_view p : parts) {
    if (p.empty() || (p.size() > 1 && p[0] == '0')) return false;
    if (!DecodeUnsigned(p, UINT64_MAX).ok()) return false;
  }
  return true;
}

Result<Value> decodeReleaseRunner(const Context& ctx, std::string_view bytes) {
  nlohmann::json pre = nlohmann::json::parse(bytes, nullptr, false);
  if (pre.is_discarded() || !pre.is_object()) return Error(ErrReleaseGeneration);
  uint64_t schema = 0;
  auto found = pre.find("schema_version");
  if (found != pre.end()) {
    if (!found->is_number_unsigned() || found->get<uint64_t>() > UINT16_MAX) {
      return Error(ErrReleaseGeneration);
    }
    schema = found->get<uint64_t>();
  }
  if (schema != 1 && schema != 2) return Error(ErrReleaseGeneration);
  auto doc = (schema == 2 ? releaseRunnerHostLayout() : releaseRunnerLayout()).decode(ctx, bytes);
  if (!doc.ok()) return Error(ErrReleaseGeneration);
  const generationField::Map& build = doc->at("build").map();
  if (!releaseGoVersion(build.at(kBuildToolchainKey).text())) return Error(ErrReleaseGeneration);
  if (build.at(kBuildNativeKey).flag() != (schema == 2)) return Error(ErrReleaseGeneration);
  std::vector<std::string> want = {"-trimpath", "-buildvcs=false", "-mod=readonly"};
  if (schema == 2) want.push_back("-tags=sqlcipher");
  const generationField::List& flags = build.at("flags").list();
  if (flags.size() != want.size()) return Error(ErrReleaseGeneration);
  for (size_t i = 0; i < want.size(); ++i) {
    if (flags[i].text() != want[i]) return Error(ErrReleaseGeneration);
  }
  if (schema == 2) {
    const generationField::List& inputs = build.at("native_inputs").list();
    if (inputs.size() != 4) return Error(ErrReleaseGeneration);
    std::set<std::string> names;
    for (const Value& input : inputs) {
      const std::string& name = input.at("name").text();
      if ((name != "sqlcipher" && name != "sqlite_vec" && name != "crypto" &&
           name != "sqlite_header") ||
          !names.insert(name).second || !lowerHexDigest(input.at("sha256").text())) {
        return Error(ErrReleaseGeneration);
      }
    }
  }
  return std::move(*doc);
}

}  // namespace quorvel::runtimeownership
