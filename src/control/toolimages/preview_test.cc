#include "control/toolimages/preview.h"

#include <gtest/gtest.h>

namespace quorvel::toolimages {
namespace {

TEST(WithoutPreview, RemovesPreviewsAtAnyDepth) {
  auto out = WithoutPreview(
      R"({"status":"ok","_quorvel_image":{"png_base64":"AAAA"},"items":[{"_kelm_image_path":"/x","n":1},2],"visual_preview":{"status":"attached"}})");
  ASSERT_TRUE(out.ok());
  const std::string record =
      R"({"guidance":"No image was attached. Use an individual image inspection, document render or screenshot call to obtain a current visual observation; do not repeat an edit just to view it.","reason":"preview_not_retained","status":"unavailable"})";
  EXPECT_EQ(*out, R"({"items":[{"n":1,"visual_preview":)" + record +
                      R"(},2],"status":"ok","visual_preview":)" + record + "}");
  // Applied twice it changes nothing more.
  EXPECT_EQ(WithoutPreview(*out).value(), *out);
  EXPECT_EQ(WithoutPreview(R"( {"b":1, "a":[true,null]} )").value(), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(WithoutPreview("\"text\"").value(), "\"text\"");
}

TEST(WithoutPreview, RefusesUndecodableResults) {
  for (const char* bad : {"", "{", R"({"a":1,"a":2})", "[1,]", "\"\\ud800\""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(WithoutPreview(bad).Is(ErrToolResult));
  }
}

TEST(ForModel, TextOnlyModelsSeeNoPreviewAndAreToldSo) {
  auto out = ForModel("Browser.screenshot", "{}",
                      R"({"ok":true,"_quorvel_image":{"png_base64":"AAAA"}})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            R"({"ok":true,"visual_preview":{"guidance":"No image was attached to this model result. Do not claim to have visually inspected it.","reason":"provider_is_text_only","status":"unavailable"}})");
  EXPECT_EQ(ForModel("t", "{}", R"({"a":1})").value(), R"({"a":1})");
  EXPECT_TRUE(ForModel("t", "{}", "{").Is(ErrToolResult));
}

}  // namespace
}  // namespace quorvel::toolimages
