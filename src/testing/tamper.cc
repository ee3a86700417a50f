#include "testing/tamper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace quorvel::testing {

base::Status FlipByte(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::fs::SystemError("stat " + path, errno);
  if (st.st_size == 0) return base::fs::SystemError("empty " + path, EINVAL);
  if (::chmod(path.c_str(), 0600) != 0) return base::fs::SystemError("chmod " + path, errno);
  base::fs::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return base::fs::SystemError("open " + path, errno);
  const off_t at = st.st_size / 2;
  char byte = 0;
  if (::pread(fd.get(), &byte, 1, at) != 1) return base::fs::SystemError("read " + path, errno);
  byte = static_cast<char>(byte ^ 0x20);
  if (::pwrite(fd.get(), &byte, 1, at) != 1) return base::fs::SystemError("write " + path, errno);
  QUORVEL_RETURN_IF_ERROR(fd.Close());
  if (::chmod(path.c_str(), st.st_mode & 07777) != 0) {
    return base::fs::SystemError("chmod " + path, errno);
  }
  return base::Status();
}

}  // namespace quorvel::testing
