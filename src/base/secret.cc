#include "base/secret.h"

#include <string.h>

#include <ostream>

namespace quorvel::base {

void SecureZero(void* p, size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

Secret::Secret(std::string value, const char* marker) : value_(std::move(value)), marker_(marker) {}

Secret::Secret(Secret&& other) noexcept : value_(std::move(other.value_)), marker_(other.marker_) {
  other.Wipe();
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Wipe();
    value_ = std::move(other.value_);
    marker_ = other.marker_;
    other.Wipe();
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Wipe() {
  // The whole capacity, so that a short value kept inline is gone as well.
  value_.resize(value_.capacity());
  SecureZero(value_.data(), value_.size());
  value_.clear();
}

Secret Secret::Clone() const { return Secret(value_, marker_); }

bool Secret::Equals(std::string_view other) const { return ConstantTimeEqual(value_, other); }

std::ostream& operator<<(std::ostream& os, const Secret& secret) {
  return os << secret.String();
}

}  // namespace quorvel::base
