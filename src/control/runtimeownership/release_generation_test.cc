#include "control/runtimeownership/release_generation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "control/runtimeownership/testdata/generation.h"
#include "control/runtimeownership/testdata/home.h"
#include "control/runtimeownership/testdata/sqlcipher_store.h"

namespace quorvel::runtimeownership {
namespace {

using nlohmann::json;
using testing::Background;
using testing::Home;
using testing::InstallGeneration;
using testing::MakeDir;
using testing::ReadText;
using testing::SampleGeneration;
using testing::WriteFile;

class GenerationTest : public testing::LeasedHomeTest {
 protected:
  base::Result<std::shared_ptr<InspectedReleaseGeneration>> Inspect(const std::string& root,
                                                                    bool sealed = true) {
    ReleaseInspectionOptions options;
    options.ExpectedGenerationID = std::filesystem::path(root).filename().string();
    options.Sealed = sealed;
    return lease_->InspectReleaseGeneration(Background(), root, options);
  }
};

TEST_F(GenerationTest, AWrittenGenerationVerifiesAndPinsItsPrograms) {
  std::string root = InstallGeneration(home_.path(), SampleGeneration("gen-1"));
  auto g = Inspect(root);
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ((*g)->manifest().id, "gen-1");
  ASSERT_TRUE((*g)->control().has_value());
  ASSERT_TRUE((*g)->runner().has_value());
  EXPECT_EQ((*g)->control()->descriptor, base::Sha256Hex("descriptor set bytes"));
  for (const char* member :
       {"bin/quorvel", "assets/control-v1/control", "assets/codex-runner-v1/runner"}) {
    int fd = (*g)->executable(member);
    ASSERT_GE(fd, 0) << member;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ((*g)->verificationDigest().size(), 64u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*g)->Revalidate(Background()).ok());
  // This test program is not the generation's bin/quorvel.
  EXPECT_TRUE((*g)->CheckExecutingImage(Background()).Is(ErrRecovery));
}

TEST_F(GenerationTest, RefusesGenerationsThatDoNotMatchTheirManifest) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> damage;
  } kCases[] = {
      {"one byte of a pinned member",
       [](const std::string& r) {
         WriteFile(r + "/bin/quorvel", "#!/bin/sh\necho quorveL\n", 0555);
       }},
      {"undeclared extra file",
       [](const std::string& r) { WriteFile(r + "/assets/extra", "x", 0444); }},
      {"missing required member",
       [](const std::string& r) {
         ASSERT_EQ(unlink((r + "/assets/agent-workspace-v1/lib/tool.py").c_str()), 0);
       }},
      {"write bit on an executable",
       [](const std::string& r) {
         ASSERT_EQ(chmod((r + "/assets/control-v1/control").c_str(), 0755), 0);
       }},
      {"writable root", [](const std::string& r) { ASSERT_EQ(chmod(r.c_str(), 0755), 0); }},
      {"path outside the generation",
       [](const std::string& r) {
         testing::EditManifest(r, [](std::string& t) {
           json d = json::parse(t);
           d["members"].push_back({{"relative_path", "../outside"},
                                   {"role", "metadata"},
                                   {"sha256", std::string(64, 'a')},
                                   {"byte_size", 1},
                                   {"required_mode", 0644}});
           t = d.dump();
         });
       }},
      {"truncated manifest",
       [](const std::string& r) {
         testing::EditManifest(r, [](std::string& t) { t.resize(t.size() / 2); });
       }},
      {"fifo",
       [](const std::string& r) { ASSERT_EQ(mkfifo((r + "/assets/pipe").c_str(), 0444), 0); }},
      {"undeclared link",
       [](const std::string& r) { ASSERT_EQ(symlink("x", (r + "/assets/link").c_str()), 0); }},
      {"empty runner directory only",
       [](const std::string& r) {
         testing::EditManifest(r, [](std::string& t) {
           json d = json::parse(t);
           json kept = json::array();
           for (auto& m : d["members"]) {
             if (m["relative_path"].get<std::string>().rfind("assets/codex-runner-v1/", 0) != 0) {
               kept.push_back(m);
             }
           }
           d["members"] = kept;
           t = d.dump();
         });
         for (const char* f : {"runner", "descriptor.pb", "manifest.json"}) {
           unlink((r + "/assets/codex-runner-v1/" + f).c_str());
         }
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto gate = home.Open();
    auto lease = gate->Admit(Background());
    ASSERT_TRUE(lease.ok());
    std::string root = InstallGeneration(home.path(), SampleGeneration("gen-1"));
    c.damage(root);
    ReleaseInspectionOptions options;
    options.Sealed = true;
    auto g = (*lease)->InspectReleaseGeneration(Background(), root, options);
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(g.error().Is(ErrReleaseGeneration)) << g.error().message();
  }
}

TEST_F(GenerationTest, DemandsOfTheCallerAreChecked) {
  std::string root = InstallGeneration(home_.path(), SampleGeneration("gen-1"));
  std::string digest = base::Sha256Hex(ReadText(root + "/manifest.json"));
  ReleaseInspectionOptions options;
  options.Sealed = true;
  options.ExpectedManifestDigest = digest;
  EXPECT_TRUE(lease_->InspectReleaseGeneration(Background(), root, options).ok());
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  options.ExpectedManifestDigest = upper;
  EXPECT_TRUE(lease_->InspectReleaseGeneration(Background(), root, options)
                  .error()
                  .Is(ErrReleaseGeneration));
  options.ExpectedManifestDigest.reset();
  options.ExpectedGenerationID = "other";
  EXPECT_TRUE(lease_->InspectReleaseGeneration(Background(), root, options)
                  .error()
                  .Is(ErrReleaseGeneration));
  // An unsealed inspection of a sealed tree refuses the 0555 programs.
  options.ExpectedGenerationID.reset();
  options.Sealed = false;
  EXPECT_TRUE(lease_->InspectReleaseGeneration(Background(), root, options)
                  .error()
                  .Is(ErrReleaseGeneration));
  // A root given through a link is not opened.
  ASSERT_EQ(symlink(root.c_str(), home_.Join("linked").c_str()), 0);
  options.Sealed = true;
  EXPECT_TRUE(lease_->InspectReleaseGeneration(Background(), home_.Join("linked"), options)
                  .error()
                  .Is(ErrReleaseGeneration));
  base::CancelScope cancelled = base::WithCancel(Background());
  cancelled.Cancel();
  EXPECT_TRUE(
      lease_->InspectReleaseGeneration(cancelled, root, options).error().Is(base::ErrCanceled));
}

TEST_F(GenerationTest, RevalidationNoticesEveryChange) {
  const struct {
    const char* name;
    std::function<void(const std::string&, const std::string&)> change;
  } kCases[] = {
      {"runtime file rewritten in place",
       [](const std::string& r, const std::string&) {
         int fd = open((r + "/assets/agent-workspace-v1/lib/tool.py").c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, "p", 1, 0), 1);
         close(fd);
       }},
      {"same bytes at a new inode",
       [](const std::string& r, const std::string&) {
         std::string p = r + "/bin/quorvel";
         WriteFile(p + ".new", ReadText(p), 0555);
         ASSERT_EQ(rename((p + ".new").c_str(), p.c_str()), 0);
       }},
      {"mode changed",
       [](const std::string& r, const std::string&) {
         ASSERT_EQ(chmod((r + "/release-manifest.json").c_str(), 0400), 0);
       }},
      {"undeclared link",
       [](const std::string& r, const std::string&) {
         ASSERT_EQ(symlink("x", (r + "/bin/alias").c_str()), 0);
       }},
      {"empty directory added",
       [](const std::string& r, const std::string&) { MakeDir(r + "/assets/new", 0755); }},
      {"generation moved and replaced",
       [](const std::string& r, const std::string& tmp) {
         ASSERT_EQ(rename(r.c_str(), (tmp + "/moved").c_str()), 0);
         std::filesystem::copy(tmp + "/moved", r, std::filesystem::copy_options::recursive);
       }},
      {"byte appended to the manifest",
       [](const std::string& r, const std::string&) {
         testing::EditManifest(r, [](std::string& t) { t += " "; });
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto gate = home.Open();
    auto lease = gate->Admit(Background());
    ASSERT_TRUE(lease.ok());
    std::string root = InstallGeneration(home.path(), SampleGeneration("gen-1"));
    ReleaseInspectionOptions options;
    options.Sealed = true;
    auto g = (*lease)->InspectReleaseGeneration(Background(), root, options);
    ASSERT_TRUE(g.ok()) << g.error().message();
    c.change(root, home.temp());
    base::Status s = (*g)->Revalidate(Background());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.Is(ErrRecovery) || s.Is(ErrReleaseGeneration)) << s.message();
    if (std::string(c.name) == "byte appended to the manifest") {
      EXPECT_TRUE((*lease)->InspectReleaseGeneration(Background(), root, options).ok());
    }
  }
}

TEST_F(GenerationTest, ClosingFollowsTheStoreAndTheLease) {
  SetCoreStoreEngine(testing::NewSqlcipherTestEngine());
  MakeDir(home_.Join("state"));
  ASSERT_TRUE(testing::CreateTestDatabase(home_.Join("state/quorvel.db"), "key", "{}").ok());
  std::string root = InstallGeneration(home_.path(), SampleGeneration("gen-1"));
  auto prepared = lease_->PrepareCanonicalStore(Background(), "key");
  ASSERT_TRUE(prepared.ok());
  auto g = Inspect(root);
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE((*g)->Close().Is(ErrBusy));
  auto store = lease_->ActivateCanonicalStore(Background(), *prepared);
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE(Inspect(root).error().Is(ErrBusy));
  int pinned = (*g)->executable("bin/quorvel");
  ASSERT_TRUE(lease_->Close().ok());
  EXPECT_TRUE((*g)->Revalidate(Background()).Is(ErrRecovery));
  EXPECT_EQ(fcntl(pinned, F_GETFD), -1);
  SetCoreStoreEngine(nullptr);
}

TEST_F(GenerationTest, AClosedRootStillClosesTheRecord) {
  std::string root = InstallGeneration(home_.path(), SampleGeneration("gen-1"));
  auto g = Inspect(root);
  ASSERT_TRUE(g.ok());
  // Close the root behind the record's back.
  auto path = [&](int fd) { return base::fs::DescriptorPath(fd); };
  int root_fd = -1;
  for (int fd = 3; fd < 1024; ++fd) {
    auto p = path(fd);
    if (p.ok() && *p == root && fcntl(fd, F_GETFL) != -1 &&
        (fcntl(fd, F_GETFL) & O_DIRECTORY) != 0) {
      root_fd = fd;
    }
  }
  ASSERT_GE(root_fd, 0);
  close(root_fd);
  EXPECT_TRUE((*g)->Close().Is(ErrUnavailable));
  EXPECT_TRUE((*g)->Revalidate(Background()).Is(ErrRecovery));
  EXPECT_TRUE((*g)->Close().ok());
}

TEST_F(GenerationTest, ComponentsMustBeExact) {
  const struct {
    const char* name;
    std::function<void(releasebuild::GenerationSpec&)> change;
  } kCases[] = {
      {"fourth member under the control root",
       [](releasebuild::GenerationSpec& s) {
         s.extra.push_back({"assets/control-v1/extra", "x", 0644, "release_asset"});
       }},
      {"control member as metadata",
       [](releasebuild::GenerationSpec& s) {
         s.extra.push_back({"assets/control-v1/descriptor.pb", s.descriptor_set, 0644, "metadata"});
       }},
      {"unknown source state", [](releasebuild::GenerationSpec& s) { s.source_state = "unknown"; }},
      {"dirty where clean is required",
       [](releasebuild::GenerationSpec& s) { s.require_clean_source = true; }},
      {"empty descriptor", [](releasebuild::GenerationSpec& s) { s.descriptor_set = ""; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto gate = home.Open();
    auto lease = gate->Admit(Background());
    ASSERT_TRUE(lease.ok());
    auto spec = SampleGeneration("gen-1");
    c.change(spec);
    std::string root = InstallGeneration(home.path(), spec);
    ReleaseInspectionOptions options;
    options.Sealed = true;
    auto g = (*lease)->InspectReleaseGeneration(Background(), root, options);
    ASSERT_FALSE(g.ok());
    EXPECT_TRUE(g.error().Is(ErrReleaseGeneration)) << g.error().message();
  }
  // Neither component is required.
  auto spec = SampleGeneration("gen-2");
  spec.control.reset();
  spec.runner.reset();
  auto g = Inspect(InstallGeneration(home_.path(), spec));
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_FALSE((*g)->control().has_value());
  EXPECT_FALSE((*g)->runner().has_value());
}

TEST(ReleaseVerificationDigest, TheTextIsExact) {
  releaseSnapshot s;
  workspaceEntry e;
  e.metadata.st_size = 3;
  e.metadata.st_mode = S_IFREG | 0755;
  e.metadata.st_blocks = 8;
  e.digest = base::Sha256("abc");
  s.files["bin/quorvel"] = e;
  std::string text = "[\"gen\",\"" + std::string(64, 'd') +
                     "\",[{\"relative_path\":\"bin/quorvel\","
                     "\"byte_size\":3,\"sha256\":\"" +
                     base::Sha256Hex("abc") + "\",\"mode\":493,\"allocated_bytes\":4096}],false]";
  base::Sha256Hasher h;
  h.Update(std::string_view("kelm-release-generation-verification-v1\0", 40));
  h.UpdateBigEndian64(text.size());
  h.Update(text);
  EXPECT_EQ(releaseVerificationDigest("gen", std::string(64, 'd'), s, false),
            base::HexLower(h.Finish()));
  std::string quoted;
  releaseQuote(&quoted, std::string("a\"b\\\x01\x7f", 6));
  EXPECT_EQ(quoted, "\"a\\\"b\\\\\\u0001\x7f\"");
}

TEST(ReleasePaths, NormalPathsAndLinkTargets) {
  EXPECT_FALSE(releaseNormalPath("../x"));
  EXPECT_FALSE(releaseNormalPath("./x"));
  EXPECT_FALSE(releaseNormalPath("/x"));
  EXPECT_TRUE(releaseNormalPath("a//b"));
  EXPECT_TRUE(releaseNormalPath("a\\b"));
  EXPECT_FALSE(releaseLinkTarget("x", "../escape").ok());
  EXPECT_EQ(*releaseLinkTarget("a/x", "/data/../bin"), "bin");
  EXPECT_EQ(*releaseLinkTarget("a/x", "../lib"), "lib");
}

TEST(WASIPins, ManifestsMustMatchThePinsExactly) {
  auto pins = wasiPins();
  ASSERT_TRUE(pins.ok());
  for (const auto& [target, pin] : pins->targets) {
    SCOPED_TRACE(target);
    json m = {{"schema_version", 1},
              {"component", "wasi-runtime-v1"},
              {"engine", "wasmtime"},
              {"version", pins->version},
              {"target_triple", target},
              {"archive_url", pin.url},
              {"archive_sha256", pin.sha256},
              {"archive_byte_size", pin.byte_size},
              {"engine_sha256", pin.engine_sha256},
              {"engine_byte_size", pin.engine_byte_size},
              {"license_sha256", pins->license_sha256}};
    EXPECT_TRUE(decodeWASIManifest(Background(), m.dump(), target).ok());
    for (auto it = m.begin(); it != m.end(); ++it) {
      json changed = m;
      if (it->is_string()) {
        changed[it.key()] = "changed";
      } else {
        changed[it.key()] = 0 == it->get<uint64_t>() ? 7 : 0;
      }
      EXPECT_TRUE(
          decodeWASIManifest(Background(), changed.dump(), target).error().Is(ErrReleaseGeneration))
          << it.key();
    }
    json extra = m;
    extra["engine_path"] = "/usr/bin/wasmtime";
    EXPECT_FALSE(decodeWASIManifest(Background(), extra.dump(), target).ok());
    EXPECT_FALSE(decodeWASIManifest(Background(), m.dump(), "aarch64-apple-darwin").ok());
  }
}

}  // namespace
}  // namespace quorvel::runtimeownership

namespace quorvel::runtimeownership {
namespace {

json BuiltManifest(const std::string& prefix, const std::string& program, bool native) {
  return {{"schema_version", 1},
          {"implementation", "go"},
          {"product_version", "0.1.0"},
          {"source_revision", std::string(40, 'a')},
          {"source_state", "development_dirty"},
          {"target_triple", "x86_64-unknown-linux-gnu"},
          {prefix + "_sha256", base::Sha256Hex(program)},
          {prefix + "_byte_size", program.size()},
          {"build",
           {{"go_version", "go1.22.1"},
            {"source_tree_sha256", std::string(64, 'a')},
            {"go_mod_sha256", std::string(64, 'b')},
            {"go_sum_sha256", std::string(64, 'c')},
            {"flags", {"-trimpath", "-buildvcs=false", "-mod=readonly"}},
            {"cgo_enabled", native}}}};
}

TEST(BuiltMembers, ModelWorkerTransportAndRelayManifests) {
  const std::string worker = "worker program";
  const std::string pin = "sha256:" + std::string(64, 'e');
  const std::string pin_flag =
      "-ldflags=-X=quorvel/internal/containerworker.releaseWhisperImageDigest=" + pin;
  const struct {
    const char* name;
    std::string root, program, prefix;
    std::function<void(json&)> change;
    bool ok;
  } kCases[] = {
      {"worker", "assets/model-worker-v1", "worker", "worker", [](json&) {}, true},
      {"worker pin with its flag", "assets/model-worker-v1", "worker", "worker",
       [&](json& m) {
         m["whisper_image_digest"] = pin;
         m["build"]["flags"].push_back(pin_flag);
       },
       true},
      {"worker pin without its flag", "assets/model-worker-v1", "worker", "worker",
       [&](json& m) { m["whisper_image_digest"] = pin; }, false},
      {"worker pin latest", "assets/model-worker-v1", "worker", "worker",
       [](json& m) { m["whisper_image_digest"] = "latest"; }, false},
      {"worker without native linking", "assets/model-worker-v1", "worker", "worker",
       [](json& m) { m["build"]["cgo_enabled"] = false; }, false},
      {"worker with an extra key", "assets/model-worker-v1", "worker", "worker",
       [](json& m) { m["provider_token"] = "x"; }, false},
      {"worker schema 2", "assets/model-worker-v1", "worker", "worker",
       [](json& m) { m["schema_version"] = 2; }, false},
      {"worker digest of zeros", "assets/model-worker-v1", "worker", "worker",
       [](json& m) { m["worker_sha256"] = std::string(64, '0'); }, false},
      {"worker fourth sqlcipher flag", "assets/model-worker-v1", "worker", "worker",
       [](json& m) { m["build"]["flags"].push_back("-tags=sqlcipher"); }, false},
      {"transport unknown state", "assets/whatsapp-transport-v1", "transport", "transport",
       [](json& m) { m["source_state"] = "unknown"; }, false},
      {"relay", "assets/workspace-relay-v1", "relay", "relay",
       [](json& m) { m["build"]["cgo_enabled"] = false; }, true},
      {"relay with native linking", "assets/workspace-relay-v1", "relay", "relay", [](json&) {},
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto gate = home.Open();
    auto lease = gate->Admit(Background());
    ASSERT_TRUE(lease.ok());
    auto spec = SampleGeneration("gen-1");
    json manifest = BuiltManifest(c.prefix, worker, true);
    c.change(manifest);
    spec.extra.push_back({c.root + "/" + c.program, worker, 0755, "release_asset"});
    spec.extra.push_back({c.root + "/manifest.json", manifest.dump(), 0644, "release_asset"});
    std::string root = InstallGeneration(home.path(), spec);
    ReleaseInspectionOptions options;
    options.Sealed = true;
    auto g = (*lease)->InspectReleaseGeneration(Background(), root, options);
    EXPECT_EQ(g.ok(), c.ok) << (g.ok() ? "" : g.error().message());
    if (!g.ok()) {
      EXPECT_TRUE(g.error().Is(ErrReleaseGeneration));
      continue;
    }
    if (c.root == "assets/model-worker-v1") {
      ASSERT_TRUE((*g)->modelWorker().has_value());
      EXPECT_EQ((*g)->modelWorker()->digest, base::Sha256Hex(worker));
      EXPECT_EQ((*g)->modelWorker()->whisper, manifest.value("whisper_image_digest", ""));
    }
  }
}

}  // namespace
}  // namespace quorvel::runtimeownership
