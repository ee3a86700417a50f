#include "supervisor/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "supervisor/errors.h"

namespace quorvel::supervisor {

namespace fs = base::fs;
using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr const char* kSocketName = "supervisor.sock";
constexpr const char* kLockName = "supervisor.lock";

struct ReplacedSocket {};

bool ExactMode(const struct stat& st, mode_t mode) { return (st.st_mode & 07777) == mode; }

Status Refuse(std::string_view why) { return Error(ErrInstance).Wrap(why); }

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Refuse("socket path too long").error();
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

bool CleanAbsoluteHome(const std::string& home) {
  return !home.empty() && home.front() == '/' && home != "/" && fs::CleanPath(home) == home;
}

Result<pid_t> ParseLockPid(std::string_view content) {
  if (content.size() > 64) content = content.substr(0, 64);
  size_t b = content.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return ErrInstance;
  size_t e = content.find_last_not_of(" \t\r\n\v\f");
  std::string_view digits = content.substr(b, e - b + 1);
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || v <= 1 ||
      v > static_cast<uint32_t>(INT32_MAX)) {
    return ErrInstance;
  }
  return static_cast<pid_t>(v);
}

instance::~instance() { close().IgnoreError(); }

Result<std::unique_ptr<instance>> instance::acquireInstance(const base::Context& ctx,
                                                            const std::string& home) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!CleanAbsoluteHome(home)) return Refuse("home path");
  auto home_fd = fs::OpenPath(home, O_RDONLY | O_DIRECTORY);
  if (!home_fd.ok()) return Refuse("home directory");
  auto home_st = fs::Fstat(home_fd->get());
  if (!home_st.ok() || home_st->st_uid != fs::ProcessUser() || !ExactMode(*home_st, 0700)) {
    return Refuse("home directory owner or mode");
  }
  auto run = fs::OpenAt(home_fd->get(), "run", O_RDONLY | O_DIRECTORY);
  if (!run.ok() && fs::IsNotFound(run.status())) {
    Status made = fs::MkdirAt(home_fd->get(), "run", 0700);
    if (!made.ok() && fs::OsErrorCode(made) != EEXIST) return Refuse("run directory");
    run = fs::OpenAt(home_fd->get(), "run", O_RDONLY | O_DIRECTORY);
  }
  if (!run.ok()) return Refuse("run directory");
  std::unique_ptr<instance> in(new instance());
  in->run_ = std::move(*run);
  in->path_ = fs::JoinPath(home, "run/supervisor.sock");
  // From here on the instance's close releases whatever was taken.
  auto run_st = fs::Fstat(in->run_.get());
  if (!run_st.ok() || run_st->st_uid != fs::ProcessUser() || !ExactMode(*run_st, 0700)) {
    return Refuse("run directory owner or mode");
  }
  auto lock = fs::OpenAt(in->run_.get(), kLockName, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!lock.ok()) return Refuse("instance lock");
  in->lock_ = std::move(*lock);
  auto lock_st = fs::Fstat(in->lock_.get());
  if (!lock_st.ok() || !S_ISREG(lock_st->st_mode) || lock_st->st_uid != fs::ProcessUser() ||
      !ExactMode(*lock_st, 0600) || lock_st->st_nlink != 1) {
    return Refuse("instance lock file");
  }
  if (!fs::TryLock(in->lock_.get(), true).ok()) return Refuse("another Supervisor runs");
  QUORVEL_RETURN_IF_ERROR(in->removeStale(ctx));
  if (::ftruncate(in->lock_.get(), 0) != 0) return fs::SystemError("truncate instance lock", errno);
  std::string content = std::to_string(::getpid()) + "\n";
  if (::pwrite(in->lock_.get(), content.data(), content.size(), 0) !=
      static_cast<ssize_t>(content.size())) {
    return fs::SystemError("write instance lock", errno);
  }
  QUORVEL_RETURN_IF_ERROR(fs::Sync(in->lock_.get()));

  QUORVEL_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(in->path_));
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fs::SystemError("Supervisor socket", errno);
  in->listener_.store(s);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fs::SystemError("bind Supervisor socket", errno);
  }
  if (::listen(s, 64) != 0) return fs::SystemError("listen on Supervisor socket", errno);
  if (::chmod(in->path_.c_str(), 0600) != 0) {
    return fs::SystemError("Supervisor socket mode", errno);
  }
  auto sock_st = fs::StatAt(in->run_.get(), kSocketName, false);
  if (!sock_st.ok()) return Refuse("Supervisor socket status");
  in->have_socket_ = true;
  in->socket_ = fs::IdOf(*sock_st);
  if (!S_ISSOCK(sock_st->st_mode) || sock_st->st_uid != fs::ProcessUser()) {
    return Refuse("Supervisor socket kind or owner");
  }
  return in;
}

Status instance::removeStale(const base::Context& ctx) {
  auto st = fs::StatAt(run_.get(), kSocketName, false);
  if (!st.ok()) {
    if (fs::IsNotFound(st.status())) return Status();
    return Refuse("stale socket status");
  }
  if (!S_ISSOCK(st->st_mode) || !ExactMode(*st, 0600) || st->st_uid != fs::ProcessUser()) {
    return Refuse("a foreign file holds the socket name");
  }
  QUORVEL_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(path_));
  fs::Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!c) return fs::SystemError("probe socket", errno);
  int r = ::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int code = r == 0 ? 0 : errno;
  if (code == EINPROGRESS || code == EAGAIN) {
    // A listener whose backlog is full still serves: wait up to 1 s for the outcome.
    base::CancelScope probe = base::WithTimeout(ctx, std::chrono::seconds(1));
    pollfd p{c.get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, 1000);
    if (ready <= 0 || probe.context().Done()) return Refuse("stale socket probe timed out");
    socklen_t len = sizeof code;
    if (::getsockopt(c.get(), SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
  }
  if (code == 0) return Refuse("a process still serves the socket");
  if (code != ECONNREFUSED) return Refuse("stale socket probe");
  auto again = fs::StatAt(run_.get(), kSocketName, false);
  if (!again.ok() || fs::IdOf(*again) != fs::IdOf(*st)) return Refuse("stale socket changed");
  return fs::UnlinkAt(run_.get(), kSocketName);
}

void instance::CloseListener() {
  // Only shut down here: the descriptor stays open (so its number cannot be reused under a
  // concurrent accept) until `close`, while every accept on it now fails at once.
  int s = listener_.load();
  if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

Status instance::close() {
  std::vector<Status> errs;
  int listener = listener_.exchange(-1);
  if (listener >= 0) ::close(listener);
  if (run_ && have_socket_) {
    auto st = fs::StatAt(run_.get(), kSocketName, false);
    if (st.ok() && fs::IdOf(*st) == socket_) {
      errs.push_back(fs::UnlinkAt(run_.get(), kSocketName));
    } else if (!st.ok() && fs::IsNotFound(st.status())) {
      // already gone
    } else {
      errs.push_back(
          Error::WithDetail(ErrInstance, ReplacedSocket{},
                            std::string(ErrInstance.text()) + ": replaced socket retained"));
    }
    have_socket_ = false;
  }
  if (lock_) errs.push_back(lock_.Close());
  if (run_) errs.push_back(run_.Close());
  return base::JoinStatus(std::move(errs));
}

}  // namespace quorvel::supervisor
