// Holders of secret bytes (keys, tokens, credential files). A secret prints as its
// redaction marker, cannot be serialised, and wipes its bytes when destroyed.
// Copies are explicit (`Clone`) so that no secret is duplicated by accident.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvel::base {

// Has no JSON writer overload, so no serialiser can take it; it only prints as its marker.
class Secret {
 public:
  Secret() = default;
  // `marker` is what every printed form shows (for example "[redacted startup secrets]").
  explicit Secret(std::string value, const char* marker = "[redacted]");
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  Secret Clone() const;
  // The secret bytes, for the one call that needs them.
  std::string_view Reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  size_t size() const { return value_.size(); }

  // The redaction marker; never the value.
  std::string String() const { return marker_; }
  // Constant-time comparison of the secret bytes with `other`.
  bool Equals(std::string_view other) const;

 private:
  void Wipe();
  std::string value_;
  const char* marker_ = "[redacted]";
};

std::ostream& operator<<(std::ostream& os, const Secret& secret);

// Constant-time equality of two byte strings (the time depends only on the lengths).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot drop.
void SecureZero(void* p, size_t n);

}  // namespace quorvel::base
