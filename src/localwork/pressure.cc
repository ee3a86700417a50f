#include "localwork/pressure.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include "base/fs.h"
#include "base/json_reader.h"

namespace quorvel::localwork {

const base::Sentinel ErrAdmission("optional local work admission unavailable");

namespace {

constexpr size_t kSignalMax = 262144;
constexpr int kWalkMax = 64;

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                            s[i] == '\v' || s[i] == '\f')) {
      ++i;
    }
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\t' || s[j] == '\n' || s[j] == '\r' ||
                             s[j] == '\v' || s[j] == '\f')) {
      ++j;
    }
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

bool ParseU64(std::string_view s, uint64_t* v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string_view DropNewline(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

bool ContainsItem(std::string_view list, std::string_view item) {
  for (std::string_view x : Split(list, ',')) {
    if (x == item) return true;
  }
  return false;
}

// The path of `group` relative to `root` (both clean and absolute), when the group lies
// under the root.
bool RelativeUnder(const std::string& root, const std::string& group, std::string* rel) {
  if (group == root) {
    *rel = ".";
    return true;
  }
  if (root == "/") {
    *rel = group.substr(1);
    return true;
  }
  if (group.size() > root.size() && group.compare(0, root.size(), root) == 0 &&
      group[root.size()] == '/') {
    *rel = group.substr(root.size() + 1);
    return true;
  }
  return false;
}

std::string Parent(const std::string& dir) {
  size_t i = dir.rfind('/');
  if (i == std::string::npos || i == 0) return "/";
  return dir.substr(0, i);
}

bool IsMissing(const base::Status& s) { return base::fs::IsNotFound(s); }

}  // namespace

base::Result<std::string> readSignal(const std::string& path) {
  auto fd = base::fs::OpenPath(path, O_RDONLY);
  if (!fd.ok()) return fd.status();
  std::string out;
  char buf[16384];
  while (out.size() <= kSignalMax) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrAdmission;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > kSignalMax || !base::json::ValidUTF8(out)) return ErrAdmission;
  return out;
}

bool hostMemory(std::string_view meminfo, uint64_t* available, uint64_t* total) {
  bool have_avail = false, have_total = false, seen_avail = false, seen_total = false;
  for (std::string_view line : Split(meminfo, '\n')) {
    for (int k = 0; k < 2; ++k) {
      std::string_view key = k == 0 ? "MemAvailable:" : "MemTotal:";
      bool& seen = k == 0 ? seen_avail : seen_total;
      if (seen || line.substr(0, key.size()) != key) continue;
      seen = true;
      auto f = Fields(line.substr(key.size()));
      uint64_t v = 0;
      if (f.size() == 2 && f[1] == "kB" && ParseU64(f[0], &v) && v < (uint64_t{1} << 54)) {
        (k == 0 ? *available : *total) = v * 1024;
        (k == 0 ? have_avail : have_total) = true;
      }
    }
  }
  return have_avail && have_total && *total != 0 && *total >= *available;
}

bool unescapeMount(std::string_view field, std::string* out) {
  out->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out->push_back(field[i]);
      continue;
    }
    if (field.size() - i < 4) return false;  // fewer than three characters follow
    std::string_view code = field.substr(i + 1, 3);
    if (code == "040") {
      out->push_back(' ');
    } else if (code == "011") {
      out->push_back('\t');
    } else if (code == "012") {
      out->push_back('\n');
    } else if (code == "134") {
      out->push_back('\\');
    } else {
      return false;
    }
    i += 3;
  }
  return true;
}

bool absolutePath(std::string_view text, std::string* out) {
  if (text.empty() || text.front() != '/') return false;
  std::string clean;
  for (std::string_view el : Split(text, '/')) {
    if (el == "..") return false;
    if (el.empty() || el == ".") continue;
    clean += "/";
    clean += el;
  }
  *out = clean.empty() ? "/" : clean;
  return true;
}

bool hierarchies(std::string_view cgroup, std::string_view mountinfo, std::vector<hierarchy>* out) {
  out->clear();
  auto mounts = Split(DropNewline(mountinfo), '\n');
  for (std::string_view line : Split(DropNewline(cgroup), '\n')) {
    if (line.empty()) continue;
    size_t a = line.find(':');
    if (a == std::string_view::npos) return false;
    size_t b = line.find(':', a + 1);
    if (b == std::string_view::npos) return false;
    std::string_view number = line.substr(0, a);
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string_view path = line.substr(b + 1);
    bool v2 = number == "0" && controllers.empty();
    if (!v2 && !ContainsItem(controllers, "memory")) continue;
    std::string group;
    if (!absolutePath(path, &group)) return false;
    bool matched = false;
    for (std::string_view m : mounts) {
      if (m.empty()) continue;
      size_t sep = m.find(" - ");
      if (sep == std::string_view::npos) return false;
      auto before = Fields(m.substr(0, sep));
      auto after = Fields(m.substr(sep + 3));
      if (before.size() < 6 || after.size() < 3) return false;
      bool match =
          v2 ? after[0] == "cgroup2" : after[0] == "cgroup" && ContainsItem(after[2], "memory");
      if (!match) continue;
      std::string root_raw, mount_raw, root, mount;
      if (!unescapeMount(before[3], &root_raw) || !unescapeMount(before[4], &mount_raw) ||
          !absolutePath(root_raw, &root) || !absolutePath(mount_raw, &mount)) {
        return false;
      }
      std::string rel;
      if (!RelativeUnder(root, group, &rel)) continue;
      matched = true;
      hierarchy h;
      h.mount = mount;
      h.leaf = rel == "." ? mount : base::fs::JoinPath(mount, rel);
      h.v2 = v2;
      h.current = v2 ? "memory.current" : "memory.usage_in_bytes";
      h.limit = v2 ? "memory.max" : "memory.limit_in_bytes";
      out->push_back(std::move(h));
    }
    if (!matched) return false;
  }
  return true;
}

Pressure classify(std::string_view label, uint64_t current, uint64_t limit, uint64_t reserve) {
  uint64_t available = current < limit ? limit - current : 0;
  uint64_t mark90 = (limit / 100) * 90 + ((limit % 100) * 90 + 99) / 100;
  uint64_t mark80 = (limit / 100) * 80 + ((limit % 100) * 80) / 100;
  uint64_t twice =
      reserve >= (uint64_t{1} << 63) ? std::numeric_limits<uint64_t>::max() : reserve * 2;
  Pressure p;
  p.High = limit == 0 || current >= mark90 || available < reserve;
  p.Recovered = limit != 0 && current <= mark80 && available >= twice;
  char buf[256];
  std::snprintf(buf, sizeof buf, " current=%llu limit=%llu available=%llu reserve=%llu",
                static_cast<unsigned long long>(current), static_cast<unsigned long long>(limit),
                static_cast<unsigned long long>(available),
                static_cast<unsigned long long>(reserve));
  p.Reason = std::string(label) + buf;
  return p;
}

Pressure pressureWith(uint64_t reserve, const SignalReader& read) {
  std::vector<Pressure> samples;
  bool incomplete = false;
  auto meminfo = read("/proc/meminfo");
  uint64_t avail = 0, total = 0;
  if (meminfo.ok() && hostMemory(*meminfo, &avail, &total)) {
    samples.push_back(classify("host", total - avail, total, reserve));
  } else {
    incomplete = true;
  }
  auto cg = read("/proc/self/cgroup");
  auto mi = read("/proc/self/mountinfo");
  std::vector<hierarchy> hs;
  if (!cg.ok() || !mi.ok() || !hierarchies(*cg, *mi, &hs)) {
    incomplete = true;
    hs.clear();
  }
  for (const hierarchy& h : hs) {
    std::string dir = h.leaf;
    for (int visited = 1;; ++visited) {
      auto cur = read(base::fs::JoinPath(dir, h.current));
      auto lim = read(base::fs::JoinPath(dir, h.limit));
      if (!cur.ok() || !lim.ok()) {
        if (!cur.ok() && !lim.ok() && IsMissing(cur.status()) && IsMissing(lim.status())) {
          if (!read(base::fs::JoinPath(dir, "cgroup.procs")).ok()) incomplete = true;
        } else {
          incomplete = true;
        }
      } else {
        uint64_t usage = 0;
        if (!ParseU64(Trim(*cur), &usage)) {
          incomplete = true;
        } else {
          if (h.v2) {
            auto high = read(base::fs::JoinPath(dir, "memory.high"));
            if (!high.ok()) {
              if (!IsMissing(high.status())) incomplete = true;
            } else if (Trim(*high) != "max") {
              uint64_t hv = 0;
              if (ParseU64(Trim(*high), &hv)) {
                samples.push_back(classify("cgroup.high", usage, hv, reserve));
              } else {
                incomplete = true;
              }
            }
          }
          std::string_view lv = Trim(*lim);
          if (!(h.v2 && lv == "max")) {
            uint64_t limit = 0;
            if (ParseU64(lv, &limit)) {
              samples.push_back(classify("cgroup", usage, limit, reserve));
            } else {
              incomplete = true;
            }
          }
        }
      }
      if (dir == h.mount) break;
      if (visited == kWalkMax) {
        incomplete = true;
        break;
      }
      std::string parent = Parent(dir);
      if (parent == dir) {
        incomplete = true;
        break;
      }
      dir = parent;
    }
  }
  if (incomplete || samples.empty()) return Pressure{true, false, kSignalsIncomplete};
  Pressure out;
  out.Recovered = true;
  const Pressure* first_high = nullptr;
  const Pressure* first_unrecovered = nullptr;
  for (const Pressure& s : samples) {
    if (s.High) {
      out.High = true;
      if (!first_high) first_high = &s;
    }
    if (!s.Recovered) {
      out.Recovered = false;
      if (!first_unrecovered) first_unrecovered = &s;
    }
  }
  out.Reason = first_high          ? first_high->Reason
               : first_unrecovered ? first_unrecovered->Reason
                                   : samples.front().Reason;
  return out;
}

Pressure MemoryPressure(uint64_t reserve) { return pressureWith(reserve, readSignal); }

}  // namespace quorvel::localwork
