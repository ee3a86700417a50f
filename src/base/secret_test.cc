#include "base/secret.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/log.h"

namespace quorvel::base {
namespace {

TEST(Secret, NeverPrintsOrSerialisesItsValue) {
  Secret s("hunter2-token", "[redacted startup secrets]");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[redacted startup secrets]");
  EXPECT_EQ(s.String(), "[redacted startup secrets]");
  EXPECT_EQ(s.Reveal(), "hunter2-token");
  EXPECT_TRUE(s.Equals("hunter2-token"));
  EXPECT_FALSE(s.Equals("hunter2-tokem"));
  Secret moved = std::move(s);
  EXPECT_TRUE(s.empty());  // NOLINT(bugprone-use-after-move): moved-from is wiped
  EXPECT_EQ(moved.Clone().Reveal(), "hunter2-token");
}

TEST(Log, ThreeShapes) {
  CaptureSink sink;
  FakeClock clock;
  Logger log(sink, clock);
  log.Event("control.startup", {{"stage", "existing_core"}, {"elapsed_ms", int64_t{12}}});
  log.Refusal({{"refusal", "ownership_busy"}, {"home", "/h"}});
  log.Warn("lease lost", {{"job", "j 1"}, {"attempt", 2}});
  EXPECT_EQ(sink.out(), (std::vector<std::string>{
                            R"({"event":"control.startup","stage":"existing_core","elapsed_ms":12})"}));
  ASSERT_EQ(sink.err().size(), 2u);
  EXPECT_EQ(sink.err()[0], R"({"refusal":"ownership_busy","home":"/h"})");
  EXPECT_EQ(sink.err()[1], "2026-01-01 00:00:00.000 WARN lease lost job=\"j 1\" attempt=2");
}

}  // namespace
}  // namespace quorvel::base
