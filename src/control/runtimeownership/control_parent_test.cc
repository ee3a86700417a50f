#include "control/runtimeownership/control_parent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/sha256.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/registration_packets.h"
#include "control/runtimeownership/testdata/home.h"
#include "testing/temp_dir.h"

namespace quorvel::runtimeownership {
namespace {

using base::Context;

TEST(ControlExpectations, Workers) {
  testing::FixedDerivation sixteen(
      R"({"supervision":{"reasoning_workers":16},"agents":{"a":{"runtime":{"dedicated_reasoning_worker":true}},"b":{}}})",
      false);
  auto got = controlExpectations(&sixteen);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->workers.size(), 18u);
  EXPECT_EQ(got->workers.at("reasoning-15"), "reasoning");
  EXPECT_EQ(got->workers.at("image-worker"), "image");
  EXPECT_EQ(got->workers.at("reasoning-agent-a"), "reasoning");
  EXPECT_TRUE(got->optional_native);
  testing::FixedDerivation seventeen(R"({"supervision":{"reasoning_workers":17}})", true);
  EXPECT_TRUE(controlExpectations(&seventeen).Is(ErrStartupAssets));
  EXPECT_TRUE(controlExpectations(nullptr).Is(ErrStartupAssets));
  testing::FixedDerivation dotted(
      R"({"agents":{"a.b":{"runtime":{"dedicated_reasoning_worker":true}}}})", true);
  EXPECT_TRUE(controlExpectations(&dotted).Is(registration::ErrRegistration));
}

// Runs `check` in a child whose parent is this test binary; the child's exit status says
// whether it passed (0), was refused with the registration refusal (1) or otherwise (2).
int InChild(const std::function<base::Status()>& check) {
  pid_t child = ::fork();
  if (child == 0) {
    base::Status s = check();
    ::_exit(s.ok() ? 0 : s.Is(registration::ErrRegistration) ? 1 : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProveControlParent, ByInodeAndDigest) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::ifstream in(self, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string digest = base::Sha256Hex(bytes);
  quorvel::testing::TempDir dir;
  std::string copy = dir.Join("quorvel");
  std::filesystem::copy_file(self, copy);
  pid_t me = ::getpid();
  auto id_of = [](const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::optional<base::fs::FileID>(base::fs::IdOf(st));
  };
  // The very file: accepted, and the issuer epoch is derived from its digest.
  EXPECT_EQ(InChild([&] {
              auto p = ProveControlParent(Context::Background(), me, id_of(self), digest);
              if (!p.ok()) return p.status();
              if (p->identity.Epoch !=
                  IssuerEpochHex(p->identity.PID, p->identity.UID, p->identity.Start, digest)) {
                return base::Status(base::Error::Message("epoch"));
              }
              return base::Status();
            }),
            0);
  // The same bytes on another inode: refused by inode, accepted by digest alone.
  EXPECT_EQ(InChild([&] {
              return ProveControlParent(Context::Background(), me, id_of(copy), digest).status();
            }),
            1);
  EXPECT_EQ(InChild([&] {
              return ProveControlParent(Context::Background(), me, std::nullopt, digest).status();
            }),
            0);
  // Other bytes.
  EXPECT_EQ(InChild([&] {
              return ProveControlParent(Context::Background(), me, id_of(self),
                                        std::string(64, 'a'))
                  .status();
            }),
            1);
}

}  // namespace
}  // namespace quorvel::runtimeownership
