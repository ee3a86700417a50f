#include "control/configuration/browser_profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/configuration/testdata/files_fixture.h"

namespace quorvel::configuration {
namespace {

namespace fs = std::filesystem;
using testfiles::Home;
using testfiles::WriteFile;
const base::Context kCtx = base::Context::Background();

std::string KindOf(const base::Status& s) {
  const BrowserProfileRefusal* r = s.ok() ? nullptr : s.error().As<BrowserProfileRefusal>();
  return r == nullptr ? "" : r->kind;
}

void Profile(const Home& home, const std::string& name, const std::string& manifest) {
  WriteFile(home.Join("browser/profiles/" + name + "/profile.yaml"), manifest);
}

TEST(BrowserProfiles, NamesAndDomains) {
  for (std::string ok : std::vector<std::string>{"a", std::string(64, 'b'), "Mix_9-x"}) EXPECT_TRUE(browserProfileName(ok));
  for (std::string bad : std::vector<std::string>{"", std::string(65, 'b'), "a.b", "a/b"}) {
    EXPECT_FALSE(browserProfileName(bad)) << bad;
  }
  EXPECT_EQ(*NormalizeBrowserDomain("  WWW.Example.COM.. "), "www.example.com");
  for (std::string bad : std::vector<std::string>{"a..b", ".", "-a.com", "a-.com", "a_b.com", std::string(64, 'a') + ".com"}) {
    auto got = NormalizeBrowserDomain(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(KindOf(got.status()), "domain");
  }
}

TEST(BrowserProfiles, LoadingManifests) {
  Home home;
  std::string root;
  Profile(home, "empty", "");
  auto empty = LoadBrowserProfile(kCtx, home.path(), "empty", &root);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->Agents.empty());
  EXPECT_EQ(empty->MaxDownloadBytes, 67108864u);
  EXPECT_FALSE(empty->Headed);
  EXPECT_EQ(root, home.Join("browser/profiles/empty"));
  Profile(home, "dup", "allowed_domains: [Example.com, example.COM]\nagents: [b, a]\n");
  auto dup = LoadBrowserProfile(kCtx, home.path(), "dup", &root);
  ASSERT_TRUE(dup.ok()) << dup.error().message();
  EXPECT_EQ(dup->AllowedDomains, std::vector<std::string>{"example.com"});
  EXPECT_EQ(dup->Agents, (std::vector<std::string>{"a", "b"}));
  const struct {
    const char* name;
    const char* manifest;
    const char* kind;
  } kCases[] = {
      {"zero", "max_download_bytes: 0\n", "download_limit"},
      {"too-big", "max_download_bytes: 1073741825\n", "download_limit"},
      {"unknown-key", "comment: x\n", "manifest"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Profile(home, c.name, c.manifest);
    EXPECT_EQ(KindOf(LoadBrowserProfile(kCtx, home.path(), c.name, &root).status()), c.kind);
  }
  Profile(home, "max", "max_download_bytes: 1073741824\n");
  EXPECT_TRUE(LoadBrowserProfile(kCtx, home.path(), "max", &root).ok());
  fs::create_directory_symlink(home.Join("browser/profiles/max"),
                               home.Join("browser/profiles/linked"));
  EXPECT_EQ(KindOf(LoadBrowserProfile(kCtx, home.path(), "linked", &root).status()),
            "root_symlink");
  fs::create_directories(home.Join("browser/profiles/fifo"));
  ::mkfifo(home.Join("browser/profiles/fifo/profile.yaml").c_str(), 0600);
  EXPECT_EQ(KindOf(LoadBrowserProfile(kCtx, home.path(), "fifo", &root).status()), "io");
  fs::create_directories(home.Join("browser/profiles/mlink"));
  fs::create_symlink(home.Join("browser/profiles/max/profile.yaml"),
                     home.Join("browser/profiles/mlink/profile.yaml"));
  EXPECT_EQ(KindOf(LoadBrowserProfile(kCtx, home.path(), "mlink", &root).status()),
            "manifest_symlink");
  EXPECT_EQ(KindOf(LoadBrowserProfile(kCtx, home.path(), "a.b", &root).status()), "name");
}

TEST(BrowserProfiles, ResolveAndWrite) {
  Home home;
  Profile(home, "default", "agents: [main]\nallowed_domains: [example.com]\n");
  auto owner = ResolveBrowserProfile(kCtx, home.path(), "default", "main", "p1", "owner");
  ASSERT_TRUE(owner.ok()) << owner.error().message();
  EXPECT_EQ(owner->name, "default");
  auto member = ResolveBrowserProfile(kCtx, home.path(), "default", "main", "p1", "member");
  ASSERT_TRUE(member.ok()) << member.error().message();
  EXPECT_EQ(member->name.rfind("isolated-", 0), 0u);
  EXPECT_EQ(member->name.size(), 9u + 24u);
  EXPECT_EQ(member->profile.Agents, std::vector<std::string>{"main"});
  EXPECT_EQ(ResolveBrowserProfile(kCtx, home.path(), "default", "main", "p1", "member")->name,
            member->name);
  EXPECT_FALSE(ResolveBrowserProfile(kCtx, home.path(), "default", "", "p1", "owner").ok());
  BrowserProfile p;
  p.Agents = {"z", "a"};
  p.AllowedDomains = {"B.example.com", "b.example.com."};
  ASSERT_TRUE(WriteBrowserProfile(kCtx, home.path(), "default", p).ok());
  EXPECT_EQ(testfiles::ReadFile(home.Join("browser/profiles/default/profile.yaml")),
            R"({"agents":["a","z"],"allowed_domains":["b.example.com"],"max_download_bytes":67108864,"headed":false})");
  p.MaxDownloadBytes = 0;
  EXPECT_FALSE(WriteBrowserProfile(kCtx, home.path(), "default", p).ok());
  EXPECT_FALSE(WriteBrowserProfile(kCtx, home.path(), "missing", BrowserProfile{}).ok());
}

TEST(BrowserProfiles, SocialVideoCookies) {
  Home home;
  Profile(home, "yt", "agents: [main]\nallowed_domains: [youtube.com]\n");
  EXPECT_EQ(KindOf(ValidateSocialYoutubeCookieProfile(kCtx, home.path(), "yt", "other")), "agent");
  EXPECT_EQ(KindOf(ValidateSocialYoutubeCookieProfile(kCtx, home.path(), "yt", "main")), "data");
  fs::create_directories(home.Join("browser/profiles/yt/data/Default/Network"));
  EXPECT_EQ(KindOf(ValidateSocialYoutubeCookieProfile(kCtx, home.path(), "yt", "main")), "cookies");
  fs::create_symlink(home.Join("elsewhere"), home.Join("browser/profiles/yt/data/Default/Cookies"));
  EXPECT_EQ(KindOf(ValidateSocialYoutubeCookieProfile(kCtx, home.path(), "yt", "main")), "cookies");
  WriteFile(home.Join("browser/profiles/yt/data/Default/Network/Cookies"), "db");
  EXPECT_TRUE(ValidateSocialYoutubeCookieProfile(kCtx, home.path(), "yt", "main").ok());
  Profile(home, "sub", "agents: [main]\nallowed_domains: [m.www.youtube.com]\n");
  EXPECT_EQ(KindOf(ValidateSocialYoutubeCookieProfile(kCtx, home.path(), "sub", "main")), "youtube");
  EXPECT_EQ(BrowserImplementationDigest().size(), 64u);
}

}  // namespace
}  // namespace quorvel::configuration
