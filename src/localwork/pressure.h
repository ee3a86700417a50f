// Memory pressure signals: is memory tight now, and has it eased enough to admit optional
// local work again? Read from the host's "/proc/meminfo" and from the memory usage and
// limits of every control group from the process's own up to its hierarchy's mount point.
// A signal that cannot be read makes the answer high, so optional work is never admitted
// blind. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::localwork {

// A signal file that cannot be read whole, is over 256 KiB or is not UTF-8.
extern const base::Sentinel ErrAdmission;  // "optional local work admission unavailable"

inline constexpr const char* kSignalsIncomplete =
    "memory pressure signals unavailable or incomplete";

struct Pressure {
  bool High = false;
  bool Recovered = false;
  std::string Reason;
};

struct hierarchy {
  std::string mount;
  std::string leaf;
  std::string current;
  std::string limit;
  bool v2 = false;
};

using SignalReader = std::function<base::Result<std::string>(const std::string& path)>;

// The observation of the live system with `reserve` bytes kept free.
Pressure MemoryPressure(uint64_t reserve);
// The whole computation over a reader of signal files.
Pressure pressureWith(uint64_t reserve, const SignalReader& read);
// Reads a signal file; a failure to open comes unchanged (a missing file stays
// recognisable), other failures are `ErrAdmission`.
base::Result<std::string> readSignal(const std::string& path);

// Exposed for tests.
bool hostMemory(std::string_view meminfo, uint64_t* available, uint64_t* total);
bool hierarchies(std::string_view cgroup, std::string_view mountinfo, std::vector<hierarchy>* out);
bool unescapeMount(std::string_view field, std::string* out);
bool absolutePath(std::string_view text, std::string* out);
Pressure classify(std::string_view label, uint64_t current, uint64_t limit, uint64_t reserve);

}  // namespace quorvel::localwork
