// Quiet hours over the built-in zone database (the host's zone files are hidden behind an
// empty TZDIR), the window times, the reply rule of transport ingress and its custom roles.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "control/delivery/internal/lane.h"
#include "control/delivery/internal/zones.h"
#include "control/delivery/testdata/lane_fixture.h"
#include "testing/temp_dir.h"

namespace quorvel::delivery {
namespace {

using testutil::Typed;

// Every zone read must come from the program's own database.
class HiddenHostZones : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("TZDIR", dir_.path().c_str(), 1); }

 private:
  testing::TempDir dir_;
};
const auto* const kHidden = ::testing::AddGlobalTestEnvironment(new HiddenHostZones);

// The UTC instant of a civil time in a zone `offset_hours` east of UTC.
base::Time Local(int year, int month, int day, int hour, int minute, int second,
                 int offset_hours) {
  return base::Time::FromUnix(base::SecondsFromCivil(year, month, day, hour, minute, second) -
                              offset_hours * 3600);
}

std::string Window(const std::string& days, const std::string& start, const std::string& end,
                   const std::string& roles) {
  return R"({"days":)" + days + R"(,"start":")" + start + R"(","end":")" + end +
         R"(","allowed_roles":)" + roles + "}";
}

View ViewWith(const std::string& zone, const std::vector<std::string>& windows) {
  std::string list;
  for (const std::string& w : windows) list += (list.empty() ? "" : ",") + w;
  const std::string quiet = R"({"quiet_hours":{"timezone":")" + zone + R"(","windows":[)" + list +
                            R"(]},"custom_roles":{"family":{"wa1":["+15551234567"],)"
                            R"("tg1":["+15551234567"]}}})";
  auto view = decodeView(Typed(testutil::ConfigSource(quiet)));
  EXPECT_TRUE(view.ok());
  return view.ok() ? *view : View();
}

TEST(QuietHours, WindowsDecideByLocalTimeAndRole) {
  const std::string berlin = "Europe/Berlin";  // UTC+1 in January
  const View overnight = ViewWith(berlin, {Window(R"(["fri"])", "22:00", "07:00", "[]")});
  const View office = ViewWith(berlin, {Window(R"(["fri"])", "09:00", "17:00", "[]")});
  const View two = ViewWith(berlin, {Window(R"(["fri"])", "09:00", "17:00", R"(["owner","trusted"])"),
                                     Window(R"(["fri"])", "12:00", "13:00", R"(["owner"])")});
  const View custom = ViewWith(berlin, {Window(R"(["fri"])", "09:00", "17:00", R"(["family"])")});
  const std::optional<std::string> none;
  const std::optional<std::string> owner = "owner";
  const std::optional<std::string> trusted = "trusted";
  const std::optional<std::string> member = "member";
  const struct {
    const char* name;
    const View* view;
    base::Time at;
    std::optional<std::string> role;
    std::string account, sender;
    bool want;
  } kCases[] = {
      // 2025-01-10 is a Friday.
      {"Friday 21:59 before the overnight window", &overnight, Local(2025, 1, 10, 21, 59, 0, 1), owner, "", "", true},
      {"Friday 22:00", &overnight, Local(2025, 1, 10, 22, 0, 0, 1), owner, "", "", false},
      {"Saturday 06:59 after midnight", &overnight, Local(2025, 1, 11, 6, 59, 59, 1), owner, "", "", false},
      {"Saturday 07:00", &overnight, Local(2025, 1, 11, 7, 0, 0, 1), owner, "", "", true},
      {"Sunday 06:59, Saturday not listed", &overnight, Local(2025, 1, 12, 6, 59, 0, 1), owner, "", "", true},
      {"09:00:00 is inside", &office, Local(2025, 1, 10, 9, 0, 0, 1), none, "", "", false},
      {"16:59:59 is inside", &office, Local(2025, 1, 10, 16, 59, 59, 1), none, "", "", false},
      {"17:00:00 is outside", &office, Local(2025, 1, 10, 17, 0, 0, 1), none, "", "", true},
      {"an empty role list silences owners", &office, Local(2025, 1, 10, 10, 0, 0, 1), owner, "", "", false},
      {"intersecting windows refuse trusted", &two, Local(2025, 1, 10, 12, 30, 0, 1), trusted, "", "", false},
      {"intersecting windows pass an owner", &two, Local(2025, 1, 10, 12, 30, 0, 1), owner, "", "", true},
      {"one window admits trusted", &two, Local(2025, 1, 10, 10, 0, 0, 1), trusted, "", "", true},
      {"no role in an active window", &two, Local(2025, 1, 10, 10, 0, 0, 1), none, "", "", false},
      {"a custom role by WhatsApp number", &custom, Local(2025, 1, 10, 10, 0, 0, 1), member, "wa1",
       "15551234567@s.whatsapp.net", true},
      {"a custom role by the plus form", &custom, Local(2025, 1, 10, 10, 0, 0, 1), member, "wa1",
       "+15551234567", true},
      {"the same entry on Telegram matches only exactly", &custom, Local(2025, 1, 10, 10, 0, 0, 1),
       member, "tg1", "15551234567", false},
      {"exactly on Telegram", &custom, Local(2025, 1, 10, 10, 0, 0, 1), member, "tg1", "+15551234567", true},
      {"a blocked role outside every window", &office, Local(2025, 1, 10, 20, 0, 0, 1),
       std::string("blocked"), "", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quietAllows(*c.view, "main", c.at, c.role, c.account, c.sender), c.want);
  }
  // An agent without quiet hours lets a blocked sender through this check.
  EXPECT_TRUE(quietAllows(office, "helper", Local(2025, 1, 10, 10, 0, 0, 1), std::string("blocked"), "", ""));
}

TEST(QuietHours, AFaultyPolicyRefusesAtEveryInstant) {
  std::vector<std::string> many(33, Window(R"(["mon"])", "01:00", "02:00", R"(["owner"])"));
  const struct {
    const char* name;
    View view;
  } kCases[] = {
      {"no windows", ViewWith("Europe/Berlin", {})},
      {"start equals end", ViewWith("Europe/Berlin", {Window(R"(["fri"])", "07:00", "07:00", R"(["owner"])")})},
      {"33 windows", ViewWith("Europe/Berlin", many)},
      {"an unknown zone", ViewWith("Mars/Olympus", {Window(R"(["mon"])", "01:00", "02:00", R"(["owner"])")})},
      {"no days", ViewWith("Europe/Berlin", {Window("[]", "01:00", "02:00", R"(["owner"])")})},
      {"blocked allowed", ViewWith("Europe/Berlin", {Window(R"(["mon"])", "01:00", "02:00", R"(["blocked"])")})},
      {"24:00", ViewWith("Europe/Berlin", {Window(R"(["mon"])", "01:00", "24:00", R"(["owner"])")})},
      {"7:00", ViewWith("Europe/Berlin", {Window(R"(["mon"])", "7:00", "08:00", R"(["owner"])")})},
      {"07:60", ViewWith("Europe/Berlin", {Window(R"(["mon"])", "07:60", "08:00", R"(["owner"])")})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int hour : {3, 12, 20}) {
      EXPECT_FALSE(quietAllows(c.view, "main", Local(2025, 1, 10, hour, 0, 0, 1), std::string("owner"), "", ""));
    }
  }
  const struct {
    const char* text;
    std::optional<int> want;
  } kTimes[] = {{"00:00", 0},           {"23:59", 1439},        {"24:00", std::nullopt},
                {"7:00", std::nullopt}, {"07:0a", std::nullopt}, {"07:60", std::nullopt},
                {"07:00 ", std::nullopt}};
  for (const auto& t : kTimes) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(minute(t.text), t.want);
  }
}

TEST(QuietHours, ZonesComeFromTheProgram) {
  const struct {
    const char* zone;
    base::Time at;
    int64_t want_offset;
  } kCases[] = {
      {"Europe/Berlin", base::Time::FromUnix(1736503200), 3600},        // 2025-01-10, a transition table
      {"Europe/Berlin", base::Time::FromUnix(1751364000), 7200},        // 2025-07-01
      {"Asia/Jerusalem", base::Time::FromUnix(3802204800), 3 * 3600},   // 2090-06-27, the footer rule
      {"Asia/Jerusalem", base::Time::FromUnix(3786912000), 2 * 3600},   // 2090-01-01
      {"America/New_York", base::Time::FromUnix(3802204800), -4 * 3600},
      {"Australia/Sydney", base::Time::FromUnix(3786912000), 11 * 3600},  // southern summer
      {"Asia/Kolkata", base::Time::FromUnix(1736503200), 19800},
      {"UTC", base::Time::FromUnix(1736503200), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.zone);
    const internal::Zone* zone = internal::FindZone(c.zone);
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->OffsetAt(c.at.seconds), c.want_offset);
  }
  EXPECT_EQ(internal::FindZone("Factory"), nullptr);
  EXPECT_EQ(internal::FindZone("../../etc/passwd"), nullptr);
  // A daylight-saving change at local 02:00: Berlin's spring step on 2090-03-26.
  auto rule = internal::ParseZoneRule("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(rule.ok());
  const int64_t change = base::SecondsFromCivil(2090, 3, 26, 1, 0, 0);  // 02:00 CET in UTC
  EXPECT_EQ(internal::RuleOffsetAt(*rule, change - 1), 3600);
  EXPECT_EQ(internal::RuleOffsetAt(*rule, change), 7200);
}

TEST(QuietHours, ReplyAllowedReadsTheRawConfiguration) {
  const std::string quiet =
      R"({"quiet_hours":{"timezone":"Europe/Berlin","windows":[{"days":["fri"],)"
      R"("start":"09:00","end":"17:00","allowed_roles":["family"]}]},)"
      R"("custom_roles":{"family":{"wa1":["+15551234567"]}}})";
  const std::string raw = testutil::ConfigSource(quiet);
  const base::Time inside = Local(2025, 1, 10, 10, 0, 0, 1);
  auto custom = ReplyAllowed(raw, "main", "member", "wa1", "15551234567@s.whatsapp.net", inside);
  ASSERT_TRUE(custom.ok());
  EXPECT_TRUE(*custom);
  auto stranger = ReplyAllowed(raw, "main", "member", "wa1", "+15550009999", inside);
  ASSERT_TRUE(stranger.ok());
  EXPECT_FALSE(*stranger);
  auto no_role = ReplyAllowed(raw, "main", "", "wa1", "15551234567", inside);
  ASSERT_TRUE(no_role.ok());
  EXPECT_FALSE(*no_role);
  auto outside = ReplyAllowed(raw, "main", "", "wa1", "x", Local(2025, 1, 10, 18, 0, 0, 1));
  ASSERT_TRUE(outside.ok());
  EXPECT_TRUE(*outside);
  EXPECT_FALSE(ReplyAllowed("{\"schema_version\":20}", "main", "", "wa1", "x", inside).ok());
}

}  // namespace
}  // namespace quorvel::delivery
