// Bounded, strict record files under a held directory and the directory anchor used by
// other subsystems to keep private files without handing out paths they could misuse.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "control/runtimeownership/records.h"

namespace quorvel::runtimeownership {

inline constexpr size_t kArchiveRecordLimit = 1048576;
inline constexpr size_t kConsolePreferencesLimit = 65536;

// Reads a private record file (regular, owned, one link, mode 0600) of at most `limit`
// bytes; ErrRecovery for a read failure or a longer file.
base::Result<std::string> archiveReadBounded(int dir, const std::string& name, size_t limit);
// `archiveReadBounded` with 1 MiB, then one JSON object whose members all lie in
// `allowed`, with nothing after it (white space and member order are free).
base::Result<RawMembers> archiveReadRecord(int dir, const std::string& name,
                                           const std::vector<std::string>& allowed);
// Writes `bytes` once: creates the file (0600) when absent; when present its bytes must
// be identical (ErrRecovery otherwise).
base::Status archiveBytes(int dir, const std::string& name, std::string_view bytes);

// A directory opened by path and proven to be the process user's own and not writable by
// others (and, when `private_dir`, not open to group or others at all).
struct consolidationAnchor {
  Fd file;
  std::string path;
  installFileID identity;
  bool private_dir = false;
};
base::Result<consolidationAnchor> consolidationOpen(std::string_view path, bool private_dir);

}  // namespace quorvel::runtimeownership
