#include "control/toolregistry/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "control/toolregistry/errors.h"
#include "control/toolregistry/internal/testing.h"

namespace quorvel::toolregistry {
namespace {

using testing::MakeFamily;
using testing::Tool;

TEST(ValidPath, Rules) {
  const struct {
    const char* path;
    bool root;
    bool want;
  } kCases[] = {
      {"Web.search", false, true},
      {"Ext.my_pkg2.Tool_9.run", false, true},
      {"a_.b", false, true},
      {"", false, false},
      {"", true, true},
      {".Web", false, false},
      {"Web.", false, false},
      {"Web..search", false, false},
      {"Web.im__age", false, false},
      {"Web.search-now", false, false},
      {"Web.sëarch", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ValidPath(c.path, c.root), c.want);
  }
  EXPECT_EQ(WireName("Web.image.search").value(), "Web__image__search");
  EXPECT_TRUE(WireName("Web..x").Is(ErrRegistry));
}

TEST(New, RefusesInvalidDescriptors) {
  auto with = [](std::function<void(Descriptor&)> edit) {
    Descriptor d = Tool("Web.search");
    edit(d);
    return d;
  };
  const struct {
    const char* name;
    std::vector<Descriptor> tools;
  } kCases[] = {
      {"same path twice", {Tool("Web.search"), Tool("Web.search")}},
      {"paths sharing a wire name", {Tool("a_.b"), Tool("a._b")}},
      {"empty segment", {Tool("Web..search")}},
      {"underscores inside a segment", {Tool("Web.a__b")}},
      {"empty implementation digest", {with([](auto& d) { d.Spec.ImplementationDigest = ""; })}},
      {"risk that is an executor", {with([](auto& d) { d.Spec.Risk = "control_plane"; })}},
      {"unknown HIL", {with([](auto& d) { d.Spec.HIL = "always"; })}},
      {"unknown audience", {with([](auto& d) { d.Spec.ApprovalAudience = "anyone"; })}},
      {"unknown executor", {with([](auto& d) { d.Spec.Executor = "cloud"; })}},
      {"not idempotent without effect", {with([](auto& d) { d.Spec.Idempotent = false; })}},
      {"input not JSON", {with([](auto& d) { d.Input = "{"; })}},
      {"input missing", {with([](auto& d) { d.Input = ""; })}},
      {"description not UTF-8", {with([](auto& d) { d.Spec.Description = "\xff"; })}},
      {"capability not UTF-8", {with([](auto& d) { d.Spec.Capabilities = {"\xc3"}; })}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Registry::New(c.tools, {}).Is(ErrRegistry));
  }
}

TEST(New, NormalisesDescriptors) {
  Descriptor d = Tool("Web.search");
  d.Spec.Capabilities = {"web.fetch", "net", "web.fetch"};
  d.Input = "{ \"type\" : \"object\" }";
  d.Spec.Effect.reset();
  auto r = Registry::New({d}, {});
  ASSERT_TRUE(r.ok());
  auto view = r->View({"Web.search"});
  ASSERT_TRUE(view.ok());
  Descriptor stored = view->Descriptor("Web.search").value();
  EXPECT_EQ(stored.Spec.HIL, "risk_based");
  EXPECT_EQ(stored.Spec.ApprovalAudience, "owner");
  EXPECT_EQ(stored.Spec.Executor, "control_plane");
  EXPECT_EQ(stored.Spec.Capabilities, (std::vector<std::string>{"net", "web.fetch"}));
  EXPECT_EQ(stored.Input, R"({"type":"object"})");
  EXPECT_FALSE(stored.Spec.Effect.has_value());
  auto json = DescriptorJSON(stored);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("effect":null)"), std::string::npos);
  EXPECT_NE(json->find(R"("roots":[])"), std::string::npos);
}

TEST(New, DigestIgnoresOrderAndNormalisation) {
  Descriptor a = Tool("Web.search");
  Descriptor b = Tool("Web.image.search");
  FamilyBinding web{"Web", MakeFamily("web", "Web")};
  auto one = Registry::New({a, b}, {web}).value();
  auto two = Registry::New({b, a}, {web, web}).value();
  EXPECT_EQ(one.Digest(), two.Digest());
  EXPECT_EQ(one.Digest().size(), 64u);
  Descriptor a_spaced = a;
  a_spaced.Input = "{\"type\":  \"object\"}";
  a_spaced.Spec.HIL = "risk_based";
  a_spaced.Spec.Capabilities = {"x", "x"};
  Descriptor a_once = a;
  a_once.Spec.Capabilities = {"x"};
  EXPECT_EQ(Registry::New({a_spaced, b}, {web}).value().Digest(),
            Registry::New({a_once, b}, {web}).value().Digest());
  Descriptor changed = a;
  changed.Spec.Description += "!";
  EXPECT_NE(Registry::New({changed, b}, {web}).value().Digest(), one.Digest());
  EXPECT_NE(Registry::New({a, b}, {}).value().Digest(), one.Digest());
  EXPECT_EQ(Registry().Digest(), "");
}

TEST(New, RefusesInvalidBindings) {
  const std::vector<Descriptor> tools = {Tool("Web.search"), Tool("Webhook.send")};
  auto family = [](std::function<void(Family&)> edit) {
    Family f = MakeFamily("web", "Web");
    edit(f);
    return f;
  };
  const struct {
    const char* name;
    std::vector<FamilyBinding> bindings;
  } kCases[] = {
      {"prefix covers no tool", {{"Mail", MakeFamily("mail", "Mail")}}},
      {"prefix merely begins the segment", {{"Webh", MakeFamily("w", "W")}}},
      {"invalid prefix", {{"Web.", MakeFamily("web", "Web")}}},
      {"prefix bound to two families",
       {{"Web", MakeFamily("web", "Web")}, {"Web", MakeFamily("web2", "Web")}}},
      {"one id, two families",
       {{"Web", MakeFamily("web", "Web")}, {"Webhook", MakeFamily("web", "Hooks")}}},
      {"seven intent examples", {{"Web", family([](Family& f) {
                                    f.IntentExamples = {"a", "b", "c", "d", "e", "f", "g"};
                                  })}}},
      {"thirteen aliases", {{"Web", family([](Family& f) {
                               for (int i = 0; i < 13; ++i)
                                 f.SearchAliases.push_back("alias" + std::to_string(i));
                             })}}},
      {"aliases differing in case", {{"Web", family([](Family& f) {
                                        f.SearchAliases = {"Search", "search"};
                                      })}}},
      {"display name with a trailing blank",
       {{"Web", family([](Family& f) { f.DisplayName = "Web "; })}}},
      {"summary with a bidi override",
       {{"Web", family([](Family& f) { f.Summary = "abc\u202Edef"; })}}},
      {"summary with a control character",
       {{"Web", family([](Family& f) { f.Summary = "abc\x01"; })}}},
      {"display name of 65 characters",
       {{"Web", family([](Family& f) { f.DisplayName = std::string(65, 'x'); })}}},
      {"id beginning with a dot", {{"Web", family([](Family& f) { f.ID = ".web"; })}}},
      {"unknown tier", {{"Web", family([](Family& f) { f.Tier = "daily"; })}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Registry::New(tools, c.bindings).Is(ErrRegistry));
  }
  Family unicode = MakeFamily("web", "Wéb ✓ 网页");
  unicode.DisplayName += std::string(56, 'x');  // 64 characters, more bytes
  EXPECT_TRUE(unicode.Validate().ok());
}

class ViewTest : public ::testing::Test {
 protected:
  ViewTest()
      : registry_(Registry::New({Tool("Web.search"), Tool("Skill.search"), Tool("Web.image.search"),
                                 Tool("Workspace.fs.list"), Tool("Workspace.entity.search"),
                                 Tool("Workspace.fs.read"), Tool("Workspace.exec.run")},
                                {{"Workspace.fs", MakeFamily("files", "Files")},
                                 {"Workspace.exec", MakeFamily("exec", "Exec")},
                                 {"Web", MakeFamily("web", "Web")}})
                      .value()) {}
  Registry registry_;
};

TEST_F(ViewTest, Resolve) {
  View view =
      registry_.View({"Web.search", "Web.image.search", "Workspace.fs.list", "Web.search"}).value();
  EXPECT_EQ(view.Paths(),
            (std::vector<std::string>{"Web.image.search", "Web.search", "Workspace.fs.list"}));
  const struct {
    const char* query;
    const char* scope;
    const char* want;  // empty: error
    const base::Sentinel* err;
  } kCases[] = {
      {"search", "", "", &ErrAmbiguous},  // Skill.search is registered though not granted
      {"Web.search", "", "Web.search", nullptr},
      {"Skill.search", "", "", &ErrNotGranted},
      {"nothing", "", "", &ErrUnknown},
      {"image.search", "", "Web.image.search", nullptr},
      {"search", "Web", "Web.search", nullptr},
      {"", "Web.search", "Web.search", nullptr},
      {"list", "Workspace.fs", "Workspace.fs.list", nullptr},
      {"read", "", "", &ErrNotGranted},
      {"x", "bad..scope", "", &ErrRegistry},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.query) + " in " + c.scope);
    auto got = view.Resolve(c.query, c.scope);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.Is(*c.err));
    }
  }
  EXPECT_EQ(view.ResolveWire("Web__image__search").value(), "Web.image.search");
  EXPECT_TRUE(view.ResolveWire("Skill__search").Is(ErrNotGranted));
  EXPECT_TRUE(view.ResolveWire("Mail__send").Is(ErrUnknown));
  EXPECT_TRUE(View().ResolveWire("Web__search").Is(ErrRegistry));
  EXPECT_TRUE(view.Descriptor("Skill.search").Is(ErrNotGranted));
  EXPECT_TRUE(view.Descriptor("Mail.send").Is(ErrNotGranted));
  EXPECT_TRUE(View().Descriptor("Web.search").Is(ErrNotGranted));
  EXPECT_TRUE(registry_.View({"Mail.send"}).Is(ErrUnknown));
  EXPECT_TRUE(Registry().View({}).Is(ErrRegistry));
}

TEST_F(ViewTest, FamilyFor) {
  View view = registry_.View({"Workspace.fs.list", "Workspace.entity.search"}).value();
  EXPECT_EQ(view.FamilyFor("Workspace.fs.list").value()->ID, "files");
  EXPECT_FALSE(view.FamilyFor("Workspace.entity.search").value().has_value());
  EXPECT_TRUE(view.FamilyFor("Web.search").Is(ErrNotGranted));
}

}  // namespace
}  // namespace quorvel::toolregistry
