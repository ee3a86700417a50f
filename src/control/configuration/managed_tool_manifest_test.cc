#include "control/configuration/managed_tool_manifest.h"

#include <gtest/gtest.h>

namespace quorvel::configuration {
namespace {

const std::string kRequired =
    "schema_version: 2\nversion: \"1\"\nplatform: linux-x86_64\nsource: s\nsha256: ab\n"
    "license: l\nhealth: h\n";

TEST(ManagedToolManifest, DecodesStrictly) {
  auto m = DecodeManagedToolManifest(kRequired + "files:\n  a: b\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->files.at("a"), "b");
  EXPECT_EQ(m->schema_version, 2u);
  auto extra = DecodeManagedToolManifest(kRequired + "comment: dropped\n");
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra->files.empty());
  EXPECT_TRUE(DecodeManagedToolManifest(kRequired + "version: 2\n").error().Is(ErrManagedToolManifest));
  EXPECT_TRUE(DecodeManagedToolManifest("x: &a 1\ny: *a\n").error().Is(ErrManagedToolManifest));
}

TEST(ManagedToolManifest, FormsOfTheMembers) {
  const std::string rest =
      "platform: p\nsource: s\nsha256: ab\nlicense: l\nhealth: h\n";
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } kCases[] = {
      {"empty", "", false},
      {"files null", kRequired + "files: null\n", true},
      {"schema 65536", "schema_version: 65536\nversion: v\n" + rest, false},
      {"schema negative", "schema_version: -1\nversion: v\n" + rest, false},
      {"schema quoted", "schema_version: \"2\"\nversion: v\n" + rest, true},
      {"file value list", kRequired + "files:\n  a: [1]\n", false},
      {"file value map", kRequired + "files:\n  a: {b: c}\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeManagedToolManifest(c.text);
    EXPECT_EQ(m.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(m.error().Is(ErrManagedToolManifest));
    }
  }
  auto text = DecodeManagedToolManifest("schema_version: 2\nversion: 1.10\n" + rest +
                                        "files:\n  a: 10\n");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->version, "1.10");
  EXPECT_EQ(text->files.at("a"), "10");
  base::CancelScope cancelled = base::WithCancel(base::Context::Background());
  cancelled.Cancel();
  EXPECT_TRUE(DecodeManagedToolManifest(cancelled, kRequired).Is(base::ErrCanceled));
}

}  // namespace
}  // namespace quorvel::configuration
