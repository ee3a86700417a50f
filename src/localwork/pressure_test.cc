#include "localwork/pressure.h"

#include <gtest/gtest.h>

#include <map>

#include "base/fs.h"

namespace quorvel::localwork {
namespace {

constexpr uint64_t kMiB512 = 536870912;

TEST(Classify, Marks) {
  const struct {
    uint64_t current, limit, reserve;
    bool high, recovered;
  } kCases[] = {
      {900, 1000, 0, true, false},     {899, 1000, 0, false, false}, {800, 1000, 0, false, true},
      {0, 1000, kMiB512, true, false}, {0, 0, 0, true, false},       {6, 7, 0, false, false},
      {5, 7, 0, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.current << "/" << c.limit << " reserve " << c.reserve);
    Pressure p = classify("cgroup", c.current, c.limit, c.reserve);
    EXPECT_EQ(p.High, c.high);
    EXPECT_EQ(p.Recovered, c.recovered);
  }
  EXPECT_EQ(classify("host", 1200, 1000, 7).Reason,
            "host current=1200 limit=1000 available=0 reserve=7");
}

TEST(HostMemory, FirstDecidingLineWins) {
  uint64_t avail = 0, total = 0;
  EXPECT_TRUE(hostMemory("MemTotal: 16 kB\nMemAvailable: 4 kB\n", &avail, &total));
  EXPECT_EQ(total, 16384u);
  EXPECT_EQ(avail, 4096u);
  EXPECT_FALSE(hostMemory("MemTotal: 16 MB\nMemAvailable: 4 kB\n", &avail, &total));
  EXPECT_FALSE(hostMemory("MemTotal: 4 kB\nMemAvailable: 16 kB\n", &avail, &total));
  EXPECT_FALSE(hostMemory("MemTotal: x kB\nMemTotal: 16 kB\nMemAvailable: 4 kB\n", &avail, &total));
}

TEST(UnescapeMount, Escapes) {
  std::string out;
  EXPECT_TRUE(unescapeMount("/sys/fs/my\\040group", &out));
  EXPECT_EQ(out, "/sys/fs/my group");
  EXPECT_FALSE(unescapeMount("/a\\x41", &out));
  EXPECT_FALSE(unescapeMount("/a\\", &out));
  EXPECT_FALSE(unescapeMount("/a\\04", &out));
}

// A file system made of a map; missing names fail like a missing file.
struct FakeFiles {
  std::map<std::string, std::string> files;
  SignalReader reader() const {
    return [this](const std::string& path) -> base::Result<std::string> {
      auto it = files.find(path);
      if (it == files.end()) return base::fs::SystemError("open", ENOENT);
      return it->second;
    };
  }
};

const char* kMountV2 =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";

FakeFiles V2Host() {
  FakeFiles f;
  f.files["/proc/meminfo"] = "MemTotal: 16000000 kB\nMemAvailable: 12000000 kB\n";
  f.files["/proc/self/cgroup"] = "0::/app/svc\n";
  f.files["/proc/self/mountinfo"] = kMountV2;
  f.files["/sys/fs/cgroup/app/svc/memory.current"] = "100\n";
  f.files["/sys/fs/cgroup/app/svc/memory.max"] = "max\n";
  f.files["/sys/fs/cgroup/app/svc/memory.high"] = "max\n";
  f.files["/sys/fs/cgroup/app/memory.current"] = "100\n";
  f.files["/sys/fs/cgroup/app/memory.max"] = "max\n";
  f.files["/sys/fs/cgroup/cgroup.procs"] = "1\n";
  return f;
}

TEST(PressureWith, UnlimitedGroupsGiveOnlyTheHostSample) {
  FakeFiles f = V2Host();
  Pressure p = pressureWith(kMiB512, f.reader());
  EXPECT_FALSE(p.High);
  EXPECT_TRUE(p.Recovered);
  EXPECT_EQ(p.Reason.rfind("host ", 0), 0u);
}

TEST(PressureWith, LowHostMemoryDecides) {
  FakeFiles f = V2Host();
  f.files["/proc/meminfo"] = "MemTotal: 16000000 kB\nMemAvailable: 1000000 kB\n";
  Pressure p = pressureWith(0, f.reader());
  EXPECT_TRUE(p.High);
  EXPECT_EQ(p.Reason.rfind("host ", 0), 0u);
}

TEST(PressureWith, GroupLimitAndHighAreSampled) {
  FakeFiles f = V2Host();
  f.files["/sys/fs/cgroup/app/svc/memory.current"] = "950\n";
  f.files["/sys/fs/cgroup/app/svc/memory.max"] = "2000\n";
  f.files["/sys/fs/cgroup/app/svc/memory.high"] = "1000\n";
  Pressure p = pressureWith(0, f.reader());
  EXPECT_TRUE(p.High);
  EXPECT_EQ(p.Reason, "cgroup.high current=950 limit=1000 available=50 reserve=0");
}

TEST(PressureWith, IncompleteSignalsAreHigh) {
  const struct {
    const char* name;
    std::function<void(FakeFiles&)> change;
  } kCases[] = {
      {"no meminfo", [](FakeFiles& f) { f.files.erase("/proc/meminfo"); }},
      {"mount line without separator",
       [](FakeFiles& f) { f.files["/proc/self/mountinfo"] += "31 23 0:27 / /x rw\n"; }},
      {"current without max",
       [](FakeFiles& f) { f.files.erase("/sys/fs/cgroup/app/svc/memory.max"); }},
      {"group path with ..", [](FakeFiles& f) { f.files["/proc/self/cgroup"] = "0::/app/../x\n"; }},
      {"root directory without procs",
       [](FakeFiles& f) { f.files.erase("/sys/fs/cgroup/cgroup.procs"); }},
      {"bad escape in matching mount",
       [](FakeFiles& f) {
         f.files["/proc/self/mountinfo"] =
             "30 23 0:26 / /sys/fs/cg\\x41 rw shared:4 - cgroup2 cgroup2 rw\n";
       }},
      {"v1 memory line without a memory mount",
       [](FakeFiles& f) { f.files["/proc/self/cgroup"] += "4:memory:/app\n"; }},
      {"unparsable usage",
       [](FakeFiles& f) { f.files["/sys/fs/cgroup/app/svc/memory.current"] = "lots\n"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeFiles f = V2Host();
    c.change(f);
    Pressure p = pressureWith(0, f.reader());
    EXPECT_TRUE(p.High);
    EXPECT_FALSE(p.Recovered);
    EXPECT_EQ(p.Reason, kSignalsIncomplete);
  }
}

TEST(PressureWith, VersionOneLinesWithoutMemoryAreIgnored) {
  FakeFiles f = V2Host();
  f.files["/proc/self/cgroup"] += "3:cpu,cpuacct:/app\n";
  EXPECT_FALSE(pressureWith(0, f.reader()).High);
}

TEST(PressureWith, EscapedMountPointIsFound) {
  FakeFiles f;
  f.files["/proc/meminfo"] = "MemTotal: 16000000 kB\nMemAvailable: 12000000 kB\n";
  f.files["/proc/self/cgroup"] = "0::/\n";
  f.files["/proc/self/mountinfo"] = "30 23 0:26 / /my\\040cg rw shared:4 - cgroup2 cgroup2 rw\n";
  f.files["/my cg/memory.current"] = "10\n";
  f.files["/my cg/memory.max"] = "100000\n";
  Pressure p = pressureWith(0, f.reader());
  EXPECT_FALSE(p.High);
}

TEST(MemoryPressure, ReadsThisHostWithoutFailing) {
  Pressure p = MemoryPressure(0);
  EXPECT_FALSE(p.Reason.empty());
}

}  // namespace
}  // namespace quorvel::localwork
