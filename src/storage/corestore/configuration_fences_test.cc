// The fence decoder that admits a configuration: bindings, add-ons and links, and every way a
// configuration is refused.
#include "storage/corestore/configuration_fences.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/test_util.h"

namespace quorvel::corestore {
namespace {

// A canonical configuration with the given members (each already canonical).
std::string Config(const std::string& links, const std::string& agents, const std::string& routes,
                   const std::string& version = "20") {
  return R"({"agent_links":)" + links + R"(,"agents":)" + agents + R"(,"routing":{"routes":)" +
         routes + R"(},"schema_version":)" + version + "}";
}

const char kAgents[] = R"({"helper":{},"main":{"addons":["web"]}})";
const char kRoutes[] = R"({"home":{"account":"tg","agent":"main","conversation":"1"}})";

TEST(Fences, DecodesTheBootstrapFixture) {
  auto f = decodeConfigurationFences(testutil::BootstrapConfiguration());
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->bindings.size(), 2u);
  EXPECT_EQ(f->bindings.at(conversationBinding{"telegram-main", "42"}), "helper");
  EXPECT_EQ(f->bindings.at(conversationBinding{"telegram-main", "-1001"}), "main");
  EXPECT_EQ(f->addons.at("main"), (std::vector<std::string>{"calendar", "web"}));
  EXPECT_TRUE(f->addons.at("helper").empty());
  ASSERT_EQ(f->links.at("main").size(), 1u);
  EXPECT_EQ(*f->links.at("main").begin(), (configurationLink{"helper", "ask", 90}));
  EXPECT_EQ(*f->links.at("helper").begin(), (configurationLink{"main", "ask,relay", 120}));
}

TEST(Fences, SameLinkWrittenTwoWays) {
  auto f = decodeConfigurationFences(Config(
      R"([{"from":"main","to":"helper"},{"capabilities":["ask","ask"],"from":"main","timeout_seconds":90,"to":"helper"}])",
      kAgents, kRoutes));
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->links.at("main").size(), 1u);
  // The later of two routes (in name order) for one conversation wins.
  auto g = decodeConfigurationFences(Config(
      "[]", kAgents,
      R"({"a":{"account":"tg","agent":"main","conversation":"1"},"b":{"account":"tg","agent":"helper","conversation":"1"}})"));
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->bindings.at(conversationBinding{"tg", "1"}), "helper");
  // An empty capability list is a link without capabilities; no routes, no bindings.
  auto h = decodeConfigurationFences(
      R"({"agent_links":[{"capabilities":[],"from":"a","to":"b"}],"agents":{},"routing":{},"schema_version":20})");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->links.at("a").begin()->capabilities, "");
  EXPECT_TRUE(h->bindings.empty());
}

TEST(Fences, Refusals) {
  const struct {
    const char* name;
    std::string text;
    const base::Sentinel& want;
  } kCases[] = {
      {"schema 20.0", Config("[]", kAgents, kRoutes, "20.0"), errConfigurationEncoding},
      {"schema 2e1", Config("[]", kAgents, kRoutes, "2e1"), errConfigurationEncoding},
      {"schema 19", Config("[]", kAgents, kRoutes, "19"), errConfigurationEncoding},
      {"not canonical", " " + Config("[]", kAgents, kRoutes), errConfigurationEncoding},
      {"no agent_links", R"({"agents":{},"routing":{},"schema_version":20})",
       errConfigurationEncoding},
      {"agent_links an object", Config("{}", kAgents, kRoutes), errConfigurationEncoding},
      {"routes Home and home",
       Config(
           "[]", kAgents,
           R"({"Home":{"account":"tg","agent":"main","conversation":"1"},"home":{"account":"tg","agent":"main","conversation":"2"}})"),
       errConfigurationEncoding},
      {"route without agent",
       Config("[]", kAgents, R"({"home":{"account":"tg","conversation":"1"}})"),
       errApprovalEncoding},
      {"route that is a string", Config("[]", kAgents, R"({"home":"main"})"), errApprovalEncoding},
      {"route agent null",
       Config("[]", kAgents, R"({"home":{"account":"tg","agent":null,"conversation":"1"}})"),
       errConfigurationEncoding},
      {"routes an array", Config("[]", kAgents, "[]"), errConfigurationEncoding},
      {"agent that is not an object", Config("[]", R"({"main":[]})", kRoutes),
       errConfigurationEncoding},
      {"addons with null", Config("[]", R"({"main":{"addons":[null]}})", kRoutes),
       errConfigurationEncoding},
      {"addons a string", Config("[]", R"({"main":{"addons":"web"}})", kRoutes),
       errConfigurationEncoding},
      {"link entry not an object", Config(R"(["main"])", kAgents, kRoutes), errApprovalEncoding},
      {"link without to", Config(R"([{"from":"main"}])", kAgents, kRoutes), errApprovalEncoding},
      {"unknown capability",
       Config(R"([{"capabilities":["fly"],"from":"main","to":"helper"}])", kAgents, kRoutes),
       errConfigurationEncoding},
      {"negative timeout",
       Config(R"([{"from":"main","timeout_seconds":-1,"to":"helper"}])", kAgents, kRoutes),
       errConfigurationEncoding},
      {"fractional timeout",
       Config(R"([{"from":"main","timeout_seconds":1.5,"to":"helper"}])", kAgents, kRoutes),
       errConfigurationEncoding},
      {"quoted timeout",
       Config(R"([{"from":"main","timeout_seconds":"90","to":"helper"}])", kAgents, kRoutes),
       errConfigurationEncoding},
      {"timeout beyond 64 bits",
       Config(R"([{"from":"main","timeout_seconds":18446744073709551616,"to":"helper"}])", kAgents,
              kRoutes),
       errConfigurationEncoding},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto f = decodeConfigurationFences(c.text);
    ASSERT_FALSE(f.ok());
    EXPECT_TRUE(f.Is(c.want)) << f.error().message();
  }
  EXPECT_TRUE(
      decodeConfigurationFences(
          Config(R"([{"from":"main","timeout_seconds":18446744073709551615,"to":"helper"}])",
                 kAgents, kRoutes))
          .ok());
}

TEST(Fences, ObjectAndSet) {
  EXPECT_TRUE(configurationObject(std::nullopt).Is(errConfigurationEncoding));
  EXPECT_TRUE(configurationObject("[]").Is(errConfigurationEncoding));
  EXPECT_TRUE(configurationObject("{} x").Is(errConfigurationEncoding));
  auto members = configurationObject(R"({"b":[1,{"c":2}],"a":"x"})");
  ASSERT_TRUE(members.ok());
  EXPECT_EQ(members->at("b"), R"([1,{"c":2}])");
  EXPECT_EQ(members->at("a"), R"("x")");
  EXPECT_EQ(*configurationSet(std::nullopt, {"ask"}), (std::vector<std::string>{"ask"}));
  EXPECT_EQ(*configurationSet(R"(["b","a","b","\u0041"])", {}),
            (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_TRUE(configurationSet("null", {}).Is(errConfigurationEncoding));
  EXPECT_TRUE(configurationSet(R"(["a",1])", {}).Is(errConfigurationEncoding));
  EXPECT_TRUE(configurationSet(R"("a")", {}).Is(errConfigurationEncoding));
}

}  // namespace
}  // namespace quorvel::corestore
