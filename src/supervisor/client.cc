#include "supervisor/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/json_value.h"
#include "supervisor/conn.h"
#include "supervisor/errors.h"
#include "supervisor/instance.h"
#include "supervisor/protocol.h"
#include "supervisor/render.h"
#include "supervisorproto/frame.h"

namespace quorvel::supervisor {

namespace fs = base::fs;
namespace json = base::json;
using base::Result;
using base::Status;

namespace {

bool Private(const struct stat& st, mode_t mode) {
  return st.st_uid == fs::ProcessUser() && (st.st_mode & 07777) == mode;
}

}  // namespace

Result<localClient> openLocalClient(const base::Context& ctx, const std::string& home) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!CleanAbsoluteHome(home)) return ErrInstance;
  // A missing home, run directory or lock file: no Supervisor has ever run there.
  auto missing = [](const Status& s) -> base::Error {
    return fs::IsNotFound(s) ? base::Error(ErrNotRunning) : base::Error(ErrInstance);
  };
  auto home_fd = fs::OpenPath(home, O_RDONLY | O_DIRECTORY);
  if (!home_fd.ok()) return missing(home_fd.status());
  auto st = fs::Fstat(home_fd->get());
  if (!st.ok() || !S_ISDIR(st->st_mode) || !Private(*st, 0700)) return ErrInstance;
  auto run = fs::OpenAt(home_fd->get(), "run", O_RDONLY | O_DIRECTORY);
  if (!run.ok()) return missing(run.status());
  st = fs::Fstat(run->get());
  if (!st.ok() || !Private(*st, 0700)) return ErrInstance;
  auto lock = fs::OpenAt(run->get(), "supervisor.lock", O_RDONLY | O_NONBLOCK);
  if (!lock.ok()) return missing(lock.status());
  st = fs::Fstat(lock->get());
  if (!st.ok() || !S_ISREG(st->st_mode) || !Private(*st, 0600) || st->st_nlink != 1) {
    return ErrInstance;
  }
  Status locked = fs::TryLock(lock->get(), true);
  if (locked.ok()) {
    ::flock(lock->get(), LOCK_UN);
    return ErrNotRunning;  // nobody holds it
  }
  if (fs::OsErrorCode(locked) != EWOULDBLOCK) return ErrInstance;
  auto content = fs::ReadAtMost(lock->get(), 64);
  if (!content.ok()) return content.status();
  QUORVEL_ASSIGN_OR_RETURN(pid_t pid, ParseLockPid(*content));
  QUORVEL_ASSIGN_OR_RETURN(ProcessIdentity identity, CaptureIdentity(pid));
  auto sock = fs::StatAt(run->get(), "supervisor.sock", false);
  if (!sock.ok() || !S_ISSOCK(sock->st_mode) || (sock->st_mode & 07777) != 0600 ||
      sock->st_uid != identity.uid) {
    return ErrInstance;
  }
  localClient c;
  c.lock = std::move(*lock);
  c.identity = identity;
  c.socket = fs::JoinPath(home, "run/supervisor.sock");
  return c;
}

Result<std::string> Exchange(const base::Context& ctx, const std::string& path,
                             const std::string& body, pid_t pid, uid_t uid) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ErrInstance;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fs::SystemError("Supervisor socket", errno);
  Conn conn(fd);
  base::HookRegistration hook = conn.CloseWhenDone(ctx);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fs::SystemError("connect to Supervisor socket", errno);
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid ||
      (pid > 0 && cred.pid != pid)) {
    return ErrInstance;
  }
  Status written = supervisorproto::WriteFrame(fd, body);
  if (!written.ok()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (written.error().Is(supervisorproto::ErrFrameLength)) return ErrProtocol;
    // A Supervisor that refuses a connection (at its connection limit) answers and closes
    // without reading the request; its answer is still waiting to be read.
    int code = fs::OsErrorCode(written.error());
    if (code != EPIPE && code != ECONNRESET) return written.error();
    auto refusal = supervisorproto::ReadFrame(fd);
    if (!refusal.ok()) return written.error();
    return *refusal;
  }
  auto reply = supervisorproto::ReadFrame(fd);
  if (!reply.ok()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (reply.Is(supervisorproto::ErrFrameLength)) return ErrProtocol;
    return reply.status();
  }
  return *reply;
}

Result<std::string> localClient::request(const base::Context& ctx, const std::string& method,
                                         const std::string& role) const {
  const localClient& client = *this;
  if (!client.identity.Alive()) return ErrInstance;
  json::Value req = json::Value::Object({{"method", json::Value::String(method)}});
  if (method == "restart_role") {
    req.members.emplace_back("params", json::Value::Object({{"role", json::Value::String(role)}}));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string reply,
                           Exchange(ctx, client.socket, json::Encode(req, {.sort_keys = true}),
                                    client.identity.pid, client.identity.uid));
  QUORVEL_ASSIGN_OR_RETURN(auto f, fields(reply, {{"status", true}, {"data", true}}));
  auto status = DecodeString(f["status"]);
  if (!status.ok()) return ErrProtocol;
  if (*status == "ok" || (method == "restart_role" && *status == "reconciled")) {
    return f["data"];
  }
  return ErrProtocol;
}

Status ServiceRequest(const base::Context& ctx, const std::string& home, const std::string& command,
                      const std::string& role, const std::string& output, std::ostream& out,
                      const Admission& admit) {
  std::string method;
  base::Duration budget;
  if (command == "status") {
    method = "status";
    budget = std::chrono::seconds(10);
  } else if (command == "stop") {
    method = "shutdown";
    budget = std::chrono::seconds(20);
  } else if (command == "retry-role") {
    method = "restart_role";
    budget = std::chrono::seconds(90);
  } else {
    return ErrProtocol;
  }
  if (output != "human" && output != "json") return ErrProtocol;
  base::CancelScope limited = base::WithTimeout(ctx, budget);
  std::function<void()> release;
  if (command != "status" && admit) {
    QUORVEL_ASSIGN_OR_RETURN(release, admit(limited));
  }
  struct Releaser {
    std::function<void()>& f;
    ~Releaser() {
      if (f) f();
    }
  } releaser{release};
  QUORVEL_ASSIGN_OR_RETURN(localClient client, openLocalClient(limited, home));
  if (command == "stop") {
    auto env = fs::OpenPath("/proc/" + std::to_string(client.identity.pid) + "/environ", O_RDONLY);
    if (!env.ok()) return ErrInstance;
    auto content = fs::ReadAtMost(env->get(), 1 << 20);
    if (!content.ok()) return ErrInstance;
    size_t i = 0;
    while (i < content->size()) {
      size_t j = content->find('\0', i);
      if (j == std::string::npos) j = content->size();
      std::string_view entry(content->data() + i, j - i);
      if (entry.starts_with("QUORVEL_SYSTEMD_UNIT=") || entry.starts_with("QUORVEL_SERVICE_ID=")) {
        return ErrInstance;
      }
      i = j + 1;
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string data, client.request(limited, method, role));
  if (command == "stop") {
    for (;;) {
      Status locked = fs::TryLock(client.lock.get(), true);
      if (locked.ok()) {
        ::flock(client.lock.get(), LOCK_UN);
        break;
      }
      if (fs::OsErrorCode(locked) != EWOULDBLOCK) return locked;
      QUORVEL_RETURN_IF_ERROR(base::Sleep(limited, std::chrono::milliseconds(100)));
    }
    if (output == "human") {
      out << "Quorvel stopped.\n";
      return out ? Status() : base::Error::Message("write");
    }
  }
  if (output == "json") {
    auto value = json::Parse(data);
    if (!value.ok()) return ErrProtocol;
    json::Value envelope = json::Value::Object({
        {"command", json::Value::String("service " + command)},
        {"data", std::move(*value)},
        {"ok", json::Value::Bool(true)},
        {"schema", json::Value::String("kelm.cli.v1")},
    });
    out << json::Encode(envelope, {.sort_keys = true, .escape_html = true}) << "\n";
    return out ? Status() : base::Error::Message("write");
  }
  if (command == "status") return writeRoleSummary(out, data);
  auto value = json::Parse(data);
  if (!value.ok()) return ErrProtocol;
  auto lines = renderHuman(&*value, 0);
  if (lines.empty()) lines.push_back("Completed.");
  for (const auto& l : lines) out << l << "\n";
  return out ? Status() : base::Error::Message("write");
}

}  // namespace quorvel::supervisor
