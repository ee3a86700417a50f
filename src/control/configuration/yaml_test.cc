#include "control/configuration/yaml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/testing_home.h"
#include "testing/temp_dir.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

std::string Json(std::string_view text) {
  auto r = ParseSourceYAML(kCtx, text, "f.yaml");
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : std::string();
}

std::string Nested(int lists) { return std::string(lists, '[') + std::string(lists, ']'); }

TEST(StrictYAML, RefusesMalformedSources) {
  const std::string kPrefix = "invalid strict configuration YAML: f.yaml";
  const struct {
    const char* name;
    std::string text;
    std::string want;  // the message after the prefix
  } kCases[] = {
      {"invalid UTF-8", "a: \xff\n", ": invalid encoding or byte limit exceeded"},
      {"syntax error", "a: [\n", ":2:1: malformed document"},
      {"syntax error inside", "a: 1\nb:\n  c: 1\n   d: 2\n", ":4:5: malformed document"},
      {"second document", "a: 1\n---\nb: 2\n", ":2:1: multiple or malformed trailing documents"},
      {"YAML 2.0", "%YAML 2.0\n---\na: 1\n", ":1:1: malformed document"},
      {"anchor", "k: &x 1\n", ":1:4: anchors, aliases and explicit tags are forbidden"},
      {"alias", "a: 1\nk: *x\n", ":2:4: anchors, aliases and explicit tags are forbidden"},
      {"explicit tag", "k: !!str 1\n", ":1:4: anchors, aliases and explicit tags are forbidden"},
      {"non-specific tag", "k: ! 1\n", ":1:4: anchors, aliases and explicit tags are forbidden"},
      {"non-specific tag on a list", "k: ! [1]\n",
       ":1:4: anchors, aliases and explicit tags are forbidden"},
      {"anchored key", "&a k: 1\n", ":1:1: invalid mapping key or node limit exceeded"},
      {"merge key", "<<: {a: 1}\n", ":1:1: merge keys are forbidden"},
      {"duplicate key", "a: 1\nb:\n  c: 1\n  c: 2\n", ":4:3: duplicate mapping key"},
      {"null key", "~: 1\n", ":1:1: mapping keys cannot be null"},
      {"NULL key", "NULL: 1\n", ":1:1: mapping keys cannot be null"},
      {"collection key", "? [a]\n: 1\n", ":1:3: mapping keys must be strings"},
      {"infinity", "v: .inf\n", ":1:4: non-finite number"},
      {"overflow", "v: 1e400\n", ":1:4: non-finite number"},
      {"outdented continuation", "k: \"abc\ndef\"\n", ":1:4: outdented quoted scalar continuation"},
      {"outdented in list", "- 'abc\ndef'\n", ":1:3: outdented quoted scalar continuation"},
      {"too deep", "k: " + Nested(65) + "\n", ":1:67: depth limit exceeded"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = ParseSourceYAML(kCtx, c.text, "f.yaml");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrSourceYAML));
    EXPECT_EQ(r.error().message(), kPrefix + c.want);
    const YAMLRefusal* detail = r.error().As<YAMLRefusal>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->label, "f.yaml");
  }
}

TEST(StrictYAML, ResolvesScalars) {
  const struct {
    const char* text;
    const char* want;
  } kCases[] = {
      {"", "null"},
      {"# only a comment\n\n", "null"},
      {"v: NULL", R"({"v":null})"},
      {"v: ~", R"({"v":null})"},
      {"v:", R"({"v":null})"},
      {"v: 'null'", R"({"v":"null"})"},
      {"v: TRUE", R"({"v":true})"},
      {"v: yes", R"({"v":"yes"})"},
      {"v: 0755", R"({"v":755.0})"},
      {"v: 0o755", R"({"v":493})"},
      {"v: 0x1F", R"({"v":31})"},
      {"v: 1_000", R"({"v":1000})"},
      {"v: +7", R"({"v":7})"},
      {"v: 1__0", R"({"v":"1__0"})"},
      {"v: 0x", R"({"v":"0x"})"},
      {"v: 9223372036854775808", R"({"v":9223372036854775808})"},
      {"v: -9223372036854775809", R"({"v":-9.223372036854776e+18})"},
      {"v: 1.50", R"({"v":1.5})"},
      {"v: 3.", R"({"v":3.0})"},
      {"v: .5", R"({"v":0.5})"},
      {"v: 1e3", R"({"v":1000.0})"},
      {"v: 2001-12-14", R"({"v":"2001-12-14"})"},
      {"'<<': 1", R"({"<<":1})"},
      {"1: a\n01: b\ntrue: c", R"({"01":"b","1":"a","true":"c"})"},
      {"%YAML 1.2\n---\na: 1\n", R"({"a":1})"},
      {"%YAML 1.9 # note\n---\na: 1\n", R"({"a":1})"},
      {"k: \"abc\n  def\"\n", R"({"k":"abc def"})"},
      {"k: \"abc\n\n  def\"\n", R"({"k":"abc\ndef"})"},
      {"- '''a'''\n", R"(["'a'"])"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Json(c.text), c.want);
  }
}

TEST(StrictYAML, LineSeparatorsAreContent) {
  // U+2028 inside plain and quoted scalars stays; positions do not count it as a break.
  const std::string ls = "\xE2\x80\xA8";
  auto v = parseSourceYAML(kCtx, "a: x" + ls + "y\nb: 'p" + ls + "q'\na: 2\n", "f.yaml");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(),
            "invalid strict configuration YAML: f.yaml:3:1: duplicate mapping key");
  auto ok = parseSourceYAML(kCtx, "a: x" + ls + "y\nb: 'p" + ls + "q'\n", "f.yaml");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Find("a")->text(), "x" + ls + "y");
  EXPECT_EQ(ok->Find("b")->text(), "p" + ls + "q");
  // Private-use characters already in the text never read as a protected break.
  const std::string pua = "\xEE\x80\x80";  // U+E000
  auto mixed = parseSourceYAML(kCtx, "a: " + pua + pua + "n" + ls + "x\n", "f.yaml");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->Find("a")->text(), pua + pua + "n" + ls + "x");
}

TEST(StrictYAML, Limits) {
  std::string text = "k: '" + std::string(kMaxYAMLBytes - 6, 'x') + "'\n";
  ASSERT_EQ(text.size(), kMaxYAMLBytes);
  EXPECT_TRUE(parseSourceYAML(kCtx, text, "f.yaml").ok());
  text.insert(4, "x");
  auto big = parseSourceYAML(kCtx, text, "f.yaml");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(),
            "invalid strict configuration YAML: f.yaml: invalid encoding or byte limit exceeded");

  EXPECT_TRUE(parseSourceYAML(kCtx, Nested(64), "f.yaml").ok());
  EXPECT_EQ(parseSourceYAML(kCtx, Nested(65), "f.yaml").error().As<YAMLRefusal>()->reason,
            "depth limit exceeded");

  std::string many = "[";
  for (int i = 0; i < kMaxYAMLNodes; ++i) many += i == 0 ? "0" : ",0";
  many += "]";
  auto nodes = parseSourceYAML(kCtx, many, "f.yaml");
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().As<YAMLRefusal>()->reason, "node limit exceeded");
  many.replace(many.size() - 3, 2, "");  // one item fewer
  EXPECT_TRUE(parseSourceYAML(kCtx, many, "f.yaml").ok());
}

TEST(StrictYAML, TypedPath) {
  auto contract = DecodeTypeRegistry(
      R"({"input":{"$defs":{"Flag":{"type":"boolean"}},"type":"object","properties":{)"
      R"("port":{"type":"string"},"flag":{"$ref":"#/$defs/Flag"},"n":{"type":"integer"},)"
      R"("o":{"type":"object","properties":{}}}},"output":{}})");
  ASSERT_TRUE(contract.ok());
  const TypeContract* c = contract->get();
  auto parse = [&](std::string_view text) {
    return parseSourceYAMLAs(kCtx, text, "f.yaml", c, c->input.get());
  };
  EXPECT_EQ(parse("port: 8080")->Find("port")->text(), "8080");
  EXPECT_EQ(parse("port: true")->Find("port")->text(), "true");
  EXPECT_TRUE(parse("flag: 'TRUE'")->Find("flag")->boolean());
  EXPECT_EQ(parse("n: '42'")->Find("n")->text(), "42");
  EXPECT_EQ(parse("n: 0x10")->Find("n")->text(), "16");
  EXPECT_EQ(parse("n: -1").error().message(),
            "invalid strict configuration YAML: f.yaml:1:4: invalid unsigned integer");
  EXPECT_EQ(parse("n: 1.5").error().As<YAMLRefusal>()->reason, "invalid typed integer");
  EXPECT_EQ(parse("flag: maybe").error().As<YAMLRefusal>()->reason, "invalid typed boolean");
  EXPECT_EQ(parse("o: [1]").error().As<YAMLRefusal>()->reason,
            "typed structures require a mapping");
  EXPECT_TRUE(parse("port: null")->Find("port")->is_null());
}

TEST(StrictYAML, SchemaText) {
  EXPECT_EQ(*SourceSchemaText(kCtx, "schema_version: 20\n"), 20);
  EXPECT_EQ(*SourceSchemaText(kCtx, "schema_version: 0x14\n"), 20);
  for (const char* bad : {"schema_version: '20'\n", "schema_version: 20.0\n",
                          "schema_version: 70000\n", "schema_version: -1\n", "- 20\n", "x: 1\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(SourceSchemaText(kCtx, bad).Is(ErrSourceBundle));
  }
  EXPECT_TRUE(SourceSchemaText(kCtx, "a: [").Is(ErrSourceYAML));
}

TEST(StrictYAML, CancelledContext) {
  auto scope = base::WithCancel(kCtx);
  scope.Cancel();
  EXPECT_TRUE(ParseSourceYAML(scope.context(), "a: 1", "f.yaml").Is(base::ErrCanceled));
  EXPECT_TRUE(ParseSourceYAML(scope.context(), "a: [", "f.yaml").Is(base::ErrCanceled));
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A malformed file in a home on disk: composition refuses it with the file's label and
// position, and no file in the home changes.
TEST(StrictYAML, MalformedHomeFileLeavesTheDiskAlone) {
  quorvel::testing::TempDir dir;
  const std::filesystem::path config = std::filesystem::path(dir.path()) / "config";
  SourceFiles home = testhome::ReadHome("home");
  home["agents.d/notes.yaml"] =
      "display_name: Notes\ninstructions: Keep notes.\n# a comment\n\nroutes: {}\nroutes: {}\n";
  for (const auto& [path, text] : home) {
    std::filesystem::create_directories((config / path).parent_path());
    std::ofstream(config / path, std::ios::binary) << text;
  }
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> before;
  for (const auto& e : std::filesystem::recursive_directory_iterator(config)) {
    if (e.is_regular_file()) before[e.path().string()] = {ReadFile(e.path()), e.last_write_time()};
  }
  SourceFiles read;
  for (const auto& [path, text] : home) read[path] = ReadFile(config / path);
  auto bundle = NewSourceBundle(2, read);
  ASSERT_TRUE(bundle.ok());
  auto r = ComposeSourceFiles(kCtx, *bundle, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid strict configuration YAML: agents.d/notes.yaml:6:1: duplicate mapping key");
  std::map<std::string, std::pair<std::string, std::filesystem::file_time_type>> after;
  for (const auto& e : std::filesystem::recursive_directory_iterator(config)) {
    if (e.is_regular_file()) after[e.path().string()] = {ReadFile(e.path()), e.last_write_time()};
  }
  EXPECT_EQ(before, after);
}

}  // namespace
}  // namespace quorvel::configuration
