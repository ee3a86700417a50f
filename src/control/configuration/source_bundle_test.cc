#include "control/configuration/source_bundle.h"

#include <gtest/gtest.h>

#include "control/configuration/errors.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

TEST(SourceBundle, PathsAndDigest) {
  for (const char* bad : {"agents.d/sub/a.yaml", "config.d/.hidden.yaml", "agents.d/a.yml",
                          "quorvel.yml", "other.d/a.yaml", "agents.d/", "agents.d/.yaml"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(validSourcePath(bad));
  }
  EXPECT_TRUE(validSourcePath("agents.d/my agent.yaml"));
  EXPECT_TRUE(validSourcePath("retention.yaml"));
  EXPECT_EQ(*sourceDigest({}), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_TRUE(sourceDigest({{"quorvel.yaml", "\xff"}}).Is(ErrSourceBundle));
  EXPECT_TRUE(sourceDigest({{"x.yaml", ""}}).Is(ErrSourceBundle));
  EXPECT_TRUE(NewSourceBundle(3, {}).Is(ErrSourceBundle));
}

TEST(SourceBundle, DecodeRoundTripAndRefusals) {
  auto b = NewSourceBundle(2, {{"quorvel.yaml", "schema_version: 20\n"}});
  ASSERT_TRUE(b.ok());
  auto json = EncodeSourceBundle(*b);
  ASSERT_TRUE(json.ok());
  auto back = DecodeSourceBundle(*json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Files, b->Files);
  EXPECT_EQ(back->SHA256, b->SHA256);
  const std::string sha = b->SHA256;
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string files = R"({"quorvel.yaml":"schema_version: 20\n"})";
  const std::string kCases[] = {
      R"({"files":)" + files + R"(,"schema_version":2,"sha256":")" + sha + R"(","x":1})",
      R"({"files":)" + files + R"(,"files":)" + files + R"(,"schema_version":2,"sha256":")" + sha +
          R"("})",
      R"({"files":)" + files + R"(,"schema_version":3,"sha256":")" + sha + R"("})",
      R"({"files":)" + files + R"(,"schema_version":"1","sha256":")" + sha + R"("})",
      R"({"files":null,"schema_version":2,"sha256":")" + sha + R"("})",
      R"({"files":{"quorvel.yaml":null},"schema_version":2,"sha256":")" + sha + R"("})",
      R"({"files":)" + files + R"(,"schema_version":2,"sha256":")" + upper + R"("})",
      "[]",
      "",
  };
  for (const std::string& c : kCases) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(DecodeSourceBundle(c).Is(ErrSourceBundle));
  }
  EXPECT_TRUE(DecodeSourceBundle(R"({"files":)" + files + R"(,"schema_version":2,"sha256":")" +
                                 sha + R"("})")
                  .ok());
}

// A compiler that reads the schema with the strict reader and returns a fixed result.
class FakeCompiler : public SourceCompiler {
 public:
  base::Result<std::string> CompileSource(const base::Context&, const SourceBundle&) override {
    return std::string(R"({"ok":true})");
  }
  base::Status InspectSource(const base::Context&, const SourceBundle&) override {
    return base::Status();
  }
  base::Result<uint16_t> SourceSchema(const base::Context& ctx, std::string_view text) override;
};

}  // namespace
}  // namespace quorvel::configuration

#include "control/configuration/yaml.h"

namespace quorvel::configuration {
namespace {

base::Result<uint16_t> FakeCompiler::SourceSchema(const base::Context& ctx, std::string_view text) {
  return SourceSchemaText(ctx, text);
}

TEST(PrepareSource, LayoutRules) {
  FakeCompiler compiler;
  const std::string s20 = "schema_version: 20\n";
  const std::string s15 = "schema_version: 15\n";
  const struct {
    const char* name;
    uint16_t version;
    SourceFiles files;
    bool ok;
  } kCases[] = {
      {"canonical",
       2,
       {{"quorvel.yaml", s20}, {"owners.yaml", ""}, {"channels.yaml", ""}, {"retention.yaml", ""}},
       true},
      {"canonical without retention",
       2,
       {{"quorvel.yaml", s20}, {"owners.yaml", ""}, {"channels.yaml", ""}},
       false},
      {"schema 20 as legacy", 1, {{"quorvel.yaml", s20}}, false},
      {"schema 15 all roots legacy",
       1,
       {{"quorvel.yaml", s15}, {"owners.yaml", ""}, {"channels.yaml", ""}, {"retention.yaml", ""}},
       false},
      {"schema 15 all roots",
       2,
       {{"quorvel.yaml", s15}, {"owners.yaml", ""}, {"channels.yaml", ""}, {"retention.yaml", ""}},
       true},
      {"schema 15 three roots",
       1,
       {{"quorvel.yaml", s15}, {"owners.yaml", ""}, {"channels.yaml", ""}},
       false},
      {"canonical with overlay",
       2,
       {{"quorvel.yaml", s20},
        {"owners.yaml", ""},
        {"channels.yaml", ""},
        {"retention.yaml", ""},
        {"config.d/x.yaml", ""}},
       false},
      {"legacy with hooks", 1, {{"quorvel.yaml", s15}, {"hooks.d/x.yaml", ""}}, false},
      {"legacy",
       1,
       {{"quorvel.yaml", s15}, {"config.d/x.yaml", ""}, {"agents.d/a.yaml", ""}},
       true},
      {"no main file", 2, {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto b = NewSourceBundle(c.version, c.files);
    ASSERT_TRUE(b.ok());
    auto p = PrepareSource(kCtx, &compiler, *b);
    EXPECT_EQ(p.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(p.Is(ErrSourceBundle)) << p.error().message();
    }
    if (p.ok()) {
      EXPECT_EQ(p->EffectiveJSON(), R"({"ok":true})");
      EXPECT_TRUE(p->BundleJSON().ok());
    }
  }
  EXPECT_TRUE(PrepareSource(kCtx, nullptr, *NewSourceBundle(2, {})).Is(ErrSourceBundle));
}

TEST(SourceSnapshot, ActiveJSONText) {
  EXPECT_EQ(*sourceSnapshot(R"({"b":1,"a":{}})"), "{\n  \"a\": {},\n  \"b\": 1\n}\n");
  EXPECT_EQ(*sourceSnapshot(R"({"a":[1,{"c":"x,y:"}]})"),
            "{\n  \"a\": [\n    1,\n    {\n      \"c\": \"x,y:\"\n    }\n  ]\n}\n");
  EXPECT_TRUE(sourceSnapshot("[1]").Is(ErrPreparedConfiguration));
}

}  // namespace
}  // namespace quorvel::configuration
