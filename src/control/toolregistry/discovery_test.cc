#include <gtest/gtest.h>

#include "control/toolregistry/errors.h"
#include "control/toolregistry/internal/testing.h"
#include "control/toolregistry/internal/text.h"
#include "control/toolregistry/registry.h"

namespace quorvel::toolregistry {
namespace {

using testing::MakeFamily;
using testing::Tool;

const base::Context kCtx = base::Context::Background();

View All(const Registry& r) { return r.View(r.Paths()).value(); }

std::vector<std::string> Names(const std::vector<std::string>& specs) {
  std::vector<std::string> out;
  for (const std::string& s : specs) {
    size_t at = s.find(R"("name":")") + 8;
    out.push_back(s.substr(at, s.find('"', at) - at));
  }
  return out;
}

TEST(ProgressiveTools, SmallCatalogueLoadsEverything) {
  std::vector<Descriptor> tools;
  for (int i = 0; i < 32; ++i) tools.push_back(Tool("Misc.tool" + std::to_string(i)));
  Registry small = Registry::New(tools, {}).value();
  auto list = All(small).ProgressiveTools(kCtx, false);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 33u);
  EXPECT_EQ(Names(*list).back(), "tool__batch_call");
  EXPECT_EQ(
      (*list)[0],
      R"({"deferLoading":false,"description":"does Misc.tool0","inputSchema":{"type":"object"},"name":"Misc__tool0","type":"function"})");

  tools.push_back(Tool("Skill.search"));
  Registry large = Registry::New(tools, {}).value();
  auto progressive = All(large).ProgressiveTools(kCtx, false);
  ASSERT_TRUE(progressive.ok());
  EXPECT_EQ(Names(*progressive),
            (std::vector<std::string>{"Skill__search", "tool__search", "tool__describe",
                                      "tool__call", "tool__batch_call"}));
  auto json = All(large).PromptToolsJSON(kCtx, false);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->front(), '[');
}

TEST(ProgressiveTools, AddonAdministrationAndLinkedHistory) {
  Registry r =
      Registry::New({Tool("Quorvel.addon.list"), Tool("agent.history.search"), Tool("Web.fetch")},
                    {})
          .value();
  auto without = All(r).ProgressiveTools(kCtx, false);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(Names(*without),
            (std::vector<std::string>{"Quorvel__addon__list", "tool__search", "tool__describe",
                                      "tool__call", "tool__batch_call"}));
  auto with = All(r).ProgressiveTools(kCtx, true);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(Names(*with)[1], "agent__history__search");
  base::CancelScope scope = base::WithCancel(kCtx);
  scope.Cancel();
  EXPECT_TRUE(All(r).CodexTools(scope).Is(base::ErrCanceled));
  EXPECT_TRUE(View().CodexTools(kCtx).Is(ErrRegistry));
}

TEST(NormalizeSearch, Forms) {
  EXPECT_EQ(internal::normalizeSearch("Workspace.entity.search"), "workspace entity search");
  EXPECT_EQ(internal::normalizeSearch("  ＡＢＣ--déjà_vu!! "), "abc déjà_vu");
  EXPECT_EQ(internal::normalizeSearch("ΟΔΟΣ"), "οδοσ");  // no word-final sigma
  EXPECT_EQ(internal::normalizeSearch("?!..."), "");
  EXPECT_EQ(internal::normalizeSearch("ערוך רשומה"), "ערוך רשומה");
}

class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    Descriptor requester = Tool("Mail.send", "external_write");
    requester.Spec.ApprovalAudience = "requester";
    Descriptor proposal = Tool("Mail.draft", "proposal");
    Family mail = MakeFamily("mail", "Mail");
    mail.SearchAliases = {"email", "letters"};
    registry_ = Registry::New({Tool("Workspace.entity.search"), Tool("Workspace.entity.list"),
                               Tool("Workspace.draft.patch", "reversible_write"),
                               Tool("Web.search", "read_only", {}, "search the web"),
                               Tool("Skill.search"), requester, proposal, Tool("Mail.inbox")},
                              {{"Mail", mail}, {"Web", MakeFamily("web", "Web research")}})
                    .value();
  }
  std::vector<std::string> Found(std::string_view query, int64_t limit = 10,
                                 bool prefer_requester = false) {
    std::vector<std::string> out;
    for (const auto& m : All(registry_).Search(query, limit, prefer_requester).Results) {
      out.push_back(m.Name);
    }
    return out;
  }
  Registry registry_;
};

TEST_F(SearchTest, Ranking) {
  EXPECT_TRUE(Found("?!").empty());
  EXPECT_EQ(Found("Workspace.entity.search").front(), "Workspace.entity.search");
  // Record-editing tools come at tier 3 even though no word matches their text.
  auto edit = Found("edit record");
  ASSERT_GE(edit.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(edit.begin(), edit.begin() + 3),
            (std::vector<std::string>{"Workspace.draft.patch", "Workspace.entity.list",
                                      "Workspace.entity.search"}));
  EXPECT_TRUE(Found("edit").empty());
  // Equal tier and score: path order; the requester's tool first when preferred.
  EXPECT_EQ(Found("mail"), (std::vector<std::string>{"Mail.draft", "Mail.inbox", "Mail.send"}));
  EXPECT_EQ(Found("mail", 10, true),
            (std::vector<std::string>{"Mail.send", "Mail.draft", "Mail.inbox"}));
  EXPECT_EQ(Found("mail", 0).size(), 1u);
  EXPECT_EQ(Found("search", 50).size(), 3u);
  // A query longer than 256 characters is cut first.
  EXPECT_TRUE(Found(std::string(256, ' ') + "mail").empty());
}

TEST_F(SearchTest, FamiliesAndFlags) {
  SearchResult r = All(registry_).Search("email", 10, false);
  ASSERT_EQ(r.Families.size(), 1u);
  EXPECT_EQ(r.Families[0].ID, "mail");
  EXPECT_EQ(r.Results.size(), 3u);  // through the family score alone
  for (const auto& m : r.Results) {
    if (m.Name == "Mail.draft") {
      EXPECT_FALSE(m.HILRequired);  // risk-based proposal
    }
    if (m.Name == "Mail.send") {
      EXPECT_TRUE(m.HILRequired);
    }
  }
  // A family named only by a result's family id is listed.
  SearchResult web = All(registry_).Search("web", 1, false);
  ASSERT_EQ(web.Results.size(), 1u);
  ASSERT_EQ(web.Families.size(), 1u);
  auto json = r.JSON();
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find(R"("family_id":"mail")"), std::string::npos);
}

TEST(Search, AtMostTenFamilies) {
  std::vector<Descriptor> tools;
  std::vector<FamilyBinding> bindings;
  for (int i = 0; i < 11; ++i) {
    std::string name = "Fam" + std::to_string(i);
    tools.push_back(Tool(name + ".tool"));
    Family f = MakeFamily("f" + std::to_string(100 + i), "Shared " + name);
    bindings.push_back({name, f});
  }
  Registry r = Registry::New(tools, bindings).value();
  SearchResult found = All(r).Search("shared", 20, false);
  EXPECT_EQ(found.Results.size(), 11u);
  EXPECT_EQ(found.Families.size(), 10u);
}

TEST_F(SearchTest, Describe) {
  View view = registry_.View({"Web.search", "Workspace.entity.search"}).value();
  auto found = view.Describe("Web.search");
  ASSERT_TRUE(found.ok());
  EXPECT_NE(found->find(R"("family":{)"), std::string::npos);
  EXPECT_NE(found->find(R"("input_schema":{"type":"object"})"), std::string::npos);
  auto no_family = view.Describe("Workspace.entity.search");
  ASSERT_TRUE(no_family.ok());
  EXPECT_NE(no_family->find(R"("family":null)"), std::string::npos);
  for (const char* name : {"search", "Mail.send", "nothing.at.all"}) {
    SCOPED_TRACE(name);
    auto missing = view.Describe(name);
    ASSERT_TRUE(missing.ok());
    EXPECT_NE(missing->find(R"("status":"name_not_found")"), std::string::npos);
  }
  EXPECT_NE(view.Describe("search")->find(R"("name":"Web.search")"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::toolregistry
