#include "control/runtimeownership/generation_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "control/runtimeownership/errors.h"
#include "releasebuild/generation_writer.h"

namespace quorvel::runtimeownership {
namespace {

using nlohmann::json;

base::Context Background() { return base::Context::Background(); }

// A valid generation manifest as the release build writes it.
json ValidManifest() {
  releasebuild::GenerationSpec spec;
  spec.id = "gen-1";
  spec.source_revision = std::string(40, 'a');
  std::map<std::string, releasebuild::MemberInfo> members = {
      {"bin/quorvel", {3, std::string(64, '1'), 0755, "kelm_binary"}},
      {"release-manifest.json", {10, std::string(64, 'b'), 0644, "binary_release_manifest"}},
      {"assets/agent-workspace-v1/manifest.json",
       {5, std::string(64, '2'), 0644, "workspace_runtime"}},
  };
  return json::parse(releasebuild::GenerationManifestJSON(spec, members, std::string(64, 'b')));
}

bool Accepts(const json& doc) { return decodeGenerationManifest(Background(), doc.dump()).ok(); }

TEST(GenerationDate, RelaxedDateTimes) {
  const struct {
    const char* text;
    bool ok;
  } kCases[] = {
      {"2024-02-29T12:00:00Z", true},
      {"2023-02-29T12:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-01-01", false},
      {"2024-01-01T00:00:00", false},
      {"2024-01-01 00:00:60 utc", true},
      {"2024-01-01t10:00:00.5+05 : 30", true},
      {"+12024-01-01T00:00:00Z", true},
      {"1-01-01T00:00:00Z", true},
      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01T00:00:00+05", false},
      {"-262143-01-01T00:00:00Z", true},
      {"-262143-01-01T00:00:00+01:00", false},
      {"+262142-12-31T23:00:00-00:59", true},
      {"+262142-12-31T23:30:00-00:59", false},
      {"262142-12-31T23:00:00Z", false},
      {"2024-01-01T00:00:00\xe2\x88\x92"
       "05:00",
       true},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:00:00.Z", false},
      {" 2024-01-01T00:00:00Z ", true},
      {"2024-01-01T00:00:00Zx", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(generationDate(c.text), c.ok);
  }
}

TEST(GenerationRules, DigestsAndPaths) {
  EXPECT_TRUE(generationDigest(std::string(64, 'A')));
  EXPECT_FALSE(generationDigest(std::string(63, 'a')));
  EXPECT_FALSE(generationDigest(std::string(65, 'a')));
  const struct {
    const char* path;
    bool ok;
  } kPaths[] = {{"a/b", true},     {"a//b", true},  {"a/b/", false}, {"./a", false},
                {"a/../b", false}, {"a\\b", false}, {" ", false},    {"/a", false}};
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(generationPath(c.path), c.ok);
  }
}

TEST(GenerationManifest, TheWrittenManifestDecodes) {
  auto m = decodeGenerationManifest(Background(), ValidManifest().dump());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->id, "gen-1");
  EXPECT_EQ(m->members.size(), 3u);
  EXPECT_EQ(m->assetRoots, std::vector<std::string>{"assets"});
}

TEST(GenerationManifest, RefusesManifestsThatBreakTheContract) {
  const struct {
    const char* name;
    std::function<void(json&)> change;
  } kCases[] = {
      {"extra key", [](json& d) { d["extra"] = 1; }},
      {"version as string", [](json& d) { d["manifest_version"] = "1"; }},
      {"version 1.0", [](json& d) { d["manifest_version"] = 1.0; }},
      {"version 2", [](json& d) { d["manifest_version"] = 2; }},
      {"common year leap day", [](json& d) { d["created_at"] = "2023-02-29T12:00:00Z"; }},
      {"no workspace root", [](json& d) { d.erase("workspace_runtime_root"); }},
      {"uncovered root", [](json& d) { d["release_owned_asset_roots"] = {"assets/agent"}; }},
      {"no asset roots", [](json& d) { d.erase("release_owned_asset_roots"); }},
      {"other role", [](json& d) { d["members"][0]["role"] = "program"; }},
      {"mode 0", [](json& d) { d["members"][0]["required_mode"] = 0; }},
      {"mode 512", [](json& d) { d["members"][0]["required_mode"] = 512; }},
      {"trailing slash",
       [](json& d) { d["members"][2]["relative_path"] = "assets/agent-workspace-v1/"; }},
      {"binary elsewhere", [](json& d) { d["members"][0]["relative_path"] = "bin/other"; }},
      {"binary manifest digest in other case",
       [](json& d) { d["binary_release_manifest_sha256"] = std::string(64, 'B'); }},
      {"service managed on macos",
       [](json& d) {
         d["platform"]["operating_system"] = "macos";
         d["platform"]["target_triple"] = "aarch64-apple-darwin";
       }},
      {"runner range 5..6", [](json& d) { d["runner_compatibility"]["minimum"] = 5; }},
      {"minimum above 2^32", [](json& d) { d["config_compatibility"]["minimum"] = 4294967296ULL; }},
      {"timeout 0", [](json& d) { d["readiness"]["timeout_ms"] = 0; }},
      {"no functional status", [](json& d) { d["readiness"]["checks"] = {"manifest_identity"}; }},
      {"no workspace member", [](json& d) { d["members"].erase(2); }},
      {"member digests not required",
       [](json& d) { d["verification"]["require_member_digests"] = false; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json d = ValidManifest();
    c.change(d);
    auto m = decodeGenerationManifest(Background(), d.dump());
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(ErrGenerationManifest));
  }
  // Accepted variations.
  json d = ValidManifest();
  d["config_compatibility"] = {{"minimum", 3}, {"maximum", 3}};
  d["readiness"]["checks"] = {"manifest_identity", "functional_status", "functional_status"};
  d["members"][0]["required_mode"] = 511;
  d["workspace_runtime_root"] = "assets/agent-workspace-v1";
  d["release_owned_asset_roots"] = {"assets/agent-workspace-v1"};
  d["database_compatibility"]["minimum"] = 4294967295ULL;
  d["database_compatibility"]["maximum"] = 4294967295ULL;
  EXPECT_TRUE(Accepts(d));
  json two = ValidManifest();
  two["members"].push_back({{"relative_path", "assets/agent-workspace-v1/x"},
                            {"role", "workspace_runtime"},
                            {"sha256", std::string(64, 'C')},
                            {"byte_size", 1},
                            {"required_mode", 0644}});
  EXPECT_TRUE(Accepts(two));
  json restart = ValidManifest();
  restart["activation_profile"] = "restart_required";
  restart["platform"]["operating_system"] = "macos";
  EXPECT_TRUE(Accepts(restart));
}

TEST(GenerationManifest, ACancelledContextIsNotARefusal) {
  base::CancelScope cancelled = base::WithCancel(Background());
  cancelled.Cancel();
  auto m = decodeGenerationManifest(cancelled, ValidManifest().dump());
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(base::ErrCanceled));
  EXPECT_FALSE(m.error().Is(ErrGenerationManifest));
}

json ValidBinary() {
  releasebuild::GenerationSpec spec;
  spec.id = "gen-1";
  spec.source_revision = std::string(40, 'a');
  return json::parse(releasebuild::BinaryReleaseManifestJSON(spec, std::string(64, 'c')));
}

TEST(BinaryReleaseManifest, DecodesUnderItsTolerance) {
  json d = ValidBinary();
  EXPECT_TRUE(decodeBinaryReleaseManifest(Background(), d.dump(), true).ok());
  for (const char* state : {"development_dirty", "unknown"}) {
    d["source_state"] = state;
    EXPECT_TRUE(
        decodeBinaryReleaseManifest(Background(), d.dump(), false).error().Is(ErrBinaryManifest));
    EXPECT_TRUE(decodeBinaryReleaseManifest(Background(), d.dump(), true).ok());
  }
  const struct {
    const char* name;
    std::function<void(json&)> change;
  } kCases[] = {
      {"schema 1", [](json& x) { x["schema_version"] = 1; }},
      {"schema 3", [](json& x) { x["schema_version"] = 3; }},
      {"39-digit commit", [](json& x) { x["source_commit"] = std::string(39, 'a'); }},
      {"41-digit commit", [](json& x) { x["source_commit"] = std::string(41, 'a'); }},
      {"no profiles", [](json& x) { x.erase("supported_evaluation_profiles"); }},
      {"empty locales", [](json& x) { x["required_locales"] = json::array(); }},
      {"duplicate profile",
       [](json& x) {
         x["supported_evaluation_profiles"].push_back(x["supported_evaluation_profiles"][0]);
       }},
      {"blank model", [](json& x) { x["supported_evaluation_profiles"][0]["model"] = "   "; }},
      {"en twice",
       [](json& x) {
         x["required_locales"] = {"en", "en"};
       }},
      {"other locale", [](json& x) { x["required_locales"] = {"fr"}; }},
      {"missing builder", [](json& x) { x.erase("builder_identity"); }},
      {"extra key", [](json& x) { x["extra"] = "x"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json x = ValidBinary();
    c.change(x);
    EXPECT_TRUE(
        decodeBinaryReleaseManifest(Background(), x.dump(), true).error().Is(ErrBinaryManifest));
  }
  json upper = ValidBinary();
  upper["source_commit"] = std::string(40, 'A');
  upper["required_locales"] = {"he", "en"};
  upper["binary_sha256"] = std::string(64, 'C');
  auto m = decodeBinaryReleaseManifest(Background(), upper.dump(), true);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->verifyDigest(std::string(64, 'c')).ok());
  EXPECT_TRUE(m->verifyDigest(std::string(63, 'c')).Is(ErrBinaryManifest));
  EXPECT_TRUE(binaryReleaseManifest{}.verifyDigest(std::string(64, 'c')).Is(ErrBinaryManifest));
}

TEST(ReleaseGoVersion, TheToolchainVersionForm) {
  const struct {
    const char* text;
    bool ok;
  } kCases[] = {{"go1.27.3", true},      {"go1.0.0", true},  {"go1.27", false},
                {"go1.27.3.1", false},   {"go2.1.1", false}, {"go1.027.3", false},
                {"go1.27.3-rc1", false}, {"1.27.3", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(releaseGoVersion(c.text), c.ok);
  }
}

json RunnerDescriptor(int schema) {
  json build = {{"go_version", "go1.2.3"},
                {"source_tree_sha256", std::string(64, 'a')},
                {"go_mod_sha256", std::string(64, 'a')},
                {"go_sum_sha256", std::string(64, 'a')},
                {"contracts_go_mod_sha256", std::string(64, 'a')},
                {"contracts_go_sum_sha256", std::string(64, 'a')},
                {"flags", {"-trimpath", "-buildvcs=false", "-mod=readonly"}},
                {"cgo_enabled", false}};
  if (schema == 2) {
    build["flags"].push_back("-tags=sqlcipher");
    build["cgo_enabled"] = true;
    build["native_inputs"] = json::array();
    for (const char* name : {"sqlite_header", "sqlcipher", "sqlite_vec", "crypto"}) {
      build["native_inputs"].push_back({{"name", name}, {"sha256", std::string(64, 'a')}});
    }
  }
  return {{"schema_version", schema},
          {"implementation", "go"},
          {"product_version", "0.1.0"},
          {"source_revision", std::string(40, 'a')},
          {"source_state", "clean"},
          {"target_triple", "x86_64-unknown-linux-gnu"},
          {"descriptor_sha256", std::string(64, 'a')},
          {"runner_sha256", std::string(64, 'a')},
          {"runner_byte_size", 10},
          {"build", build}};
}

TEST(DecodeReleaseRunner, TwoSchemas) {
  EXPECT_TRUE(decodeReleaseRunner(Background(), RunnerDescriptor(1).dump()).ok());
  EXPECT_TRUE(decodeReleaseRunner(Background(), RunnerDescriptor(2).dump()).ok());
  const struct {
    const char* name;
    std::function<json()> make;
  } kCases[] = {
      {"schema 3",
       [] {
         json d = RunnerDescriptor(1);
         d["schema_version"] = 3;
         return d;
       }},
      {"no schema",
       [] {
         json d = RunnerDescriptor(1);
         d.erase("schema_version");
         return d;
       }},
      {"schema 1 native",
       [] {
         json d = RunnerDescriptor(1);
         d["build"]["cgo_enabled"] = true;
         return d;
       }},
      {"schema 2 three flags",
       [] {
         json d = RunnerDescriptor(2);
         d["build"]["flags"].erase(3);
         return d;
       }},
      {"crypto twice",
       [] {
         json d = RunnerDescriptor(2);
         d["build"]["native_inputs"][0]["name"] = "crypto";
         return d;
       }},
      {"leading zero version",
       [] {
         json d = RunnerDescriptor(1);
         d["build"]["go_version"] = "go1.02.3";
         return d;
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(
        decodeReleaseRunner(Background(), c.make().dump()).error().Is(ErrReleaseGeneration));
  }
}

TEST(Layouts, OptionalMembersAndEnumerations) {
  json worker = {{"schema_version", 1},
                 {"implementation", "go"},
                 {"product_version", "v"},
                 {"source_revision", "r"},
                 {"target_triple", "t"},
                 {"source_state", "unknown"},
                 {"worker_sha256", "d"},
                 {"worker_byte_size", 1},
                 {"build",
                  {{"go_version", "g"},
                   {"source_tree_sha256", "s"},
                   {"go_mod_sha256", "m"},
                   {"go_sum_sha256", "u"},
                   {"flags", json::array()},
                   {"cgo_enabled", true}}}};
  auto decoded = releaseModelWorkerLayout().decode(Background(), worker.dump());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->at("whisper_image_digest").text(), "");
  json relay = worker;
  relay.erase("worker_sha256");
  relay.erase("worker_byte_size");
  relay["relay_sha256"] = "d";
  relay["relay_byte_size"] = 1;
  EXPECT_TRUE(
      workspaceRelayLayout().decode(Background(), relay.dump()).error().Is(ErrGenerationManifest));
  json whatsapp = relay;
  whatsapp.erase("relay_sha256");
  whatsapp.erase("relay_byte_size");
  whatsapp["transport_sha256"] = "d";
  whatsapp["transport_byte_size"] = 1;
  EXPECT_TRUE(releaseWhatsAppLayout().decode(Background(), whatsapp.dump()).ok());
  json upper = whatsapp;
  upper["Transport_sha256"] = "d";
  EXPECT_TRUE(
      releaseWhatsAppLayout().decode(Background(), upper.dump()).error().Is(ErrGenerationManifest));
}

}  // namespace
}  // namespace quorvel::runtimeownership
