#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "control/runtimeownership/installed_workspace.h"
#include "control/runtimeownership/testdata/generation.h"
#include "control/runtimeownership/testdata/home.h"
#include "control/runtimeownership/testdata/sqlcipher_store.h"
#include "control/runtimeownership/workspace_package.h"

namespace quorvel::runtimeownership {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::Background;
using testing::Home;
using testing::MakeDir;
using testing::ReadText;
using testing::WriteFile;

const std::map<std::string, std::string> kProgramFiles = {
    {"quorvel/bin/sh", "sh"},     {"quorvel/bin/python3", "python"},
    {"quorvel/bin/node", "node"}, {"quorvel/bin/quorvel-workspace-relay", "relay"},
    {"lib/site.txt", "site"},
};

// Writes a runtime tree: its files, its links and its manifest.json.
void WriteTree(const std::string& root, const std::map<std::string, std::string>& files,
               const std::map<std::string, std::string>& links, json manifest_extra = {},
               bool with_links_member = true) {
  stdfs::create_directories(root);
  chmod(root.c_str(), 0755);
  json files_json = json::object(), links_json = json::object();
  for (const auto& [name, bytes] : files) {
    stdfs::create_directories(stdfs::path(root + "/" + name).parent_path());
    WriteFile(root + "/" + name, bytes, name.rfind("quorvel/bin/", 0) == 0 ? 0755 : 0644);
    files_json[name] = base::Sha256Hex(bytes);
  }
  for (const auto& [name, target] : links) {
    stdfs::create_directories(stdfs::path(root + "/" + name).parent_path());
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + name).c_str()), 0);
    links_json[name] = target;
  }
  json manifest = {{"version", "1.0"}, {"files", files_json}};
  if (with_links_member) manifest["links"] = links_json;
  for (auto it = manifest_extra.begin(); it != manifest_extra.end(); ++it) {
    manifest[it.key()] = it.value();
  }
  WriteFile(root + "/manifest.json", manifest.dump(), 0644);
  for (auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_directory() && !e.is_symlink()) chmod(e.path().c_str(), 0755);
  }
}

void Seal(const std::string& root) {
  for (auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) continue;
    struct stat st;
    stat(e.path().c_str(), &st);
    chmod(e.path().c_str(), st.st_mode & 07555);
  }
  chmod(root.c_str(), 0555);
}

class WorkspaceTest : public testing::LeasedHomeTest {
 protected:
  void BindStore() {
    SetCoreStoreEngine(testing::NewSqlcipherTestEngine());
    MakeDir(home_.Join("state"));
    ASSERT_TRUE(testing::CreateTestDatabase(home_.Join("state/quorvel.db"), "k", "{}").ok());
    auto store = lease_->OpenCanonicalStore(Background(), "k");
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = *store;
  }
  void TearDown() override { SetCoreStoreEngine(nullptr); }

  std::shared_ptr<CoreStore> store_;
};

// ---- the installed runtime ----

TEST_F(WorkspaceTest, AnInstalledRuntimeIsVerifiedAndPinned) {
  std::string root = home_.Join("runtime");
  WriteTree(root, kProgramFiles, {{"quorvel/bin/python", "python3"}, {"dangling", "nowhere"}});
  auto w = lease_->InspectInstalledWorkspace(Background(), root);
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_TRUE((*w)->Revalidate(Background()).ok());
  // A later change of a file's times alone is noticed.
  struct timespec later[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root + "/lib/site.txt").c_str(), later, 0), 0);
  EXPECT_TRUE((*w)->Revalidate(Background()).Is(ErrRecovery));
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_TRUE((*w)->Revalidate(Background()).Is(ErrRecovery));
}

TEST_F(WorkspaceTest, InstalledRuntimesMustMatchTheirManifest) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const base::Sentinel& want;
  } kCases[] = {
      {"manifest lists itself",
       [](const std::string& r) {
         WriteTree(r, kProgramFiles, {}, {{"files", {{"manifest.json", std::string(64, 'a')}}}});
       },
       ErrInstalledWorkspace},
      {"unlisted file",
       [](const std::string& r) {
         WriteTree(r, kProgramFiles, {});
         WriteFile(r + "/extra", "x");
       },
       ErrInstalledWorkspace},
      {"python3 as a link",
       [](const std::string& r) {
         auto files = kProgramFiles;
         files.erase("quorvel/bin/python3");
         WriteTree(r, files, {{"quorvel/bin/python3", "node"}});
       },
       ErrInstalledWorkspace},
      {"python3 with a second link",
       [](const std::string& r) {
         WriteTree(r, kProgramFiles, {});
         link((r + "/quorvel/bin/python3").c_str(), (r + "/../python-copy").c_str());
       },
       ErrInstalledWorkspace},
      {"newline in a name",
       [](const std::string& r) {
         WriteTree(r, kProgramFiles, {});
         MakeDir(r + "/bad\nname", 0755);
       },
       ErrInstalledWorkspace},
      {"fifo",
       [](const std::string& r) {
         WriteTree(r, kProgramFiles, {});
         mkfifo((r + "/lib/pipe").c_str(), 0644);
       },
       ErrInstalledWorkspace},
      {"version null",
       [](const std::string& r) {
         WriteTree(r, kProgramFiles, {}, {{"version", nullptr}});
       },
       ErrWorkspacePackage},
      {"link target with a trailing slash",
       [](const std::string& r) {
         WriteTree(r, kProgramFiles, {{"l", "lib"}});
         json m = json::parse(ReadText(r + "/manifest.json"));
         m["links"]["l"] = "lib/";
         WriteFile(r + "/manifest.json", m.dump(), 0644);
       },
       ErrInstalledWorkspace},
      {"database hard link",
       [](const std::string& r) {
         WriteTree(r, kProgramFiles, {});
         std::string home = stdfs::path(r).parent_path().string();
         MakeDir(home + "/state");
         WriteFile(home + "/state/quorvel.db", "db");
         link((home + "/state/quorvel.db").c_str(), (r + "/lib/db").c_str());
         json m = json::parse(ReadText(r + "/manifest.json"));
         m["files"]["lib/db"] = base::Sha256Hex("db");
         WriteFile(r + "/manifest.json", m.dump(), 0644);
       },
       ErrRecovery},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Home home;
    auto gate = home.Open();
    auto lease = gate->Admit(Background());
    ASSERT_TRUE(lease.ok());
    std::string root = home.Join("runtime");
    c.make(root);
    auto w = (*lease)->InspectInstalledWorkspace(Background(), root);
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().Is(c.want)) << w.error().message();
  }
}

TEST_F(WorkspaceTest, InstalledRuntimeVariationsThatAreAccepted) {
  std::string root = home_.Join("runtime");
  auto files = kProgramFiles;
  files["lib/\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d.txt"] = "shalom";
  WriteTree(root, files, {}, {}, /*with_links_member=*/false);
  json m = json::parse(ReadText(root + "/manifest.json"));
  std::string upper = m["files"]["lib/site.txt"];
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  m["files"]["lib/site.txt"] = upper;
  WriteFile(root + "/manifest.json", m.dump(), 0644);
  // Given through a symbolic link.
  ASSERT_EQ(symlink(root.c_str(), home_.Join("linked").c_str()), 0);
  auto w = lease_->InspectInstalledWorkspace(Background(), home_.Join("linked"));
  ASSERT_TRUE(w.ok()) << w.error().message();
  // Re-pointing the link at an identical copy fails the root check.
  stdfs::copy(root, home_.Join("copy"), stdfs::copy_options::recursive);
  ASSERT_EQ(unlink(home_.Join("linked").c_str()), 0);
  ASSERT_EQ(symlink(home_.Join("copy").c_str(), home_.Join("linked").c_str()), 0);
  EXPECT_TRUE((*w)->Revalidate(Background()).Is(ErrRecovery));
}

TEST_F(WorkspaceTest, InspectionsYieldToABoundStore) {
  std::string root = home_.Join("runtime");
  WriteTree(root, kProgramFiles, {});
  auto w = lease_->InspectInstalledWorkspace(Background(), root);
  ASSERT_TRUE(w.ok());
  BindStore();
  EXPECT_TRUE(lease_->InspectInstalledWorkspace(Background(), root).error().Is(ErrBusy));
  EXPECT_TRUE((*w)->Close().Is(ErrBusy));
  std::lock_guard<std::mutex> lock(gate_->mu());
  EXPECT_TRUE(lease_->inspectInstalledWorkspaceForUseLocked(Background(), root, true).ok());
}

// ---- documents ----

std::string Descriptor(const std::string& archive, const std::string& manifest_bytes,
                       const std::string& version = "1.0") {
  json d = {{"schema_version", 1},
            {"component", "agent-workspace-v1"},
            {"version", version},
            {"archive_url", std::string(kComponentOrigin) + "/updates/components/sha256/" +
                                archive + "/agent-workspace-v1.tar.gz"},
            {"archive_bytes", 1000},
            {"archive_sha256", archive},
            {"runtime_manifest_sha256", base::Sha256Hex(manifest_bytes)}};
  return d.dump();
}

TEST(WorkspaceDocuments, DescriptorsAreStrict) {
  const std::string archive(64, 'a');
  json valid = json::parse(Descriptor(archive, "m"));
  EXPECT_TRUE(decodeWorkspaceDescriptor(valid.dump()).ok());
  const struct {
    const char* name;
    std::function<void(json&)> change;
  } kCases[] = {
      {"schema null", [](json& d) { d["schema_version"] = nullptr; }},
      {"schema string", [](json& d) { d["schema_version"] = "1"; }},
      {"schema 2", [](json& d) { d["schema_version"] = 2; }},
      {"bytes negative", [](json& d) { d["archive_bytes"] = -1; }},
      {"bytes 1.0", [](json& d) { d["archive_bytes"] = 1.0; }},
      {"bytes 0", [](json& d) { d["archive_bytes"] = 0; }},
      {"bytes above 512 MiB", [](json& d) { d["archive_bytes"] = 536870913; }},
      {"missing key", [](json& d) { d.erase("version"); }},
      {"eighth key", [](json& d) { d["extra"] = 1; }},
      {"version 201 bytes", [](json& d) { d["version"] = std::string(201, 'v'); }},
      {"blank version", [](json& d) { d["version"] = "  "; }},
      {"tab in version", [](json& d) { d["version"] = "a\tb"; }},
      {"U+0085 in version",
       [](json& d) {
         d["version"] =
             "a\xc2\x85"
             "b";
       }},
      {"upper-case digest", [](json& d) { d["runtime_manifest_sha256"] = std::string(64, 'A'); }},
      {"plain http",
       [](json& d) {
         std::string url = d["archive_url"];
         d["archive_url"] = "http" + url.substr(5);
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json d = valid;
    c.change(d);
    EXPECT_TRUE(decodeWorkspaceDescriptor(d.dump()).error().Is(ErrWorkspacePackage));
  }
  json edge = valid;
  edge["version"] = std::string(200, 'v');
  edge["archive_bytes"] = 536870912;
  EXPECT_TRUE(decodeWorkspaceDescriptor(edge.dump() + "  ").ok());
  EXPECT_FALSE(decodeWorkspaceDescriptor(edge.dump() + "{}").ok());
}

TEST(WorkspaceDocuments, ManifestRules) {
  auto manifest = [](std::map<std::string, std::string> links,
                     std::map<std::string, std::string> extra_files = {}) {
    workspaceManifest m;
    m.version = "1";
    for (const auto& [name, bytes] : kProgramFiles) m.files[name] = base::Sha256Hex(bytes);
    for (const auto& [name, bytes] : extra_files) m.files[name] = bytes;
    m.links = std::move(links);
    return m;
  };
  EXPECT_TRUE(
      validateWorkspaceManifest(manifest({{"d/a", "../x"}, {"abs", "/quorvel/bin/sh"}})).ok());
  const struct {
    const char* name;
    workspaceManifest m;
  } kCases[] = {
      {"link escaping", manifest({{"a", "../x"}})},
      {"file below a link", manifest({{"l", "lib"}}, {{"l/x", std::string(64, 'a')}})},
      {"cycle", manifest({{"a", "b"}, {"b", "a"}})},
      {"manifest.json as a file", manifest({}, {{"manifest.json", std::string(64, 'a')}})},
      {"dot slash name", manifest({}, {{"./x", std::string(64, 'a')}})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(validateWorkspaceManifest(c.m).Is(ErrWorkspacePackage));
  }
  // A chain of 128 links passes; 129 do not.
  for (int n : {127, 128}) {
    std::map<std::string, std::string> chain;
    for (int i = 0; i < n; ++i) chain["l" + std::to_string(i)] = "l" + std::to_string(i + 1);
    chain["l" + std::to_string(n)] = "plain";
    SCOPED_TRACE(n);
    EXPECT_EQ(validateWorkspaceManifest(manifest(chain)).ok(), n == 127);
  }
  workspaceManifest missing = manifest({});
  missing.files.erase("quorvel/bin/quorvel-workspace-relay");
  EXPECT_FALSE(validateWorkspaceManifest(missing).ok());
  workspaceManifest stub = manifest({});
  stub.version = kWorkspaceStubVersion;
  EXPECT_FALSE(validateWorkspaceManifest(stub).ok());
}

// ---- packages, the component cache and the generation profile ----

TEST_F(WorkspaceTest, APackageIsInspectedAndRevalidated) {
  std::string root = home_.Join("package");
  WriteTree(root, kProgramFiles, {{"bin/python", "../quorvel/bin/python3"}});
  auto p = lease_->InspectWorkspacePackage(Background(), root, std::nullopt, false);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE((*p)->Revalidate(Background()).ok());
  MakeDir(root + "/new", 0755);
  EXPECT_TRUE((*p)->Revalidate(Background()).Is(ErrRecovery));
  // A sealed inspection refuses owner write bits.
  EXPECT_TRUE(lease_->InspectWorkspacePackage(Background(), root, std::nullopt, true)
                  .error()
                  .Is(ErrWorkspacePackage));
  // A descriptor that names another manifest is refused.
  EXPECT_TRUE(lease_
                  ->InspectWorkspacePackage(Background(), root,
                                            Descriptor(std::string(64, 'a'), "other"), false)
                  .error()
                  .Is(ErrWorkspacePackage));
}

TEST_F(WorkspaceTest, TheComponentCacheResolvesADescriptor) {
  const std::string components = home_.Join("assets/runtime/components");
  std::string descriptor = Descriptor(std::string(64, 'a'), "x");
  EXPECT_TRUE(lease_->InspectWorkspaceComponent(Background(), descriptor)
                  .error()
                  .Is(ErrWorkspaceComponentMissing));
  stdfs::create_directories(components);
  for (const char* d : {"assets", "assets/runtime", "assets/runtime/components"}) {
    chmod(home_.Join(d).c_str(), 0755);
  }
  // An entry whose tree and receipt match the descriptor.
  std::string staging = home_.Join("staging");
  WriteTree(staging + "/agent-workspace-v1", kProgramFiles, {});
  std::string manifest = ReadText(staging + "/agent-workspace-v1/manifest.json");
  std::string archive = base::Sha256Hex("archive bytes");
  descriptor = Descriptor(archive, manifest);
  WriteFile(staging + "/complete.json", json::parse(descriptor).dump(2), 0444);
  Seal(staging + "/agent-workspace-v1");
  chmod(staging.c_str(), 0555);
  ASSERT_EQ(rename(staging.c_str(), (components + "/" + archive).c_str()), 0);
  auto p = lease_->InspectWorkspaceComponent(Background(), descriptor);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE((*p)->hasCache());
  EXPECT_EQ((*p)->path(),
            home_.path() + "/assets/runtime/components/" + archive + "/agent-workspace-v1");
  WriteFile(components + "/installer.lock", "");
  EXPECT_TRUE((*p)->Revalidate(Background()).ok());
  chmod((components + "/" + archive + "/complete.json").c_str(), 0400);
  EXPECT_FALSE((*p)->Revalidate(Background()).ok());
  // A receipt made writable is a corrupt entry for a fresh resolution.
  chmod((components + "/" + archive + "/complete.json").c_str(), 0644);
  EXPECT_TRUE(lease_->InspectWorkspaceComponent(Background(), descriptor)
                  .error()
                  .Is(ErrWorkspaceComponentCorrupt));
  // A name in the cache that is not UTF-8 makes the whole cache unusable.
  WriteFile(components + "/bad\xff", "");
  EXPECT_TRUE(lease_->InspectWorkspaceComponent(Background(), descriptor)
                  .error()
                  .Is(ErrWorkspaceComponentCache));
}

TEST_F(WorkspaceTest, AGenerationProfileResolvesItsFullPackageOrAStub) {
  // Full package inside the generation.
  auto full = testing::SampleGeneration("gen-full");
  full.runtime_version = "1.0";
  full.runtime_files = kProgramFiles;
  full.runtime_links.clear();
  std::string full_root = testing::InstallGeneration(home_.path(), full);
  auto p = lease_->InspectGenerationWorkspace(Background(), full_root);
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_FALSE((*p)->hasCache());
  EXPECT_EQ((*p)->path(), full_root + "/assets/agent-workspace-v1");
  EXPECT_TRUE((*p)->Revalidate(Background()).ok());

  // A stub naming a cached component.
  std::string staging = home_.Join("staging");
  WriteTree(staging + "/agent-workspace-v1", kProgramFiles, {});
  std::string manifest = ReadText(staging + "/agent-workspace-v1/manifest.json");
  std::string archive = base::Sha256Hex("another archive");
  std::string descriptor = Descriptor(archive, manifest);
  WriteFile(staging + "/complete.json", descriptor, 0444);
  Seal(staging + "/agent-workspace-v1");
  chmod(staging.c_str(), 0555);
  stdfs::create_directories(home_.Join("assets/runtime/components"));
  for (const char* d : {"assets", "assets/runtime", "assets/runtime/components"}) {
    chmod(home_.Join(d).c_str(), 0755);
  }
  ASSERT_EQ(rename(staging.c_str(), home_.Join("assets/runtime/components/" + archive).c_str()), 0);
  auto stub = testing::SampleGeneration("gen-stub");
  stub.runtime_version = kWorkspaceStubVersion;
  stub.runtime_files = {{"component.json", descriptor}};
  stub.runtime_links.clear();
  std::string stub_root = testing::InstallGeneration(home_.path(), stub);
  auto s = lease_->InspectGenerationWorkspace(Background(), stub_root);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE((*s)->hasCache());
  EXPECT_TRUE((*s)->hasGeneration());
  EXPECT_TRUE((*s)->Revalidate(Background()).ok());
  testing::EditManifest(stub_root, [](std::string& t) { t += " "; });
  EXPECT_TRUE((*s)->Revalidate(Background()).Is(ErrRecovery));
  EXPECT_TRUE((*s)->Close().ok());
  // After the lease's close, a package is closed too.
  ASSERT_TRUE(lease_->Close().ok());
  EXPECT_TRUE((*p)->Revalidate(Background()).Is(ErrRecovery));
}

}  // namespace
}  // namespace quorvel::runtimeownership
