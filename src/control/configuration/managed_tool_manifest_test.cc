#include "control/configuration/managed_tool_manifest.h"

#include <gtest/gtest.h>

namespace quorvel::configuration {
namespace {

TEST(ManagedToolManifest, DecodesStrictly) {
  std::string valid =
      "schema_version: 2\nversion: \"1\"\nplatform: linux-x86_64\nsource: s\nsha256: ab\n"
      "files:\n  a: b\nlicense: l\nhealth: h\n";
  auto m = DecodeManagedToolManifest(valid);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->files.at("a"), "b");
  EXPECT_TRUE(DecodeManagedToolManifest(valid + "extra: 1\n").error().Is(ErrManagedToolManifest));
  EXPECT_TRUE(DecodeManagedToolManifest(valid + "version: 2\n").error().Is(ErrManagedToolManifest));
  EXPECT_TRUE(DecodeManagedToolManifest("x: &a 1\ny: *a\n").error().Is(ErrManagedToolManifest));
}

}  // namespace
}  // namespace quorvel::configuration
