// Test support: a private home in a temporary directory, and small file helpers.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "control/runtimeownership/gate.h"
#include "testing/temp_dir.h"

namespace quorvel::runtimeownership::testing {

// A uid other than the process's, for ownership checks (tests run as root).
inline constexpr uid_t kOtherUser = 4242;

class Home {
 public:
  Home();
  const std::string& path() const { return home_; }
  std::string Join(const std::string& rel) const { return home_ + "/" + rel; }
  std::string Ownership(const std::string& name) const {
    return home_ + "/.runtime-ownership/" + name;
  }
  // OpenRuntime of the home.
  std::shared_ptr<Gate> Open();
  const std::string& temp() const { return temp_.path(); }

 private:
  quorvel::testing::TempDir temp_;
  std::string home_;
};

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600);
std::string ReadText(const std::string& path);
void MakeDir(const std::string& path, mode_t mode = 0700);

inline base::Context Background() { return base::Context::Background(); }

}  // namespace quorvel::runtimeownership::testing
