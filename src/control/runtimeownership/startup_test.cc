#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/sha256.h"
#include "control/runtimeownership/asset_startup.h"
#include "control/runtimeownership/testdata/home.h"
#include "control/runtimeownership/testdata/sqlcipher_store.h"

namespace quorvel::runtimeownership {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::Background;
using testing::FixedDerivation;
using testing::Home;
using testing::MakeDir;
using testing::ReadText;
using testing::WriteFile;

Running RunningConfig(const std::string& json) {
  auto running = Running::New(json, 1);
  EXPECT_TRUE(running.ok());
  return *running;
}

constexpr char kDisabled[] = R"({"workspace":{"execution_enabled":false}})";
constexpr char kEnabled[] = R"({"workspace":{"execution_enabled":true}})";

class StartupTest : public testing::LeasedHomeTest {
 protected:
  void TearDown() override { SetCoreStoreEngine(nullptr); }

  // A managed Codex package whose executable is a script exiting with `status`.
  void ManagedTool(int status, const std::string& digest_override = "") {
    ManagedScript("#!/bin/sh\nexit " + std::to_string(status) + "\n", digest_override);
  }
  // A managed Codex package whose executable is `codex`.
  void ManagedScript(const std::string& codex, const std::string& digest_override = "") {
    std::string dir = home_.Join("tools/codex/current");
    stdfs::create_directories(dir);
    WriteFile(dir + "/codex", codex, 0700);
    WriteFile(dir + "/codex-code-mode-host", "host", 0600);
    std::string manifest =
        "schema_version: 2\nversion: \"1.0\"\nplatform: linux-x86_64\n"
        "source: upstream\nsha256: " +
        (digest_override.empty() ? base::Sha256Hex(codex) : digest_override) +
        "\nfiles:\n  codex-code-mode-host: " + base::Sha256Hex("host") +
        "\nlicense: MIT\nhealth: version\n";
    WriteFile(dir + "/manifest.yaml", manifest, 0600);
  }
};

TEST_F(StartupTest, ProcessGenerationModes) {
  // This test program runs outside any generation.
  auto compat = lease_->PrepareProcessGeneration(Background(), {});
  ASSERT_TRUE(compat.ok()) << compat.error().message();
  EXPECT_EQ((*compat)->Mode(), "compatibility");
  EXPECT_EQ(*(*compat)->PinnedJSON(Background()), "null");
  EXPECT_TRUE(lease_->PrepareProcessGeneration(Background(), {}).error().Is(ErrBusy));
  // Creating releases later does not change the choice.
  MakeDir(home_.Join("releases"));
  ASSERT_EQ(symlink("nowhere", home_.Join("releases/current").c_str()), 0);
  EXPECT_TRUE((*compat)->Revalidate(Background()).ok());
  auto health = lease_->ProcessGenerationHealth(Background());
  ASSERT_TRUE(health.ok());
  EXPECT_TRUE(health->generation_id.empty());
  base::CancelScope cancelled = base::WithCancel(Background());
  cancelled.Cancel();
  EXPECT_TRUE((*compat)->Revalidate(cancelled).Is(base::ErrCanceled));
  EXPECT_TRUE(lease_->ProcessGenerationHealth(cancelled).error().Is(base::ErrCanceled));
  ASSERT_TRUE((*compat)->Close().ok());
  EXPECT_TRUE((*compat)->Revalidate(Background()).Is(ErrRecovery));

  // The container marker, whatever its value, selects container mode.
  auto captured = CaptureProcessGenerationEnvironment({"A=1", "QUORVEL_CONTAINER="});
  EXPECT_TRUE(captured.container);
  EXPECT_FALSE(CaptureProcessGenerationEnvironment({"QUORVEL_CONTAINERX=1"}).container);
  auto container = lease_->PrepareProcessGeneration(Background(), captured);
  ASSERT_TRUE(container.ok());
  EXPECT_EQ((*container)->Mode(), "container");
  EXPECT_EQ(*(*container)->PinnedJSON(Background()), "null");
  ASSERT_TRUE((*container)->Close().ok());

  // A control image must run from a generation.
  EXPECT_TRUE(
      lease_->PrepareControlProcessGeneration(Background(), {}).error().Is(ErrProcessGeneration));
}

TEST(PinnedProcessGeneration, ValidationAndJSON) {
  pinnedProcessGeneration pin;
  pin.id = "gen-1";
  pin.root = "/home/u/releases/gen-1";
  pin.digest = std::string(64, 'a');
  pin.executable = pin.root + "/bin/quorvel";
  pin.assets = {"assets"};
  EXPECT_TRUE(pin.validate().ok());
  const struct {
    const char* name;
    std::function<void(pinnedProcessGeneration&)> change;
  } kCases[] = {
      {"other id", [](pinnedProcessGeneration& p) { p.id = "gen-2"; }},
      {"root ending in a slash", [](pinnedProcessGeneration& p) { p.root += "/"; }},
      {"upper-case digest", [](pinnedProcessGeneration& p) { p.digest = std::string(64, 'A'); }},
      {"no asset roots", [](pinnedProcessGeneration& p) { p.assets.clear(); }},
      {"absolute asset root", [](pinnedProcessGeneration& p) { p.assets = {"/assets"}; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    pinnedProcessGeneration changed = pin;
    c.change(changed);
    EXPECT_TRUE(changed.validate().Is(ErrProcessGeneration));
  }
  pin.root = "/home/a\"b/gen-1";
  EXPECT_NE(pin.json().find("\"generation_root\":\"/home/a\\\"b/gen-1\""), std::string::npos)
      << pin.json();
}

TEST_F(StartupTest, NativeAssetsDecisions) {
  FixedDerivation optional(kDisabled, false);
  // No managed tool: valid, nothing pinned, no probe.
  auto absent = lease_->PrepareNativeAssets(Background(), &optional, {});
  ASSERT_TRUE(absent.ok()) << absent.error().message();
  EXPECT_TRUE((*absent)->NativeAssetsValid());
  EXPECT_FALSE((*absent)->ManagedToolPresent());
  EXPECT_FALSE((*absent)->HealthProbeAttempted());
  EXPECT_TRUE(lease_->PrepareNativeAssets(Background(), &optional, {}).error().Is(ErrBusy));
  ManagedTool(0);
  EXPECT_TRUE((*absent)->Revalidate(Background()).Is(ErrRecovery));
  ASSERT_TRUE((*absent)->Close().ok());

  // Present and healthy.
  auto valid = lease_->PrepareNativeAssets(Background(), &optional, {});
  ASSERT_TRUE(valid.ok()) << valid.error().message();
  EXPECT_TRUE((*valid)->NativeAssetsValid());
  EXPECT_TRUE((*valid)->HealthProbeAttempted());
  EXPECT_TRUE((*valid)->Revalidate(Background()).ok());
  Running same = RunningConfig(kDisabled), other = RunningConfig(kEnabled);
  EXPECT_TRUE(lease_->CheckNativeConfiguration(Background(), &same).ok());
  EXPECT_TRUE(lease_->CheckNativeConfiguration(Background(), &other).Is(ErrRecovery));
  ASSERT_TRUE((*valid)->Close().ok());
  EXPECT_TRUE(lease_->CheckNativeConfiguration(Background(), &other).ok());

  // A failing probe degrades an optional decision and fails a required one.
  ManagedTool(1);
  auto degraded = lease_->PrepareNativeAssets(Background(), &optional, {});
  ASSERT_TRUE(degraded.ok());
  EXPECT_FALSE((*degraded)->NativeAssetsValid());
  EXPECT_TRUE((*degraded)->ManagedToolPresent());
  EXPECT_TRUE((*degraded)->Failure().Is(ErrManagedHealth));
  ASSERT_TRUE((*degraded)->Close().ok());
  FixedDerivation required(kDisabled, true);
  EXPECT_TRUE(
      lease_->PrepareNativeAssets(Background(), &required, {}).error().Is(ErrManagedHealth));

  // A changed executable digest is reported before the probe.
  ManagedTool(0, std::string(64, 'A'));
  auto changed = lease_->PrepareNativeAssets(Background(), &optional, {});
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE((*changed)->Failure().Is(ErrManagedDigest));
  EXPECT_FALSE((*changed)->HealthProbeAttempted());
}

TEST_F(StartupTest, AProbeThatOutlivesItsContextDiesWithWhatItStarted) {
  const std::string left = home_.temp() + "/left-behind";
  ManagedScript("#!/bin/sh\n/bin/sleep 1000 &\necho $! > " + left + "\nexec /bin/sleep 1000\n");
  FixedDerivation required(kDisabled, true);
  // The caller gives up once the probe has left a process behind.
  base::CancelScope caller = base::WithCancel(Background());
  std::thread giving_up([&] {
    for (int i = 0; i < 1000 && ReadText(left).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    caller.Cancel();
  });
  auto refused = lease_->PrepareNativeAssets(caller, &required, {});
  giving_up.join();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(base::ErrCanceled));
  // The process the probe left behind in its group dies too (a zombie until someone reaps
  // it); the kill is asynchronous, so wait for it within a bound.
  std::string pid = ReadText(left);
  ASSERT_FALSE(pid.empty());
  auto gone = [&] {
    std::string stat = ReadText("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
    size_t state = stat.rfind(") ");
    return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
  };
  for (int i = 0; i < 1000 && !gone(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone());
}

TEST_F(StartupTest, ManagedPackageFilesAreCheckedByKind) {
  ManagedTool(0);
  std::string dir = home_.Join("tools/codex/current");
  ASSERT_EQ(rename((dir + "/codex").c_str(), (dir + "/codex-real").c_str()), 0);
  ASSERT_EQ(symlink("codex-real", (dir + "/codex").c_str()), 0);
  FixedDerivation required(kDisabled, true);
  auto refused = lease_->PrepareNativeAssets(Background(), &required, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrManagedFileKind));
  EXPECT_EQ(refused.error().message(),
            "managed codex package file tools/codex/current/codex is not a regular file");
}

TEST(ManagedRelativePath, CompanionNames) {
  EXPECT_TRUE(managedRelativePath("a//b"));
  EXPECT_TRUE(managedRelativePath("a/./b"));
  EXPECT_FALSE(managedRelativePath("/a"));
  EXPECT_FALSE(managedRelativePath("./a"));
  EXPECT_FALSE(managedRelativePath("a/../b"));
}

TEST_F(StartupTest, TheWorkspaceDecisionFollowsTheProcessGeneration) {
  FixedDerivation enabled(kEnabled);
  EXPECT_TRUE(lease_->PrepareWorkspaceStartup(Background(), &enabled).error().Is(ErrStartupAssets));
  ASSERT_TRUE(lease_->PrepareProcessGeneration(Background(), {}).ok());
  // Configured, no runtime installed: degraded, the path under the home.
  auto degraded = lease_->PrepareWorkspaceStartup(Background(), &enabled);
  ASSERT_TRUE(degraded.ok()) << degraded.error().message();
  EXPECT_FALSE((*degraded)->WorkspaceAvailable());
  EXPECT_EQ((*degraded)->RuntimePath(),
            stdfs::canonical(home_.path()).string() + "/assets/runtime/agent-workspace-v1");
  EXPECT_TRUE(lease_->PrepareWorkspaceStartup(Background(), &enabled).error().Is(ErrBusy));
  EXPECT_TRUE((*degraded)->Revalidate(Background()).ok());
  ASSERT_TRUE((*degraded)->Close().ok());
  FixedDerivation disabled(kDisabled);
  auto off = lease_->PrepareWorkspaceStartup(Background(), &disabled);
  ASSERT_TRUE(off.ok());
  EXPECT_TRUE((*off)->WorkspaceAvailable());
  FixedDerivation broken(R"({"workspace":{"execution_enabled":"yes"}})");
  ASSERT_TRUE((*off)->Close().ok());
  EXPECT_FALSE(lease_->PrepareWorkspaceStartup(Background(), &broken).ok());
}

TEST_F(StartupTest, TheReceiptBindsItsStagesAndTheLeaseReleasesThem) {
  FixedDerivation derivation(kDisabled);
  // The control variant cannot run outside a generation and leaves nothing behind.
  auto control = lease_->PrepareControlAssetStartup(Background(), &derivation, {});
  ASSERT_FALSE(control.ok());
  EXPECT_TRUE(control.error().Is(ErrProcessGeneration));
  auto receipt = lease_->PrepareAssetStartup(Background(), &derivation, {});
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  EXPECT_TRUE((*receipt)->WorkspaceAvailable());
  EXPECT_TRUE((*receipt)->NativeAssetsValid());
  EXPECT_TRUE((*receipt)->Revalidate(Background()).ok());
  EXPECT_TRUE(lease_->PrepareAssetStartup(Background(), &derivation, {}).error().Is(ErrBusy));
  Running same = RunningConfig(kDisabled), other = RunningConfig(kEnabled);
  EXPECT_TRUE(lease_->CheckAssetStartup(Background(), &same).ok());
  EXPECT_TRUE(lease_->CheckAssetStartup(Background(), &other).Is(ErrStartupAssets));
  // Outside a native generation the openers hand out nothing.
  EXPECT_TRUE((*receipt)->OpenWASIEngine(Background()).error().Is(ErrUnavailable));
  EXPECT_TRUE((*receipt)->RequireServiceInstall(Background(), true).Is(ErrProcessGeneration));
  // Stores bound to the lease keep the receipt until the lease itself closes.
  SetCoreStoreEngine(testing::NewSqlcipherTestEngine());
  MakeDir(home_.Join("state"));
  ASSERT_TRUE(testing::CreateTestDatabase(home_.Join("state/quorvel.db"), "k", "{}").ok());
  auto store = lease_->OpenCanonicalStore(Background(), "k");
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_TRUE((*receipt)->Close().Is(ErrBusy));
  ASSERT_TRUE(lease_->Close().ok());
  EXPECT_TRUE((*receipt)->Revalidate(Background()).Is(ErrRecovery));
  // A fresh lease prepares again.
  auto fresh = gate_->Admit(Background());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE((*fresh)->PrepareAssetStartup(Background(), &derivation, {}).ok());
}

TEST_F(StartupTest, AFailedRequiredNativeStageLeavesNothingAttached) {
  ManagedTool(1);
  FixedDerivation required(kDisabled, true);
  auto receipt = lease_->PrepareAssetStartup(Background(), &required, {});
  ASSERT_FALSE(receipt.ok());
  EXPECT_TRUE(receipt.error().Is(ErrManagedHealth));
  // Nothing of the attempt stays: each stage can be prepared again.
  EXPECT_TRUE(lease_->PrepareProcessGeneration(Background(), {}).ok());
}

TEST_F(StartupTest, TheManagedRuntimeInspectsTheRuntimeAnew) {
  // Workspace execution is off, so the start inspected nothing; the handle still needs a
  // runtime and fails with the inspection's refusal, releasing what it opened.
  FixedDerivation disabled(kDisabled);
  auto receipt = lease_->PrepareAssetStartup(Background(), &disabled, {});
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  SetCoreStoreEngine(testing::NewSqlcipherTestEngine());
  MakeDir(home_.Join("state"));
  ASSERT_TRUE(testing::CreateTestDatabase(home_.Join("state/quorvel.db"), "k", "{}").ok());
  ASSERT_TRUE(lease_->OpenCanonicalStore(Background(), "k").ok());
  auto managed = (*receipt)->OpenManagedRuntime(Background());
  ASSERT_FALSE(managed.ok());
  EXPECT_TRUE(managed.error().Is(ErrInstalledWorkspace)) << managed.error().message();
  EXPECT_TRUE((*receipt)->Revalidate(Background()).ok());
}

TEST_F(StartupTest, TheManagedRuntimeNeedsAServingStore) {
  std::string runtime = home_.Join("assets/runtime/agent-workspace-v1");
  stdfs::create_directories(runtime + "/quorvel/bin");
  for (const char* d : {"assets", "assets/runtime", "assets/runtime/agent-workspace-v1",
                        "assets/runtime/agent-workspace-v1/quorvel",
                        "assets/runtime/agent-workspace-v1/quorvel/bin"}) {
    chmod(home_.Join(d).c_str(), 0755);
  }
  json files = json::object();
  for (const char* name : {"sh", "python3", "node"}) {
    WriteFile(runtime + "/quorvel/bin/" + name, name, 0755);
    files[std::string("quorvel/bin/") + name] = base::Sha256Hex(name);
  }
  WriteFile(runtime + "/manifest.json", json({{"version", "1"}, {"files", files}}).dump(), 0644);
  FixedDerivation enabled(kEnabled);
  auto receipt = lease_->PrepareAssetStartup(Background(), &enabled, {});
  ASSERT_TRUE(receipt.ok()) << receipt.error().message();
  EXPECT_TRUE((*receipt)->WorkspaceAvailable());
  EXPECT_TRUE((*receipt)->OpenManagedRuntime(Background()).error().Is(ErrUnavailable));
  SetCoreStoreEngine(testing::NewSqlcipherTestEngine());
  MakeDir(home_.Join("state"));
  ASSERT_TRUE(testing::CreateTestDatabase(home_.Join("state/quorvel.db"), "k", "{}").ok());
  ASSERT_TRUE(lease_->OpenCanonicalStore(Background(), "k").ok());
  auto managed = (*receipt)->OpenManagedRuntime(Background());
  ASSERT_TRUE(managed.ok()) << managed.error().message();
  auto a = (*managed)->Root(Background());
  auto b = (*managed)->Root(Background());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->get(), b->get());
  EXPECT_TRUE((*managed)->Check(Background()).ok());
  // Touching a runtime file between the mount and the check after the run is noticed.
  struct timespec later[2] = {{0, UTIME_OMIT}, {777, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (runtime + "/quorvel/bin/node").c_str(), later, 0), 0);
  EXPECT_TRUE((*managed)->Check(Background()).Is(ErrRecovery));
  EXPECT_TRUE((*managed)->Close().ok());
  EXPECT_TRUE((*managed)->Close().ok());
  EXPECT_TRUE((*managed)->Check(Background()).Is(ErrRecovery));
}

}  // namespace
}  // namespace quorvel::runtimeownership
