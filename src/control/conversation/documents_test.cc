#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "control/conversation/compose.h"
#include "control/conversation/errors.h"
#include "control/conversation/projection.h"
#include "testing/temp_dir.h"

namespace quorvel::conversation {
namespace {

const base::Context kCtx = base::Context::Background();

void Write(const std::string& path, std::string_view text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A home with house.md, and persona.md, tools.md and heartbeat.md of agent "main".
class LoadDocumentsTest : public ::testing::Test {
 protected:
  LoadDocumentsTest() {
    ::mkdir(home_.Join("agents").c_str(), 0700);
    ::mkdir(Agent("").c_str(), 0700);
    Write(home_.Join("house.md"), "The house.");
    Write(Agent("persona.md"), "A persona.");
    Write(Agent("tools.md"), "Tool notes.");
    Write(Agent("heartbeat.md"), "Never read.");
  }
  std::string Agent(const std::string& name) const { return home_.Join("agents/main/" + name); }
  Projection Make(bool onboarding = true) const {
    PromptInput in;
    in.Destination = "whatsapp";
    in.Documents.OnboardingAllowed = onboarding;
    return Projection(in, nullptr, "main");
  }

  testing::TempDir home_;
};

TEST_F(LoadDocumentsTest, ReadsEveryDocument) {
  Projection p = Make();
  ASSERT_TRUE(p.LoadDocuments(kCtx, home_.path(), "main").ok());
  const Documents& d = p.Input.Documents;
  EXPECT_TRUE(d.HousePresent);
  EXPECT_EQ(d.House, "The house.");
  EXPECT_EQ(d.Persona, "A persona.");
  EXPECT_EQ(d.Tools, "Tool notes.");
  EXPECT_TRUE(d.HeartbeatPresent);
}

TEST_F(LoadDocumentsTest, PresenceWithoutText) {
  // Not an owner on a private surface: house.md is reported present, its text not loaded.
  Projection p = Make(/*onboarding=*/false);
  ::unlink(Agent("tools.md").c_str());
  ::unlink(Agent("heartbeat.md").c_str());
  Write(Agent("persona.md"), "");
  ASSERT_TRUE(p.LoadDocuments(kCtx, home_.path(), "main").ok());
  const Documents& d = p.Input.Documents;
  EXPECT_TRUE(d.HousePresent);
  EXPECT_FALSE(d.House);
  EXPECT_EQ(d.Persona, "");  // an empty file is present
  EXPECT_FALSE(d.Tools);
  EXPECT_FALSE(d.HeartbeatPresent);

  // Nothing at all: every document absent, no error.
  testing::TempDir empty;
  Projection bare = Make();
  ASSERT_TRUE(bare.LoadDocuments(kCtx, empty.path(), "main").ok());
  EXPECT_FALSE(bare.Input.Documents.HousePresent);
  EXPECT_FALSE(bare.Input.Documents.Persona);
}

TEST_F(LoadDocumentsTest, RemovesOnlyBidirectionalFormatting) {
  Write(Agent("persona.md"), "a\u200Fb \u202Ec\u2066d\n\u200Be");
  Projection p = Make();
  ASSERT_TRUE(p.LoadDocuments(kCtx, home_.path(), "main").ok());
  EXPECT_EQ(p.Input.Documents.Persona, "ab cd\n\u200Be");  // U+200B is no bidi control
}

// Every unsafe or malformed house.md refuses the whole load, and the documents stay as
// they were.
TEST_F(LoadDocumentsTest, RefusesBadHouseDocument) {
  const std::string house = home_.Join("house.md");
  const struct {
    const char* name;
    std::function<void()> make;
  } kCases[] = {
      {"mode 0644", [&] { Write(house, "x", 0644); }},
      {"group-writable", [&] { Write(house, "x", 0620); }},
      {"symbolic link",
       [&] {
         Write(home_.Join("real.md"), "x");
         ::unlink(house.c_str());
         ASSERT_EQ(::symlink(home_.Join("real.md").c_str(), house.c_str()), 0);
       }},
      {"directory",
       [&] {
         ::unlink(house.c_str());
         ASSERT_EQ(::mkdir(house.c_str(), 0700), 0);
       }},
      {"named pipe",
       [&] {
         ::unlink(house.c_str());
         ASSERT_EQ(::mkfifo(house.c_str(), 0600), 0);
       }},
      {"one byte over 64 KiB", [&] { Write(house, std::string(65537, 'a')); }},
      {"invalid UTF-8", [&] { Write(house, "ok \xC3\x28"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::rmdir(house.c_str());
    ::unlink(house.c_str());
    c.make();
    Projection p = Make();
    p.Input.Documents.Persona = "earlier";
    auto status = p.LoadDocuments(kCtx, home_.path(), "main");
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.Is(ErrPrompt)) << status.message();
    EXPECT_EQ(p.Input.Documents.Persona, "earlier");
    EXPECT_FALSE(p.Input.Documents.HousePresent);
  }
  // Exactly 64 KiB is still a document.
  ::unlink(house.c_str());
  Write(house, std::string(65536, 'a'));
  Projection p = Make();
  EXPECT_TRUE(p.LoadDocuments(kCtx, home_.path(), "main").ok());
}

TEST_F(LoadDocumentsTest, FailureOfALaterDocumentChangesNothing) {
  Write(Agent("tools.md"), "x", 0644);
  Projection p = Make();
  p.Input.Documents.Persona = "earlier";
  auto status = p.LoadDocuments(kCtx, home_.path(), "main");
  EXPECT_TRUE(status.Is(ErrPrompt));
  EXPECT_FALSE(p.Input.Documents.HousePresent);
  EXPECT_FALSE(p.Input.Documents.House);
  EXPECT_EQ(p.Input.Documents.Persona, "earlier");
}

TEST_F(LoadDocumentsTest, RefusesBadArgumentsBeforeReading) {
  // A persona that would fail the load shows that no file was touched.
  Write(Agent("persona.md"), "x", 0644);
  const struct {
    const char* name;
    std::string home;
    std::string agent;
  } kCases[] = {
      {"relative home", "home", "main"},
      {"empty home", "", "main"},
      {"agent with a slash", home_.path(), "main/../main"},
      {"agent with a dot", home_.path(), "ma.in"},
      {"empty agent", home_.path(), ""},
      {"another agent", home_.path(), "helper"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Projection p = Make();
    auto status = p.LoadDocuments(kCtx, c.home, c.agent);
    EXPECT_TRUE(status.Is(ErrPrompt)) << status.message();
  }
}

TEST_F(LoadDocumentsTest, CancelledContext) {
  base::CancelScope scope = base::WithCancel(kCtx);
  scope.Cancel();
  Projection p = Make();
  EXPECT_TRUE(p.LoadDocuments(scope.context(), home_.path(), "main").Is(base::ErrCanceled));
  EXPECT_FALSE(p.Input.Documents.HousePresent);
}

// The whole road of a turn's instructions from the home: a house.md that is group-readable,
// or a link, fails the composition before any text exists.
TEST_F(LoadDocumentsTest, UnsafeHouseFailsTheComposition) {
  auto compose = [&]() -> base::Result<ComposedPrompt> {
    Projection p = Make();
    QUORVEL_RETURN_IF_ERROR(p.LoadDocuments(kCtx, home_.path(), "main"));
    return ComposePrompt(kCtx, p.Input);
  };
  auto good = compose();
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_NE(good->Instructions.find("The house."), std::string::npos);

  Write(home_.Join("house.md"), "The house.", 0644);
  EXPECT_TRUE(compose().Is(ErrPrompt));

  Write(home_.Join("elsewhere.md"), "The house.");
  ::unlink(home_.Join("house.md").c_str());
  ASSERT_EQ(::symlink("elsewhere.md", home_.Join("house.md").c_str()), 0);
  EXPECT_TRUE(compose().Is(ErrPrompt));
}

}  // namespace
}  // namespace quorvel::conversation
