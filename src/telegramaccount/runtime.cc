#include "telegramaccount/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

namespace quorvel::telegramaccount {

const base::Sentinel ErrState("Telegram account state unavailable");

namespace fs = base::fs;

namespace {

constexpr char kLockName[] = "session.lock";
constexpr char kOffsetName[] = "update-offset";
constexpr char kCandidatePrefix[] = ".update-offset-";
constexpr size_t kMaxOffsetBytes = 32;
constexpr base::Duration kLongPoll = std::chrono::seconds(30);
constexpr base::Duration kMaxBackoff = std::chrono::seconds(30);
constexpr base::Duration kRetry = std::chrono::seconds(1);

class BotClientAPI final : public API {
 public:
  explicit BotClientAPI(const telegram::Client* client) : client_(client) {}
  base::Status DeleteWebhook(const base::Context& ctx) override {
    return client_->DeleteWebhook(ctx);
  }
  base::Result<telegram::User> GetMe(const base::Context& ctx) override {
    return client_->GetMe(ctx);
  }
  base::Result<std::vector<telegram::Update>> GetUpdates(const base::Context& ctx,
                                                         std::optional<int64_t> offset,
                                                         uint64_t timeout_seconds) override {
    return client_->GetUpdates(ctx, offset,
                               std::chrono::seconds(static_cast<int64_t>(timeout_seconds)));
  }
  base::Status SetCommands(
      const base::Context& ctx,
      const std::vector<std::map<std::string, std::string>>& commands) override {
    return client_->SetCommands(ctx, commands);
  }

 private:
  const telegram::Client* client_;
};

// Private to the process user: owned by the effective user, no group or other bits.
bool Private(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool IsCandidate(std::string_view name) {
  std::string_view prefix = kCandidatePrefix;
  if (name.size() != prefix.size() + 32 || name.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// Opens (creating when missing) every directory of the absolute, clean `path` beneath "/",
// never following a symbolic link.
base::Result<fs::Fd> OpenStateDirectory(const std::string& path) {
  auto dir = fs::OpenPath("/", O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return ErrState;
  fs::Fd current = std::move(*dir);
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    auto next = fs::OpenAt(current.get(), part, O_RDONLY | O_DIRECTORY);
    if (!next.ok() && fs::IsNotFound(next.status())) {
      base::Status made = fs::MkdirAt(current.get(), part, 0700);
      if (!made.ok() && fs::OsErrorCode(made) != EEXIST) return ErrState;
      next = fs::OpenAt(current.get(), part, O_RDONLY | O_DIRECTORY);
    }
    if (!next.ok()) return ErrState;
    current = std::move(*next);
  }
  return current;
}

}  // namespace

std::shared_ptr<API> ClientAPI(const telegram::Client* client) {
  return std::make_shared<BotClientAPI>(client);
}

base::Result<int64_t> parseOffset(std::string_view bytes) {
  if (bytes.size() > kMaxOffsetBytes) return ErrState;
  std::string_view text = base::TrimSpace(bytes);
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text[0] == '-') return ErrState;
  }
  if (text.empty() || text[0] == '+') return ErrState;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return ErrState;
  return v;
}

base::Result<std::unique_ptr<Runtime>> Runtime::New(Config config) {
  const std::string dir_path = config.StateDir;
  if (config.Account.empty() || dir_path.empty() || dir_path[0] != '/' ||
      fs::CleanPath(dir_path) != dir_path || !config.Client || !config.Check || !config.Accept ||
      !config.Health) {
    return ErrState;
  }
  std::unique_ptr<Runtime> r(new Runtime(std::move(config)));
  QUORVEL_ASSIGN_OR_RETURN(r->dir_, OpenStateDirectory(dir_path));
  auto st = fs::Fstat(r->dir_.get());
  if (!st.ok() || !Private(*st)) return ErrState;

  auto lock = fs::OpenAt(r->dir_.get(), kLockName, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!lock.ok()) return ErrState;
  r->lock_ = std::move(*lock);
  auto lock_st = fs::Fstat(r->lock_.get());
  if (!lock_st.ok() || !S_ISREG(lock_st->st_mode) || !Private(*lock_st) ||
      !fs::TryLock(r->lock_.get(), true).ok()) {
    return ErrState;
  }

  // A crash between a candidate's creation and its rename leaves it behind; only the holder
  // of the lock may remove it.
  auto reader = fs::DirReader::Open(r->dir_.get());
  if (!reader.ok()) return ErrState;
  std::vector<std::string> names;
  for (;;) {
    auto more = reader->Next(256, &names);
    if (!more.ok()) return ErrState;
    if (!*more) break;
  }
  for (const std::string& name : names) {
    if (IsCandidate(name)) fs::UnlinkAt(r->dir_.get(), name).IgnoreError();
  }

  auto offset = fs::OpenAt(r->dir_.get(), kOffsetName, O_RDONLY | O_NONBLOCK);
  if (!offset.ok()) {
    if (fs::IsNotFound(offset.status())) return r;
    return ErrState;
  }
  auto offset_st = fs::Fstat(offset->get());
  if (!offset_st.ok() || !S_ISREG(offset_st->st_mode) || !Private(*offset_st) ||
      offset_st->st_size > static_cast<off_t>(kMaxOffsetBytes)) {
    return ErrState;
  }
  auto bytes = fs::ReadAtMost(offset->get(), kMaxOffsetBytes + 1);
  if (!bytes.ok()) return ErrState;
  QUORVEL_ASSIGN_OR_RETURN(int64_t value, parseOffset(*bytes));
  r->offset_ = value;
  return r;
}

Runtime::~Runtime() { Close().IgnoreError(); }

base::Status Runtime::Close() {
  if (closed_) return base::Status();
  closed_ = true;
  return base::JoinStatus({lock_.Close(), dir_.Close()});
}

base::Status Runtime::saveOffset(int64_t next) {
  if (closed_ || !dir_.valid()) return ErrState;
  uint8_t random[16];
  if (!base::RandomBytes(random, sizeof random).ok()) return ErrState;
  std::string candidate = kCandidatePrefix + base::HexLower(random, sizeof random);
  auto file = fs::OpenAt(dir_.get(), candidate, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file.ok()) return ErrState;
  std::string text = std::to_string(next);
  bool renamed = false;
  base::Status status = fs::WriteAll(file->get(), text);
  if (status.ok()) status = fs::Sync(file->get());
  base::Status closed = file->Close();
  if (status.ok()) status = closed;
  if (status.ok()) {
    status = fs::RenameAt(dir_.get(), candidate, dir_.get(), kOffsetName);
    renamed = status.ok();
  }
  if (status.ok()) status = fs::Sync(dir_.get());
  if (!renamed) fs::UnlinkAt(dir_.get(), candidate).IgnoreError();
  if (!status.ok()) return ErrState;
  offset_ = next;
  return base::Status();
}

base::Time Runtime::now() const {
  return config_.Clock ? config_.Clock() : base::Time::FromWall(std::chrono::system_clock::now());
}

base::Status Runtime::wait(const base::Context& ctx, base::Duration d) const {
  if (config_.Wait) return config_.Wait(ctx, d);
  return base::Sleep(ctx, d);
}

void Runtime::health(const base::Context& ctx, Health h) const {
  h.At = now();
  base::CancelScope scope = base::WithTimeout(ctx, std::chrono::seconds(5));
  config_.Health(scope, h).IgnoreError();
}

base::Status Runtime::Run(const base::Context& ctx) {
  if (closed_ || !dir_.valid()) return ErrState;
  QUORVEL_RETURN_IF_ERROR(config_.Check(ctx));
  QUORVEL_ASSIGN_OR_RETURN(telegram::User bot, config_.Client->GetMe(ctx));
  QUORVEL_RETURN_IF_ERROR(config_.Client->DeleteWebhook(ctx));
  config_.Client->SetCommands(ctx, config_.Commands).IgnoreError();

  Health h;
  h.Connected = true;
  h.Since = now();
  h.Event = "long_polling_connected";
  health(ctx, h);
  // Every way out from here sends one final report, even after a signal ended `ctx`.
  struct StopReport {
    const Runtime* runtime;
    const base::Context& ctx;
    Health& h;
    ~StopReport() {
      Health last = h;
      last.Connected = false;
      last.Since.reset();
      last.Event = "stopped";
      base::Context detached = base::WithoutCancel(ctx);
      base::CancelScope scope = base::WithTimeout(detached, std::chrono::seconds(1));
      last.At = runtime->now();
      runtime->config_.Health(scope, last).IgnoreError();
    }
  } stop_report{this, ctx, h};

  base::Duration backoff = kRetry;
  for (;;) {
    QUORVEL_RETURN_IF_ERROR(config_.Check(ctx));
    std::optional<base::Time> deadline;
    if (config_.BeforePoll) {
      auto due = config_.BeforePoll(ctx, bot);
      if (!due.ok()) {
        QUORVEL_RETURN_IF_ERROR(wait(ctx, kRetry));
        continue;
      }
      deadline = *due;
    }
    bool poll_ended = false;
    base::Result<std::vector<telegram::Update>> batch = std::vector<telegram::Update>();
    {
      std::optional<base::CancelScope> poll_scope;
      if (deadline) {
        base::Time at = now();
        base::Duration left =
            std::chrono::seconds(deadline->seconds - at.seconds) +
            std::chrono::nanoseconds(static_cast<int64_t>(deadline->nanos) - at.nanos);
        poll_scope.emplace(base::WithTimeout(ctx, std::max(left, base::Duration::zero())));
      }
      const base::Context& poll_ctx = poll_scope ? poll_scope->context() : ctx;
      batch = config_.Client->GetUpdates(poll_ctx, offset_,
                                         std::chrono::duration_cast<std::chrono::seconds>(kLongPoll).count());
      poll_ended = poll_scope && poll_scope->context().Done();
    }
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (!batch.ok()) {
      if (poll_ended) continue;  // the group deadline came first: not a failure
      if (h.Connected) ++h.Reconnects;
      h.Connected = false;
      h.Since.reset();
      h.Event = "long_polling_error";
      h.Error = "Telegram long polling failed";
      health(ctx, h);
      QUORVEL_RETURN_IF_ERROR(wait(ctx, backoff));
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    if (!h.Connected) {
      h.Connected = true;
      h.Since = now();
      h.Error.reset();
    }
    h.Event = "long_poll";
    health(ctx, h);
    for (const telegram::Update& update : *batch) {
      if (update.UpdateID == std::numeric_limits<int64_t>::max()) return ErrState;
      if (offset_ && update.UpdateID < *offset_) continue;
      auto accepted = config_.Accept(ctx, update, bot);
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      if (!accepted.ok() || !*accepted) {
        QUORVEL_RETURN_IF_ERROR(wait(ctx, kRetry));
        break;
      }
      QUORVEL_RETURN_IF_ERROR(config_.Check(ctx));
      QUORVEL_RETURN_IF_ERROR(saveOffset(update.UpdateID + 1));
    }
    backoff = kRetry;
  }
}

}  // namespace quorvel::telegramaccount
