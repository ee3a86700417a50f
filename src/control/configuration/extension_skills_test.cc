#include "control/configuration/extension_skills.h"

#include <gtest/gtest.h>

#include "control/configuration/errors.h"

namespace quorvel::configuration {
namespace {

const base::Context kCtx = base::Context::Background();

Value Decode(std::string_view text, bool compact) {
  auto r = DecodeExtensionSkillManifest(kCtx, text, compact);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : Value();
}

std::string J(const Value* v) { return v == nullptr ? "<absent>" : marshalConfigurationValue(*v); }

const char* kFull = "id: p\nversion: 1.10\nnamespace: n\nkelm_api_version: 1\ndigest: ''\n";

TEST(ExtensionSkillManifest, FullDefaults) {
  Value v = Decode(kFull, false);
  EXPECT_EQ(v.map().size(), 10u);
  EXPECT_EQ(J(v.Find("version")), R"("1.10")");
  EXPECT_EQ(
      J(v.Find("provenance")),
      R"({"authors":[],"license":null,"private":false,"repository_commit":null,"repository_subdir":null,"repository_tree_digest":null,"repository_url":null,"source":null})");
  EXPECT_EQ(J(v.Find("addons")), "{}");
  EXPECT_EQ(J(v.Find("required_secrets")), "[]");
}

TEST(ExtensionSkillManifest, CompactDefaultsAndSets) {
  Value v = Decode("id: p\nversion: '1'\n", true);
  EXPECT_EQ(J(v.Find("kelm_api_version")), "1");
  EXPECT_EQ(v.Find("defaults")->map().size(), 13u);
  Value sets =
      Decode(std::string(kFull) +
                 "required_secrets: [b, a, b]\nskills:\n  s:\n    title: T\n    description: D\n"
                 "    file: f.md\n    trigger_conditions: [b, a, b]\n",
             false);
  EXPECT_EQ(J(sets.Find("required_secrets")), R"(["a","b"])");
  EXPECT_EQ(J(sets.Find("skills")->Find("s")->Find("trigger_conditions")), R"(["b","a","b"])");
}

TEST(ExtensionSkillManifest, Refusals) {
  const std::string kCases[] = {
      "id: p\nversion: v\nnamespace: n\nkelm_api_version: 65536\ndigest: d\n",
      "id: p\nversion: v\nnamespace: n\nkelm_api_version: -1\ndigest: d\n",
      std::string(kFull) + "extra: 1\n",
      std::string(kFull) +
          "addons:\n  a:\n    title: t\n    description: d\n    tools:\n      x:\n"
          "        executor: podman\n        input_schema: {}\n        output_schema: {}\n",
      std::string(kFull) +
          "addons:\n  a:\n    title: t\n    description: d\n    tools:\n      x:\n"
          "        executor: host_binary\n        path: /bin/x\n        environment:\n"
          "        input_schema: {}\n        output_schema: {}\n",
      std::string(kFull) +
          "reference_corpora:\n  c:\n    title: t\n    path: p\n    format: f\n"
          "    ruleset: r\n    source:\n    license: {id: i, url: u, attribution: a}\n",
      "",
      "a: &x 1\n",
  };
  for (const std::string& c : kCases) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(DecodeExtensionSkillManifest(kCtx, c, false).Is(ErrExtensionManifest));
  }
  auto scope = base::WithCancel(kCtx);
  scope.Cancel();
  EXPECT_TRUE(DecodeExtensionSkillManifest(scope.context(), kFull, false).Is(base::ErrCanceled));
}

std::string Oci(std::string_view cpus) {
  return std::string(kFull) +
         "addons:\n  a:\n    title: t\n    description: d\n    tools:\n      x:\n"
         "        executor: oci_image\n        runtime: auto\n        image: img\n"
         "        input_schema: {}\n        output_schema: {}\n        cpus: " +
         std::string(cpus) + "\n";
}

TEST(ExtensionSkillManifest, NumbersAndBounds) {
  auto cpus = [&](std::string_view text) {
    auto r = DecodeExtensionSkillManifest(kCtx, Oci(text), false);
    if (!r.ok()) return std::string("refused");
    return J(r->Find("addons")->Find("a")->Find("tools")->Find("x")->Find("cpus"));
  };
  EXPECT_EQ(cpus("1.5"), "1.5");
  EXPECT_EQ(cpus("'2'"), "2.0");
  EXPECT_EQ(cpus("10000000"), "1e+07");
  for (const char* bad : {"abc", "inf", "1e39", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(cpus(bad), "refused");
  }
  auto bound = [&](std::string_view min) {
    auto r = DecodeExtensionSkillManifest(
        kCtx,
        "id: p\nversion: v\naddons:\n  a:\n    title: t\n    description: d\n    tools:\n"
        "      x:\n        input:\n          n:\n            minimum: " +
            std::string(min) +
            "\n"
            "          m:\n",
        true);
    if (!r.ok()) return std::string("refused");
    const Value* input = r->Find("addons")->Find("a")->Find("tools")->Find("x")->Find("input");
    EXPECT_EQ(J(input->Find("m")->Find("type")), R"("string")");
    return J(input->Find("n")->Find("minimum"));
  };
  EXPECT_EQ(bound("'-0x10'"), "-16");
  EXPECT_EQ(bound("9223372036854775808"), "refused");
  EXPECT_EQ(bound("1.5"), "refused");
  Value quoted =
      Decode("id: p\nversion: v\nnamespace: n\nkelm_api_version: '0x2'\ndigest: d\n", false);
  EXPECT_EQ(J(quoted.Find("kelm_api_version")), "2");
}

TEST(ExtensionSkillLock, DropsUndeclaredKeys) {
  auto lock = DecodeExtensionSkillLock(
      kCtx,
      std::string(kFull) + "provenance:\n  repository_url: https://r.example\n  license: MIT\n");
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(
      J(&*lock),
      R"({"digest":"","id":"p","provenance":{"repository_commit":null,"repository_subdir":null,"repository_tree_digest":null,"repository_url":"https://r.example"},"version":"1.10"})");
}

TEST(RenderExtensionSkillManifest, RoundTripsAndOrders) {
  std::string text = std::string(kFull) +
                     "provenance:\n  authors: [a]\naddons:\n  'x:y':\n    title: 'true'\n"
                     "    description: \"line one\\nline two\\n\"\n    tools:\n      run:\n"
                     "        executor: managed_script\n        runtime: python\n"
                     "        entrypoint: main.py\n        input_schema: {type: object}\n"
                     "        output_schema: {}\n";
  Value v = Decode(text, false);
  auto rendered = RenderExtensionSkillManifest(v, false);
  ASSERT_TRUE(rendered.ok());
  EXPECT_EQ(rendered->rfind(
                "id: p\nversion: \"1.10\"\nnamespace: \"n\"\nkelm_api_version: 1\ndigest: \"\"\n"
                "provenance:\n  source: null\n",
                0),
            0u)
      << *rendered;
  EXPECT_NE(rendered->find("  \"x:y\":\n    title: \"true\"\n    description: |\n      line one\n"),
            std::string::npos)
      << *rendered;
  EXPECT_NE(rendered->find("        executor: managed_script\n        runtime: python\n"),
            std::string::npos);
  EXPECT_NE(rendered->find("required_secrets: []\n"), std::string::npos);
  Value back = Decode(*rendered, false);
  EXPECT_EQ(J(&back), J(&v));

  Value compact = Decode("id: p\nversion: v\n", true);
  EXPECT_EQ(*RenderExtensionSkillManifest(compact, true), "id: p\nversion: v\n");
  EXPECT_EQ(ExtensionSkillManifestImplementationDigest().size(), 64u);
}

}  // namespace
}  // namespace quorvel::configuration
