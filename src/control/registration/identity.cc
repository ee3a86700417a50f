#include "control/registration/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>

#include "base/json_writer.h"
#include "base/random.h"
#include "base/sha256.h"

namespace quorvel::registration {

using base::Error;
using base::Result;
using base::Status;

const base::Sentinel ErrRegistration("Control registration authority unavailable or changed");

bool LowerHex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidEpoch(std::string_view epoch) {
  return LowerHex(epoch, 32) && epoch.find_first_not_of('0') != std::string_view::npos;
}

bool NonZeroDigest(std::string_view text) {
  return LowerHex(text, 64) && text.find_first_not_of('0') != std::string_view::npos;
}

bool ParseStat(std::string_view content, char* state, uint64_t* start_ticks) {
  size_t close = content.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = content.substr(close + 1);
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::array<std::string_view, 20> fields;
  size_t count = 0;
  size_t i = 0;
  while (i < rest.size() && count < fields.size()) {
    while (i < rest.size() && space(rest[i])) ++i;
    if (i >= rest.size()) break;
    size_t start = i;
    while (i < rest.size() && !space(rest[i])) ++i;
    fields[count++] = rest.substr(start, i - start);
  }
  if (count < 20) return false;
  *state = fields[0].size() == 1 ? fields[0][0] : '?';
  if (fields[0] == "Z") *state = 'Z';
  std::string_view ticks = fields[19];
  if (ticks.empty()) return false;
  for (char c : ticks) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), *start_ticks);
  return ec == std::errc() && p == ticks.data() + ticks.size();
}

Result<Identity> CaptureIdentity(int64_t pid, std::string_view epoch) {
  if (pid < 1 || pid > int64_t{UINT32_MAX}) return Error(ErrRegistration);
  if (!ValidEpoch(epoch)) return Error(ErrRegistration);
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%lld", static_cast<long long>(pid));
  struct stat st {};
  if (::stat(path, &st) != 0) return Error(ErrRegistration);
  std::snprintf(path, sizeof(path), "/proc/%lld/stat", static_cast<long long>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(ErrRegistration);
  std::string content;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      ::close(fd);
      return Error(ErrRegistration);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > 64 * 1024) break;
  }
  ::close(fd);
  char state = 0;
  uint64_t start = 0;
  if (!ParseStat(content, &state, &start)) return Error(ErrRegistration);
  if (state == 'Z') return Error(ErrRegistration);
  Identity id;
  id.PID = static_cast<uint32_t>(pid);
  id.UID = st.st_uid;
  id.Start = start;
  id.Epoch = std::string(epoch);
  return id;
}

Status Identity::Check() const {
  auto now = CaptureIdentity(static_cast<int64_t>(PID), Epoch);
  if (!now.ok()) return Error(ErrRegistration);
  if (now->UID != UID || now->Start != Start) return Error(ErrRegistration);
  return Status();
}

Result<std::string> NewEpoch() {
  for (;;) {
    std::array<uint8_t, 16> bytes{};
    QUORVEL_RETURN_IF_ERROR(base::RandomBytes(bytes.data(), bytes.size()));
    std::string hex = base::HexLower(bytes.data(), bytes.size());
    if (ValidEpoch(hex)) return hex;
  }
}

std::string IdentityJSON(const Identity& identity) {
  base::json::Writer w;
  w.BeginObject()
      .Key("pid")
      .Uint(identity.PID)
      .Key("uid")
      .Uint(identity.UID)
      .Key("start_ticks")
      .Uint(identity.Start)
      .Key("epoch")
      .String(identity.Epoch)
      .EndObject();
  return w.Take();
}

}  // namespace quorvel::registration
