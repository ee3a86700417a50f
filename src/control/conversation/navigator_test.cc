#include "control/conversation/internal/navigator.h"

#include <gtest/gtest.h>

namespace quorvel::conversation::internal {
namespace {

Family Make(std::string id, std::string name, std::string tier, std::string summary = "Does it.",
            std::vector<std::string> examples = {}) {
  return Family{std::move(id),   std::move(name),     std::move(summary),
                std::move(tier), std::move(examples), {}};
}

size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// The number of families a navigator reports as omitted, 0 without a notice.
size_t Omitted(const std::string& nav) {
  const std::string_view kTail = " additional granted families remain discoverable";
  size_t end = nav.find(kTail);
  if (end == std::string::npos) return 0;
  size_t start = nav.rfind("\u2022 ", end) + std::string_view("\u2022 ").size();
  return std::stoul(nav.substr(start, end - start));
}

TEST(FamilyLine, ShowsAtMostTwoExamples) {
  EXPECT_EQ(familyLine(Make("m", "Messages", "everyday", "Read and send.",
                            {"send a note", "read the chat", "never shown"})),
            "\u2022 Messages \u2014 Read and send. Examples: \u201Csend a note\u201D; "
            "\u201Cread the chat\u201D.\n");
  EXPECT_EQ(familyLine(Make("m", "Messages", "everyday", "Read and send.", {"one"})),
            "\u2022 Messages \u2014 Read and send. Examples: \u201Cone\u201D.\n");
  EXPECT_EQ(familyLine(Make("m", "Messages", "everyday", "Read and send.")),
            "\u2022 Messages \u2014 Read and send.\n");
}

TEST(CapabilityNavigator, EmptyWithoutFamilies) { EXPECT_EQ(capabilityNavigator({}, true), ""); }

TEST(CapabilityNavigator, TiersInOrderWhateverTheInputOrder) {
  const std::vector<Family> families = {
      Make("admin", "Admin", "administrative"), Make("z", "Zeta", "everyday"),
      Make("web", "Web", "specialized"),        Make("b", "Alpha", "everyday"),
      Make("a", "Alpha", "everyday"),
  };
  const std::string nav = capabilityNavigator(families, false);
  const std::vector<std::string_view> kOrder = {
      "Everyday capabilities:\n",
      "\u2022 Alpha \u2014 Does it.\n\u2022 Alpha \u2014 Does it.\n\u2022 Zeta",
      "Specialized capabilities:\n\u2022 Web",
      "Owner and administrative capabilities:\n\u2022 Admin",
  };
  size_t at = 0;
  for (auto text : kOrder) {
    size_t found = nav.find(text, at);
    ASSERT_NE(found, std::string::npos) << text;
    at = found;
  }
  EXPECT_EQ(Omitted(nav), 0u);
  EXPECT_NE(nav.find("complete callable set"), std::string::npos);
  EXPECT_NE(capabilityNavigator(families, true).find("search with tool.search"), std::string::npos);

  // Equal display names are ordered by identifier: "a" before "b".
  std::vector<Family> same = {Make("b", "Alpha", "everyday", "B."),
                              Make("a", "Alpha", "everyday", "A.")};
  const std::string two = capabilityNavigator(same, false);
  EXPECT_LT(two.find("Alpha \u2014 A."), two.find("Alpha \u2014 B."));
}

// Lines of this size leave room for the notice after the last tier.
TEST(CapabilityNavigator, HundredFamiliesStayWithinBudget) {
  std::vector<Family> families;
  const char* kTiers[] = {"everyday", "specialized", "administrative"};
  for (int i = 0; i < 100; ++i) {
    families.push_back(Make("f" + std::to_string(i), "Family " + std::to_string(1000 + i),
                            kTiers[i % 3], std::string(120, 's'), {"do this", "do that"}));
  }
  const std::string nav = capabilityNavigator(families, true);
  EXPECT_LE(nav.size(), kNavigatorBudget);
  const size_t listed = Count(nav, "\u2022 Family ");
  EXPECT_GT(listed, 0u);
  EXPECT_GT(Omitted(nav), 0u);
  EXPECT_EQ(listed + Omitted(nav), 100u);
  // Every tier keeps room of its own.
  EXPECT_NE(nav.find("Owner and administrative capabilities:\n\u2022 Family"), std::string::npos);
}

// Over budget, each tier may only grow the text up to its own limit: 4,544 bytes for the
// first of three tiers, 5,344 for the second, 6,144 for the last. A line that does not fit is
// skipped while a shorter one after it is still written.
TEST(CapabilityNavigator, LaterTiersKeepTheirReserve) {
  std::vector<Family> families = {
      Make("a", "A long one", "everyday", std::string(4000, 'l')),
      Make("b", "B short one", "everyday", "Short."),
  };
  for (int i = 0; i < 40; ++i) {
    families.push_back(Make("s" + std::to_string(i), "Spec " + std::to_string(10 + i),
                            "specialized", std::string(100, 's')));
    families.push_back(Make("o" + std::to_string(i), "Owner " + std::to_string(10 + i),
                            "administrative", std::string(100, 'o')));
  }
  const std::string nav = capabilityNavigator(families, false);
  const size_t specialized = nav.find("Specialized capabilities:");
  const size_t administrative = nav.find("Owner and administrative capabilities:");
  ASSERT_NE(specialized, std::string::npos);
  ASSERT_NE(administrative, std::string::npos);
  EXPECT_LE(specialized, 4544u);
  EXPECT_LE(administrative, 5344u);
  EXPECT_LE(nav.size(), kNavigatorBudget);
  EXPECT_EQ(nav.find("A long one"), std::string::npos);
  EXPECT_NE(nav.find("\u2022 B short one \u2014 Short.\n"), std::string::npos);
  EXPECT_EQ(Count(nav, "\u2022 Spec ") + Count(nav, "\u2022 Owner ") + 1 + Omitted(nav), 82u);
}

TEST(CapabilityNavigator, NoticeLeftOutWhenItDoesNotFit) {
  // Families omitted from the first tier, and a last line that leaves less room than the
  // notice needs.
  std::vector<Family> families = {Make("a", "A long one", "everyday", std::string(6000, 'l')),
                                  Make("o", "Owner", "administrative", "x")};
  const std::string before = capabilityNavigator(families, false);
  const size_t notice = before.size() - before.find("\u2022 1 additional");
  ASSERT_EQ(Omitted(before), 1u);
  // Grow the last line until only 5 bytes of the budget remain after it.
  const size_t grow = kNavigatorBudget - before.size() + notice - 5;
  families[1].Summary += std::string(grow, 'x');
  const std::string after = capabilityNavigator(families, false);
  EXPECT_EQ(after.size(), kNavigatorBudget - 5);
  EXPECT_EQ(Omitted(after), 0u);
  EXPECT_EQ(after.find("A long one"), std::string::npos);
}

TEST(FamilyJSON, MembersInFixedOrder) {
  EXPECT_EQ(familyJSON({}), "[]");
  Family f = Make("m", "Mess\"ages", "everyday", "S.", {"x"});
  f.SearchAliases = {"b", "a"};
  EXPECT_EQ(familyJSON({f, Make("n", "N", "specialized")}),
            R"([{"id":"m","display_name":"Mess\"ages","summary":"S.","tier":"everyday",)"
            R"("intent_examples":["x"],"search_aliases":["b","a"]},)"
            R"({"id":"n","display_name":"N","summary":"Does it.","tier":"specialized",)"
            R"("intent_examples":[],"search_aliases":[]}])");
}

}  // namespace
}  // namespace quorvel::conversation::internal
