#include "control/configuration/startup_secrets.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorvel::configuration {
namespace {

base::Context Background() { return base::Context::Background(); }

TEST(StartupSecrets, ParsesLinesStrictly) {
  const struct {
    const char* text;
    const base::Sentinel* want;
    const char* named;  // the refusal's text names this, and never the line's text
  } kCases[] = {
      {"A=1\n#c\n\n  B_2= x  \n", nullptr, nullptr},
      {"B_2 = x", &ErrSecretName, "secrets.env line 1 "},
      {"A=1\n# note\nsecret-pasted-alone", &ErrSecretEntry, "secrets.env line 3 "},
      {"1A=x", &ErrSecretName, "secrets.env line 1 "},
      {"A-B=x", &ErrSecretName, "secrets.env line 1 "},
      {"\n=secret-value", &ErrSecretName, "secrets.env line 2 "},
      {"A=\xff", &ErrSecretEntry, "secrets.env is not UTF-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto s = CaptureStartupSecrets(Background(), c.text, {});
    if (c.want == nullptr) {
      ASSERT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().Is(*c.want));
      const std::string message = s.error().message();
      EXPECT_NE(message.find(c.named), std::string::npos) << message;
      EXPECT_EQ(message.find("secret-"), std::string::npos) << message;
    }
  }
  auto later = CaptureStartupSecrets(Background(), "A=1\nA=2\n", {{"B", "\xff"}});
  ASSERT_TRUE(later.ok());
  EXPECT_EQ((*later)->Lookup("A")->Reveal(), "2");
  EXPECT_EQ((*later)->Lookup("B"), nullptr);
}

TEST(StartupSecrets, NeverShowsACredential) {
  auto s = CaptureStartupSecrets(Background(), "TOKEN=very-secret", {});
  ASSERT_TRUE(s.ok());
  std::ostringstream printed;
  printed << **s;
  EXPECT_EQ(printed.str().find("very-secret"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::configuration
