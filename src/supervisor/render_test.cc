#include "supervisor/render.h"

#include <gtest/gtest.h>

#include <sstream>

#include "supervisor/errors.h"

namespace quorvel::supervisor {
namespace {

std::string Role(const std::string& role, const std::string& state, bool required,
                 const std::string& extra = "") {
  return R"({"role":")" + role + R"(","state":")" + state + R"(","required_for_readiness":)" +
         (required ? "true" : "false") + extra + "}";
}

std::string FirstLine(const std::string& raw) {
  std::ostringstream out;
  EXPECT_TRUE(writeRoleSummary(out, raw).ok());
  return out.str().substr(0, out.str().find('\n'));
}

TEST(RoleSummary, Openings) {
  const struct {
    const char* name;
    std::string raw;
    const char* want;
  } kCases[] = {
      {"all ready",
       "[" + Role("control", "ready", true) + "," + Role("worker", "ready", false) + "]",
       "Quorvel is healthy: 2/2 roles ready."},
      {"optional degraded",
       "[" + Role("control", "ready", true) + "," + Role("worker", "starting", false) + "]",
       "Quorvel is ready with optional features degraded: 1/2 roles ready."},
      {"required transcription starting",
       "[" + Role("control", "ready", true) + "," + Role("transcription", "starting", true) + "]",
       "Quorvel needs attention: 1/2 roles ready."},
      {"no control", "[" + Role("worker", "ready", false) + "]",
       "Quorvel needs attention: 1/1 roles ready."},
      {"repeated role",
       "[" + Role("control", "ready", true) + "," + Role("control", "ready", true) + "]",
       "Quorvel needs attention: 2/2 roles ready."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstLine(c.raw), c.want);
  }
}

TEST(RoleSummary, RoleLines) {
  std::ostringstream out;
  ASSERT_TRUE(
      writeRoleSummary(
          out, "[" + Role("control", "ready", true, R"(,"pid":42,"restart_count":0)") + "," +
                   Role("worker", "ready", false, R"(,"pid":7)") + "," +
                   Role("transport:a", "starting", true,
                        R"(,"pid":null,"restart_count":2,"degraded_reason":"d","last_error":"e")") +
                   "]")
          .ok());
  EXPECT_EQ(out.str(),
            "Quorvel needs attention: 2/3 roles ready.\n"
            "  control                  ready — pid 42\n"
            "  worker                   ready — optional, pid 7\n"
            "  transport:a              starting — 2 restart(s), d\n"
            "Use `quorvel --output json service status` for full diagnostics.\n");
}

TEST(RoleSummary, RefusesAnObject) {
  std::ostringstream out;
  EXPECT_TRUE(writeRoleSummary(out, R"({"role":"control"})").Is(ErrProtocol));
  EXPECT_TRUE(out.str().empty());
}

TEST(RenderHuman, Shapes) {
  auto lines = [](const std::string& raw) {
    auto v = base::json::Parse(raw);
    EXPECT_TRUE(v.ok());
    std::string joined;
    for (const auto& l : renderHuman(&*v, 0)) joined += l + "\n";
    return joined;
  };
  EXPECT_EQ(lines(R"({"stopping":true})"), "Stopping: yes\n");
  EXPECT_EQ(lines(R"({"a_b":[]})"), "A b:\n  None.\n");
  EXPECT_EQ(lines(R"({"z":1.50,"list":[{"x":null},"s"]})"),
            "List:\n  •\n    X: —\n  • s\nZ: 1.50\n");
  EXPECT_EQ(lines("{}"), "");
}

}  // namespace
}  // namespace quorvel::supervisor
