#include "control/runtimeownership/testdata/home.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace quorvel::runtimeownership::testing {

Home::Home() {
  home_ = temp_.Join("home");
  MakeDir(home_);
}

std::shared_ptr<Gate> Home::Open() {
  auto gate = OpenRuntime(home_);
  EXPECT_TRUE(gate.ok()) << (gate.ok() ? "" : gate.error().message());
  return gate.ok() ? *gate : nullptr;
}

void LeasedHomeTest::SetUp() {
  gate_ = home_.Open();
  ASSERT_NE(gate_, nullptr);
  auto lease = gate_->Admit(Background());
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  lease_ = std::move(*lease);
}

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void MakeDir(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

}  // namespace quorvel::runtimeownership::testing
