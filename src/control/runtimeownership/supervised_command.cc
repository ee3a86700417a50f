#include "control/runtimeownership/supervised_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "control/runtimeownership/errors.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;

namespace {

constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr int kHighFd = 64;

base::Status ExitOf(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return base::Status();
    return base::Error::Message("child exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return base::Error::Message("child ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return base::Error::Message("child ended");
}

}  // namespace

base::Result<std::shared_ptr<SupervisedProcess>> SupervisedProcess::Start(
    const SupervisedCommand& command) {
  // Everything the child needs is prepared before the fork: after it, only async-signal-safe
  // calls are made.
  std::vector<std::string> args = command.argv;
  if (args.empty()) args.push_back(command.path);
  std::vector<std::string> env = command.env;
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Sources moved above the targets' range, so the dup2 calls cannot overwrite each other.
  std::vector<fs::Fd> sources;
  for (int fd : {command.stdin_fd, command.stdout_fd, command.stderr_fd}) {
    int src = fd;
    if (src < 0) src = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int high = src < 0 ? -1 : ::fcntl(src, F_DUPFD_CLOEXEC, kHighFd);
    if (fd < 0 && src >= 0) ::close(src);
    if (high < 0) return fs::SystemError("child descriptor", errno);
    sources.emplace_back(high);
  }
  for (int fd : command.extra_fds) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
    if (high < 0) return fs::SystemError("child descriptor", errno);
    sources.emplace_back(high);
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fs::SystemError("pipe", errno);
  fs::Fd report_read(report[0]), report_write(report[1]);

  std::shared_ptr<SupervisedProcess> child(new SupervisedProcess());
  std::mutex start_mu;
  std::condition_variable start_cv;
  bool started = false;
  int start_error = 0;
  const pid_t parent = ::getpid();
  SupervisedProcess* self = child.get();
  self->starter_ = std::thread([&, self] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      for (size_t i = 0; i < sources.size(); ++i) {
        if (::dup2(sources[i].get(), static_cast<int>(i)) < 0) ::_exit(127);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (command.directory.empty() || ::chdir(command.directory.c_str()) == 0) {
        ::execve(command.path.c_str(), argv.data(), envp.data());
      }
      int code = errno;
      ssize_t ignored = ::write(report_write.get(), &code, sizeof code);
      (void)ignored;
      ::_exit(127);
    }
    int code = 0;
    if (pid < 0) {
      code = errno;
    } else {
      ::setpgid(pid, pid);  // also from here, so the group exists before anyone signals it
      report_write.Close().IgnoreError();
      ssize_t got;
      do {
        got = ::read(report_read.get(), &code, sizeof code);
      } while (got < 0 && errno == EINTR);
      if (got != static_cast<ssize_t>(sizeof code)) code = 0;
    }
    {
      // Notified under the lock: `start_cv` lives on the starting thread's stack, which may
      // return as soon as it sees `started`.
      std::lock_guard<std::mutex> l(start_mu);
      self->pid_ = pid;
      start_error = code;
      started = true;
      start_cv.notify_all();
    }
    if (pid < 0) return;
    // Wait for the exit without reaping, kill the group, then reap.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    std::lock_guard<std::mutex> signal_lock(self->signal_mu_);
    if (r == 0) ::kill(-pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    std::lock_guard<std::mutex> l(self->mu_);
    self->exit_ = reaped == pid ? ExitOf(status) : fs::SystemError("reap child", errno);
    self->done_ = true;
    self->cv_.notify_all();
  });
  {
    std::unique_lock<std::mutex> l(start_mu);
    start_cv.wait(l, [&] { return started; });
  }
  if (child->pid_ < 0) {
    child->starter_.join();
    return fs::SystemError("fork", start_error);
  }
  if (start_error != 0) {
    // The child could not run the program: it exits at once and is reaped by the starter.
    child->Wait(base::Context::Background()).IgnoreError();
    return fs::SystemError("exec " + command.path, start_error);
  }
  return child;
}

SupervisedProcess::~SupervisedProcess() {
  if (starter_.joinable()) {
    SignalGroup(SIGKILL).IgnoreError();
    starter_.join();
  }
}

bool SupervisedProcess::Done() const {
  std::lock_guard<std::mutex> l(mu_);
  return done_;
}

base::Status SupervisedProcess::Wait(const base::Context& ctx) const {
  std::unique_lock<std::mutex> l(mu_);
  return base::WaitUntil(ctx, l, cv_, [&] { return done_; });
}

base::Status SupervisedProcess::Exit() const {
  std::lock_guard<std::mutex> l(mu_);
  if (!done_) return ErrBusy;
  return exit_;
}

base::Status SupervisedProcess::SignalGroup(int signal) {
  std::lock_guard<std::mutex> l(signal_mu_);
  if (Done() || pid_ <= 0) return base::Status();
  if (::kill(-pid_, signal) != 0 && errno != ESRCH) return fs::SystemError("signal child", errno);
  return base::Status();
}

base::Status SupervisedProcess::Stop(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(stop_mu_);
  if (stopped_) return base::Status();
  if (!Done()) {
    QUORVEL_RETURN_IF_ERROR(SignalGroup(SIGTERM));
    base::Status waited;
    {
      base::CancelScope grace = base::WithTimeout(ctx, kStopGrace);
      waited = Wait(grace);
    }
    if (!waited.ok()) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      QUORVEL_RETURN_IF_ERROR(SignalGroup(SIGKILL));
      QUORVEL_RETURN_IF_ERROR(Wait(ctx));
    }
  }
  stopped_ = true;
  return base::Status();
}

}  // namespace quorvel::runtimeownership
