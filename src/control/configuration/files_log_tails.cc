// The tails of the roles' log files under state/logs: at most 2 MiB of each, starting at a
// whole line, read from files that are what they claim to be.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/sha256.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/internal/files_state.h"

namespace quorvel::configuration {

using internal::Dir;
using internal::TokenHold;

base::Status Files::InspectLogTails(const base::Context& ctx, const LogVisit& visit) {
  internal::FilesState* s = s_.get();
  if (!visit) return ErrSourceBundle;
  QUORVEL_RETURN_IF_ERROR(s->acquire(ctx));
  TokenHold hold(s);
  if (s->pending) return ErrFilesRecovery;
  QUORVEL_RETURN_IF_ERROR(s->currentDirectory());
  QUORVEL_ASSIGN_OR_RETURN(Dir state, s->checkedDir(s->home, "state", false));
  QUORVEL_ASSIGN_OR_RETURN(Dir logs, s->checkedDir(state, "logs", false));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<internal::DirEntry> entries, logs.Entries());
  for (const internal::DirEntry& e : entries) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (e.type != DT_REG || e.name.find(".ndjson") == std::string::npos) continue;
    QUORVEL_ASSIGN_OR_RETURN(internal::Fd file, logs.OpenRead(e.name));
    QUORVEL_ASSIGN_OR_RETURN(struct stat st, internal::StatOf(file));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::getuid()) {
      return ErrSourceBundle;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t offset = size > kLogTailByteLimit ? size - kLogTailByteLimit : 0;
    std::string bytes(size - offset, '\0');
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pread(file.get(), bytes.data() + done, bytes.size() - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return internal::OSError("read", e.name, errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    bytes.resize(done);
    QUORVEL_RETURN_IF_ERROR(file.Close());
    if (offset > 0) {
      size_t nl = bytes.find('\n');
      if (nl != std::string::npos) bytes.erase(0, nl + 1);
    }
    QUORVEL_RETURN_IF_ERROR(visit(e.name, std::move(bytes), offset > 0));
  }
  return base::Status();
}

std::string AgentDocumentsImplementationDigest() {
  return base::Sha256Hex(std::string(internal::AgentDocumentsUnit()) +
                         std::string(internal::DocumentPresenceUnit()) +
                         std::string(internal::LogTailsUnit()));
}

}  // namespace quorvel::configuration
