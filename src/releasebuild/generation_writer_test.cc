#include "releasebuild/generation_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "control/runtimeownership/supervised_command.h"
#include "testing/temp_dir.h"

namespace quorvel::releasebuild {
namespace {

namespace stdfs = std::filesystem;

std::string Self() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(SplitDebugInfo, TheStrippedProgramRunsAndNamesItsDebugFile) {
  testing::TempDir dir;
  const std::string stripped = dir.Join("program"), debug = dir.Join("program.debug");
  // A stale output is replaced.
  {
    std::FILE* f = std::fopen(stripped.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("stale", f);
    std::fclose(f);
  }
  base::Status split = SplitDebugInfo(QUORVEL_OBJCOPY, Self(), stripped, debug);
  ASSERT_TRUE(split.ok()) << split.message();
  EXPECT_LT(stdfs::file_size(stripped), stdfs::file_size(Self()));
  EXPECT_GT(stdfs::file_size(debug), 0u);
  // The program names its debug file, so a debugger that has the file finds it.
  auto bytes = ReadFile(stripped);
  ASSERT_TRUE(bytes.ok());
  EXPECT_NE(bytes->find(".gnu_debuglink"), std::string::npos);
  EXPECT_NE(bytes->find(std::string("program.debug\0", 14)), std::string::npos);
  // And still runs.
  ::chmod(stripped.c_str(), 0755);
  runtimeownership::SupervisedCommand list;
  list.path = stripped;
  list.argv = {stripped, "--gtest_list_tests"};
  list.stdout_fd = -1;
  auto child = runtimeownership::SupervisedProcess::Start(list);
  ASSERT_TRUE(child.ok()) << child.error().message();
  base::CancelScope limit =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  ASSERT_TRUE((*child)->Wait(limit).ok());
  EXPECT_TRUE((*child)->Exit().ok()) << (*child)->Exit().message();
}

TEST(SplitDebugInfo, RefusesWhatItCannotSplit) {
  testing::TempDir dir;
  const std::string text = dir.Join("notes.txt");
  {
    std::FILE* f = std::fopen(text.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("not a program\n", f);
    std::fclose(f);
  }
  const struct {
    const char* name;
    std::string objcopy;
    std::string program;
  } kCases[] = {
      {"not a program", QUORVEL_OBJCOPY, text},
      {"a missing program", QUORVEL_OBJCOPY, dir.Join("missing")},
      {"no objcopy", dir.Join("no-objcopy"), Self()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SplitDebugInfo(c.objcopy, c.program, dir.Join("out"), dir.Join("out.debug")).ok());
    EXPECT_FALSE(stdfs::exists(dir.Join("out")));
  }
}

}  // namespace
}  // namespace quorvel::releasebuild
