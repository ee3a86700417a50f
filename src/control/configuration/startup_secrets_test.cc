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
  } kCases[] = {
      {"A=1\n#c\n\n  B_2= x  \n", nullptr},
      {"B_2 = x", &ErrSecretName},
      {"no equals sign", &ErrSecretEntry},
      {"1A=x", &ErrSecretName},
      {"A-B=x", &ErrSecretName},
      {"=x", &ErrSecretName},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto s = CaptureStartupSecrets(Background(), c.text, {});
    if (c.want == nullptr) {
      ASSERT_TRUE(s.ok());
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_TRUE(s.error().Is(*c.want));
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
