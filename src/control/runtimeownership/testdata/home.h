// Test support: a private home in a temporary directory, a fixture holding an ordinary
// lease on one, a fixed compiled configuration, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "control/runtimeownership/configuration_view.h"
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

// A fresh home, its gate, and an ordinary writer lease on it (released before the gate).
class LeasedHomeTest : public ::testing::Test {
 protected:
  void SetUp() override;

  Home home_;
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<Lease> lease_;
};

// A compiled configuration whose producer JSON is `json`.
class FixedDerivation : public RuntimeDerivation {
 public:
  explicit FixedDerivation(std::string json, bool native_required = false)
      : json_(std::move(json)), native_required_(native_required) {}
  std::string JSON() const override { return json_; }
  std::string RuntimeJSON() const override { return "{}"; }
  base::Result<bool> NativeReadinessRequired() const override { return native_required_; }

 private:
  std::string json_;
  bool native_required_;
};

void WriteFile(const std::string& path, const std::string& bytes, mode_t mode = 0600);
std::string ReadText(const std::string& path);
void MakeDir(const std::string& path, mode_t mode = 0700);

inline base::Context Background() { return base::Context::Background(); }

}  // namespace quorvel::runtimeownership::testing
