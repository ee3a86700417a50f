#include "control/application/entry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "control/application/errors.h"

namespace quorvel::application {
namespace {

TEST(ParseOptions, Rules) {
  const uint32_t uid = ::getuid();
  const std::string digest(64, 'a');
  using Args = std::vector<std::string>;
  const struct {
    const char* name;
    Args args;
    EnvironmentMap env;
    bool ok;
  } kCases[] = {
      {"minimal", {"--home", "/h", "internal", "control"}, {}, true},
      {"single dash and =",
       {"-home=/h", "internal", "control", "-startup-config-digest=" + digest},
       {},
       true},
      {"home from the environment", {"internal", "control"}, {{"QUORVEL_HOME", "/h"}}, true},
      {"home /", {"--home", "/", "internal", "control"}, {}, false},
      {"trailing slash", {"--home", "/h/", "internal", "control"}, {}, false},
      {"dot-dot element", {"--home", "/a/../h", "internal", "control"}, {}, false},
      {"relative home", {"--home", "h", "internal", "control"}, {}, false},
      {"config elsewhere",
       {"--home", "/h", "--config", "/h/other.yaml", "internal", "control"},
       {},
       false},
      {"config in place",
       {"--home", "/h", "--config", "/h/config/quorvel.yaml", "internal", "control"},
       {},
       true},
      {"database elsewhere",
       {"--home", "/h", "internal", "control", "--database", "/h/x.db"},
       {},
       false},
      {"database from QUORVEL_DB elsewhere",
       {"--home", "/h", "internal", "control"},
       {{"QUORVEL_DB", "/tmp/x.db"}},
       false},
      {"plaintext dev 1",
       {"--home", "/h", "internal", "control"},
       {{"QUORVEL_ALLOW_PLAINTEXT_DEV", "1"}},
       false},
      {"plaintext dev 10",
       {"--home", "/h", "internal", "control"},
       {{"QUORVEL_ALLOW_PLAINTEXT_DEV", "10"}},
       true},
      {"upper-case digest",
       {"--home", "/h", "internal", "control", "--startup-config-digest", "A" + digest.substr(1)},
       {},
       false},
      {"short digest",
       {"--home", "/h", "internal", "control", "--startup-config-digest", "abc"},
       {},
       false},
      {"other uid",
       {"--home", "/h", "internal", "control", "--runtime-uid", std::to_string(uid + 1)},
       {},
       false},
      {"uid above 32 bits",
       {"--home", "/h", "internal", "control", "--runtime-uid", "4294967296"},
       {},
       false},
      {"own uid",
       {"--home", "/h", "internal", "control", "--runtime-uid", std::to_string(uid)},
       {},
       true},
      {"help", {"--home", "/h", "internal", "control", "--help"}, {}, false},
      {"global help", {"--help"}, {}, false},
      {"no-runners", {"--home", "/h", "internal", "control", "--no-runners"}, {}, false},
      {"no-runners=false", {"--home", "/h", "internal", "control", "--no-runners=false"}, {}, true},
      {"allow plaintext",
       {"--home", "/h", "internal", "control", "--allow-plaintext-development"},
       {},
       false},
      {"left over argument", {"--home", "/h", "internal", "control", "extra"}, {}, false},
      {"wrong words", {"--home", "/h", "internal", "serve"}, {}, false},
      {"missing value", {"--home", "/h", "internal", "control", "--database"}, {}, false},
      {"update trial", {"--home", "/h", "internal", "control", "--update-trial"}, {}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseOptions(c.args, c.env, uid);
    EXPECT_EQ(got.ok(), c.ok);
    if (!got.ok()) {
      EXPECT_TRUE(got.error().Is(ErrArguments));
    }
  }
  auto got = parseOptions(
      {"--home", "/h", "internal", "control", "--database-key", "", "--update-trial"}, {}, uid);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->config, "/h/config/quorvel.yaml");
  EXPECT_EQ(got->database, "/h/state/quorvel.db");
  ASSERT_TRUE(got->key.has_value());  // absent differs from empty
  EXPECT_EQ(*got->key, "");
  EXPECT_TRUE(got->trial);
}

TEST(ResolveListen, NeverAllInterfaces) {
  const struct {
    const char* in;
    const char* want;
  } kCases[] = {
      {"0.0.0.0:8080", "127.0.0.1:8080"},
      {"[::]:8080", "[::1]:8080"},
      {"192.168.1.5:8080", "192.168.1.5:8080"},
      {"127.0.0.1:8790", "127.0.0.1:8790"},
      {"localhost:8080", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:70000", nullptr},
      {"::1:80", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = ResolveListen(c.in);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.Is(ErrProfile));
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(BuildEnvironment, LaterWins) {
  char a[] = "A=1", b[] = "NOEQUALS", c[] = "A=2=3", d[] = "B=";
  char* env[] = {a, b, c, d, nullptr};
  auto m = BuildEnvironment(env);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["A"], "2=3");
  EXPECT_EQ(m["B"], "");
}

}  // namespace
}  // namespace quorvel::application

#include "control/runtimeownership/gate.h"

namespace quorvel::application {
namespace {

class FakeDerivation : public runtimeownership::RuntimeDerivation {
 public:
  std::string JSON() const override { return R"({"agents":{}})"; }
  std::string RuntimeJSON() const override { return "{}"; }
  base::Result<bool> NativeReadinessRequired() const override { return false; }
};

TEST(DigestGuardedCompile, ComparesTheStartupDigest) {
  CompileStep inner = [](const base::Context&, std::string_view) -> base::Result<Derivation> {
    return Derivation(std::make_shared<FakeDerivation>());
  };
  FakeDerivation d;
  auto want = runtimeownership::ControlStartupDigest(&d);
  ASSERT_TRUE(want.ok());
  base::CaptureSink sink;
  const struct {
    const char* name;
    std::string digest;
    bool ok;
  } kCases[] = {
      {"no digest: no comparison", "", true},
      {"equal", *want, true},
      {"one digit off",
       std::string(want->begin(), want->end() - 1) + (want->back() == '0' ? "1" : "0"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DigestGuardedCompile(inner, c.digest, base::Logger(sink))(
        base::Context::Background(), "{}");
    EXPECT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(got.Is(ErrStartup));
    }
  }
  EXPECT_EQ(sink.out(),
            std::vector<std::string>{
                R"({"event":"control.startup_refused","code":"configuration_digest_mismatch"})"});
}

TEST(ActiveCompile, RefusesWhatDoesNotCompile) {
  configuration::CapturedHydrationEnvironment env;
  env.WorkingDirectory = "/";
  auto got = ActiveCompile("/tmp", env)(base::Context::Background(), "{");
  EXPECT_FALSE(got.ok());
}

}  // namespace
}  // namespace quorvel::application
