// Set-up checks of the benchmarks: the first failure ends the program with its name, what
// failed and why on standard error.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace quorvel::bench {

[[noreturn]] void Die(const std::string& what);

template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

inline void Must(const base::Status& s, const char* what) {
  if (!s.ok()) Die(std::string(what) + ": " + s.message());
}

}  // namespace quorvel::bench
