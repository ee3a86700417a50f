// The Supervisor's start of the control service against the control service's own
// registration code in a real child: descriptor 3, the owner and control_ready packets and
// the ready frame, and the refusals of a mismatched answer or image.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/sha256.h"
#include "control/registration/identity.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/supervised_control.h"
#include "testing/temp_dir.h"

namespace quorvel::runtimeownership {
namespace {

using namespace std::chrono_literals;

std::string SelfDigest() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return base::Sha256Hex(ss.str());
}

class ControlStart : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = base::fs::Fd(::open(QUORVEL_CONTROL_PEER, O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(program_);
    struct stat st {};
    ASSERT_EQ(::fstat(program_.get(), &st), 0);
    launch_.control_fd = program_.get();
    launch_.control_file = base::fs::IdOf(st);
    launch_.home = dir_.path();
    launch_.startup_digest = std::string(64, 'a');
    launch_.selection = {"dev-0.1.0",          std::string(64, 'b'), std::string(64, 'c'),
                         std::string(64, 'd'), std::string(64, 'e'), std::string(64, 'f')};
    launch_.artifact_sha256 = SelfDigest();
    launch_.expectations.workers = {{"image-worker", "image"}};
    launch_.expectations.optional_native = true;
    const auto& s = launch_.selection;
    launch_.environment = {"QUORVEL_PEER_SELECTION=" + s.generation_id + "," +
                           s.generation_manifest_digest + "," + s.supervisor_artifact_sha256 + "," +
                           s.control_artifact_sha256 + "," + s.descriptor_sha256 + "," +
                           s.configuration_sha256};
    out_path_ = dir_.Join("out");
    out_ = base::fs::Fd(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    launch_.stdout_fd = out_.get();
  }
  // The first line the peer wrote, once it wrote one.
  std::string PeerLine() {
    for (int i = 0; i < 1000; ++i) {
      std::ifstream in(out_path_);
      std::string line;
      if (std::getline(in, line)) return line;
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }

  testing::TempDir dir_;
  base::fs::Fd program_;
  base::fs::Fd out_;
  std::string out_path_;
  ControlLaunch launch_;
};

TEST_F(ControlStart, RegistersWithTheControlServicesOwnCode) {
  base::CancelScope ctx = base::WithTimeout(base::Context::Background(), 60s);
  auto [control, status] = StartControl(ctx, launch_);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_TRUE(control);
  EXPECT_EQ(PeerLine(), "registered");
  registration::Identity id = control->Identity();
  EXPECT_EQ(static_cast<pid_t>(id.PID), control->pid());
  EXPECT_NE(id.Epoch, "00000000000000000000000000000001");
  EXPECT_TRUE(control->Exit().Is(ErrBusy));
  EXPECT_EQ(control->String(), "[redacted Supervisor-owned Control]");
  ASSERT_TRUE(control->Stop(base::Context::Background()).ok());
  EXPECT_TRUE(control->Done());
  EXPECT_TRUE(control->Exit().ok());
  EXPECT_TRUE(control->Stop(base::Context::Background()).ok());
}

TEST_F(ControlStart, RefusesAMismatchedAnswerAndLeavesTheChildToStop) {
  launch_.expectations.workers["reasoning-0"] = "reasoning";  // the peer expects only one
  base::CancelScope ctx = base::WithTimeout(base::Context::Background(), 60s);
  auto [control, status] = StartControl(ctx, launch_);
  EXPECT_TRUE(status.Is(registration::ErrRegistration)) << status.message();
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->Stop(base::Context::Background()).ok());
}

TEST_F(ControlStart, RefusesAnImageThatIsNotThePinnedAsset) {
  struct stat st {};
  ASSERT_EQ(::stat("/bin/sh", &st), 0);
  launch_.control_file = base::fs::IdOf(st);
  auto [control, status] = StartControl(base::Context::Background(), launch_);
  EXPECT_TRUE(status.Is(registration::ErrRegistration));
  ASSERT_TRUE(control);
  EXPECT_TRUE(control->Stop(base::Context::Background()).ok());
}

TEST_F(ControlStart, RunnerWorkersAreRefusedBeforeAnyProcessStarts) {
  launch_.native = true;
  auto [control, status] = StartControl(base::Context::Background(), launch_);
  EXPECT_TRUE(status.Is(ErrStartupAssets));
  EXPECT_FALSE(control);
  launch_.native = false;
  launch_.expectations.optional_native = false;
  auto [none, required] = StartControl(base::Context::Background(), launch_);
  EXPECT_TRUE(required.Is(ErrStartupAssets));
  EXPECT_FALSE(none);
}

}  // namespace
}  // namespace quorvel::runtimeownership
