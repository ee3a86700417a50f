#include "control/configuration/reconciler.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "control/configuration/errors.h"
#include "storage/corestore/stored_json.h"
#include "supervisorproto/frame.h"

namespace quorvel::configuration {

const base::Sentinel ErrSupervisorProtocol("invalid supervisor reconciliation response");
const base::Sentinel ErrSupervisorRefused("supervisor did not apply the requested configuration");

base::Error ReconcileFailure::ToError() const {
  std::vector<base::Error> causes{Cause};
  if (RecoveryError) causes.push_back(*RecoveryError);
  std::string message =
      RecoveryError ? "configuration reconciliation failed; supervisor recovery remains unconfirmed"
                    : "configuration reconciliation failed; predecessor registrations restored";
  return base::Error::OpaqueTyped(*this, std::move(message), std::move(causes));
}

namespace {

constexpr base::Duration kMaxTimeout = std::chrono::seconds(90);

bool ValidTimeout(base::Duration d) { return d >= base::Duration(1) && d <= kMaxTimeout; }

}  // namespace

// ---- reconciler ----

base::Result<std::unique_ptr<Reconciler>> Reconciler::New(Runtime* runtime, Supervisor* peer,
                                                          RegistrationRefresher* registrations,
                                                          base::Duration recovery_timeout) {
  if (runtime == nullptr || peer == nullptr || registrations == nullptr ||
      !ValidTimeout(recovery_timeout)) {
    return ErrPreparedConfiguration;
  }
  auto snap = runtime->Snapshot();
  if (!snap || !snap->valid()) return ErrPreparedConfiguration;
  return std::unique_ptr<Reconciler>(
      new Reconciler(runtime, peer, registrations, recovery_timeout));
}

base::Status Reconciler::current(const Running& previous) const {
  auto snap = runtime_->Snapshot();
  if (!snap || !sameInstalled(&*snap, &previous)) return ErrRecoveryChanged;
  return base::Status();
}

base::Result<ReconcileReport> Reconciler::Apply(const base::Context& ctx,
                                                const Running& candidate,
                                                const Running& previous) {
  if (!candidate.valid() || !candidate.Revision()) return ErrPreparedConfiguration;
  QUORVEL_RETURN_IF_ERROR(current(previous));
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  {
    auto snap = runtime_->Snapshot();
    bool needed = !snap || !snap->available();
    if (base::Status s = Recover(ctx, previous, needed); !s.ok()) {
      ReconcileFailure f;
      f.Cause = base::Error(ErrRecoveryRequired);
      f.RecoveryError = s.error();
      return f.ToError();
    }
  }
  auto got = peer_->Reconcile(ctx, *candidate.Revision(), candidate.JSON());
  base::Status err = got.status();
  if (err.ok()) {
    if (base::Status c = ctx.Err(); !c.ok()) err = c;
  }
  if (err.ok() && got->Confirms(*candidate.Revision())) {
    base::Status still = current(previous);
    if (still.ok()) return *got;
    err = still;
  }
  if (err.ok()) err = ErrSupervisorRefused;
  base::Status back;
  {
    // The way back runs its full time even when the change's own context has just ended.
    base::CancelScope recovery = base::WithTimeout(base::WithoutCancel(ctx), timeout_);
    back = Recover(recovery, previous, true);
  }
  ReconcileFailure f;
  f.Cause = err.error();
  if (got.ok()) f.Report = *got;
  if (!back.ok()) f.RecoveryError = back.error();
  return f.ToError();
}

base::Status Reconciler::Recover(const base::Context& ctx, const Running& previous,
                                 bool needed) {
  auto snap = runtime_->Snapshot();
  if (snap && snap->FileRecovery()) return ErrFilesRecovery;
  if (!needed && snap && snap->available()) return current(previous);
  base::CancelScope rctx = base::WithTimeout(ctx, timeout_);
  if (base::Status s = current(previous); !s.ok()) {
    runtime_->RequireRecovery("installed configuration changed during supervisor recovery")
        .IgnoreError();
    return s;
  }
  runtime_->RequireRecovery("supervisor recovery in progress").IgnoreError();
  if (!previous.Revision()) return ErrRecoveryRequired;
  auto got = peer_->Reconcile(rctx, *previous.Revision(), previous.JSON());
  if (!got.ok()) return base::Error::Join({ErrRecoveryRequired, got.error()});
  if (!got->Confirms(*previous.Revision())) return ErrRecoveryRequired;
  if (base::Status s = rctx.context().Err(); !s.ok()) {
    return base::Error::Join({ErrRecoveryRequired, s.error()});
  }
  QUORVEL_RETURN_IF_ERROR(current(previous));
  Running copy = previous;
  if (base::Status s = registrations_->RefreshRegistrations(rctx, copy); !s.ok()) {
    return base::Error::Join({ErrRecoveryRequired, s.error()});
  }
  if (base::Status s = rctx.context().Err(); !s.ok()) {
    return base::Error::Join({ErrRecoveryRequired, s.error()});
  }
  return runtime_->ConfirmRecovery(previous);
}

// ---- client ----

base::Result<std::unique_ptr<SupervisorClient>> SupervisorClient::New(std::string path,
                                                                      base::Duration timeout) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
      !ValidTimeout(timeout)) {
    return ErrPreparedConfiguration;
  }
  return std::unique_ptr<SupervisorClient>(new SupervisorClient(std::move(path), timeout));
}

base::Result<std::string> encodeReconcile(int64_t revision, std::string_view config) {
  if (revision <= 0 || config.empty() || config.size() > supervisorproto::kMaxFrameBytes ||
      !corestore::sourceJSONValid(config)) {
    return ErrPreparedConfiguration;
  }
  size_t first = config.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || config[first] != '{') return ErrPreparedConfiguration;
  auto canonical = corestore::CanonicalStoredJSON(config);
  if (!canonical) return ErrPreparedConfiguration;
  std::string out = R"({"method":"reconcile","params":{"revision":)" + std::to_string(revision) +
                    R"(,"config":)" + *canonical + "}}";
  if (out.size() > supervisorproto::kMaxFrameBytes) return ErrPreparedConfiguration;
  return out;
}

namespace {

using Fields = corestore::MemberMap;

base::Result<Fields> supervisorFields(std::string_view raw,
                                      const std::map<std::string, bool, std::less<>>& names) {
  size_t first = raw.find_first_not_of(" \t\r\n");
  if (raw.empty() || raw.size() > 16 * 1024 * 1024 || !corestore::sourceJSONValid(raw) ||
      first == std::string_view::npos || raw[first] != '{') {
    return ErrSupervisorProtocol;
  }
  auto got = corestore::sourceFields(raw, names);
  if (!got.ok()) return ErrSupervisorProtocol;
  return std::move(got).value();
}

base::Result<std::vector<std::string>> supervisorStrings(std::string_view raw) {
  if (raw == "null") return ErrSupervisorProtocol;
  base::json::Reader r(raw);
  if (r.Next() != base::json::Token::kBeginArray) return ErrSupervisorProtocol;
  std::vector<std::string> out;
  for (;;) {
    base::json::Token t = r.Next();
    if (t == base::json::Token::kEndArray) break;
    if (t != base::json::Token::kString) return ErrSupervisorProtocol;
    out.push_back(base::json::Unescape(r.text()));
  }
  return out;
}

}  // namespace

base::Result<ReconcileReport> decodeReconciled(std::string_view reply) {
  QUORVEL_ASSIGN_OR_RETURN(Fields top, supervisorFields(reply, {{"status", true}, {"data", true}}));
  auto status = corestore::decodeText(top.at("status"));
  if (!status.ok()) return ErrSupervisorProtocol;
  const std::string& data = top.at("data");
  if (*status == "error") {
    if (!corestore::decodeText(data).ok()) return ErrSupervisorProtocol;
    return ErrSupervisorRefused;
  }
  if (*status == "ok") return ErrSupervisorRefused;
  if (*status != "reconciled") return ErrSupervisorProtocol;
  QUORVEL_ASSIGN_OR_RETURN(Fields f, supervisorFields(data, {{"revision", false},
                                                             {"started", true},
                                                             {"stopped", true},
                                                             {"restarted", true},
                                                             {"unchanged", true},
                                                             {"rolled_back", true},
                                                             {"errors", true}}));
  ReconcileReport out;
  if (auto it = f.find("revision"); it != f.end() && it->second != "null") {
    const std::string& t = it->second;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 10);
    if (t.empty() || end != t.c_str() + t.size() || errno != 0 ||
        t.find_first_of(".eE") != std::string::npos || t == "-0") {
      return ErrSupervisorProtocol;
    }
    out.Revision = v;
  }
  const std::string& rb = f.at("rolled_back");
  if (rb == "true") {
    out.RolledBack = true;
  } else if (rb != "false") {
    return ErrSupervisorProtocol;
  }
  QUORVEL_ASSIGN_OR_RETURN(out.Started, supervisorStrings(f.at("started")));
  QUORVEL_ASSIGN_OR_RETURN(out.Stopped, supervisorStrings(f.at("stopped")));
  QUORVEL_ASSIGN_OR_RETURN(out.Restarted, supervisorStrings(f.at("restarted")));
  QUORVEL_ASSIGN_OR_RETURN(out.Unchanged, supervisorStrings(f.at("unchanged")));
  QUORVEL_ASSIGN_OR_RETURN(out.Errors, supervisorStrings(f.at("errors")));
  return out;
}

base::Result<ReconcileReport> SupervisorClient::Reconcile(const base::Context& ctx,
                                                          int64_t revision,
                                                          std::string_view configuration_json) {
  QUORVEL_ASSIGN_OR_RETURN(std::string request, encodeReconcile(revision, configuration_json));
  return exchange(ctx, request);
}

base::Result<ReconcileReport> SupervisorClient::RestartRole(const base::Context& ctx,
                                                            std::string_view role) {
  if (role.size() > 512 || role.find('\0') != std::string_view::npos ||
      role.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) {
    return ErrPreparedConfiguration;
  }
  base::json::Writer w;
  w.BeginObject().Key("method").String("restart_role").Key("params").BeginObject();
  w.Key("role").String(role).EndObject().EndObject();
  return exchange(ctx, w.str());
}

namespace {

class Socket {
 public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct timeval Remaining(const base::Context& ctx) {
  struct timeval tv{};
  auto deadline = ctx.Deadline();
  if (!deadline) return tv;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline - ctx.clock().Now());
  if (left.count() <= 0) left = std::chrono::microseconds(1);
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  return tv;
}

base::Error SysError(std::string_view op, int err) {
  return base::Error::Message(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

base::Result<ReconcileReport> SupervisorClient::exchange(const base::Context& ctx,
                                                         std::string_view request) {
  base::CancelScope req = base::WithTimeout(ctx, timeout_);
  const base::Context& rctx = req.context();
  QUORVEL_RETURN_IF_ERROR(rctx.Err());
  Socket sock;
  if (sock.fd() < 0) return SysError("socket", errno);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return ErrPreparedConfiguration;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // A full listen queue blocks the connect; the send timeout bounds it.
  struct timeval tv = Remaining(rctx);
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return SysError("set Supervisor socket deadline", errno);
  }
  if (::connect(sock.fd(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    return SysError("connect " + path_, errno);
  }
  if (base::Status s = supervisorproto::VerifyPeerUID(sock.fd(), ::getuid()); !s.ok()) {
    if (s.Is(supervisorproto::ErrPeerUser)) return ErrSupervisorProtocol;
    return s.error();
  }
  tv = Remaining(rctx);
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return SysError("set Supervisor socket deadline", errno);
  }
  // A caller that gives up unblocks any read or write at once.
  int fd = sock.fd();
  base::HookRegistration unblock = base::AfterFunc(rctx, [fd] { ::shutdown(fd, SHUT_RDWR); });
  QUORVEL_RETURN_IF_ERROR(rctx.Err());
  if (base::Status s = supervisorproto::WriteFrame(fd, request); !s.ok()) {
    base::Status c = rctx.Err();
    return c.ok() ? s.error() : base::Error::Join({c.error(), s.error()});
  }
  auto reply = supervisorproto::ReadFrame(fd);
  if (!reply.ok()) {
    if (reply.error().Is(supervisorproto::ErrFrameLength)) return ErrSupervisorProtocol;
    base::Status c = rctx.Err();
    return c.ok() ? reply.error() : base::Error::Join({c.error(), reply.error()});
  }
  QUORVEL_RETURN_IF_ERROR(rctx.Err());
  return decodeReconciled(*reply);
}

}  // namespace quorvel::configuration
