#include "supervisor/process_identity.h"

#include <fcntl.h>

#include <charconv>
#include <string>

#include "base/fs.h"
#include "supervisor/errors.h"

namespace quorvel::supervisor {

namespace fs = base::fs;

bool ParseProcStat(std::string_view content, char* state, uint64_t* start_ticks) {
  // The command name (field 2) may hold spaces and parentheses: the fields resume after
  // the last ")".
  size_t close = content.rfind(')');
  if (close == std::string_view::npos || close + 2 >= content.size()) return false;
  std::string_view rest = content.substr(close + 2);
  int field = 3;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = rest.find(' ', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view f = rest.substr(i, j - i);
    if (field == 3) {
      if (f.size() != 1) return false;
      *state = f[0];
    } else if (field == 22) {
      while (!f.empty() && f.back() == '\n') f.remove_suffix(1);
      auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), *start_ticks);
      return ec == std::errc() && end == f.data() + f.size();
    }
    ++field;
    i = j + 1;
  }
  return false;
}

base::Result<ProcessIdentity> CaptureIdentity(pid_t pid) {
  if (pid <= 0) return ErrInstance;
  auto dir = fs::OpenPath("/proc/" + std::to_string(pid), O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return ErrInstance;
  auto st = fs::Fstat(dir->get());
  if (!st.ok()) return ErrInstance;
  auto stat = fs::OpenAt(dir->get(), "stat", O_RDONLY);
  if (!stat.ok()) return ErrInstance;
  auto content = fs::ReadAtMost(stat->get(), 4096);
  if (!content.ok()) return ErrInstance;
  char state = 0;
  uint64_t ticks = 0;
  if (!ParseProcStat(*content, &state, &ticks) || state == 'Z' || state == 'X') {
    return ErrInstance;
  }
  return ProcessIdentity{pid, st->st_uid, ticks};
}

bool ProcessIdentity::Alive() const {
  auto now = CaptureIdentity(pid);
  return now.ok() && *now == *this;
}

}  // namespace quorvel::supervisor
