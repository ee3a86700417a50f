#include "control/runtimeownership/supervised_transport.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "base/json_value.h"
#include "base/time.h"
#include "channel/whatsapp/client.h"
#include "control/configuration/startup_secrets.h"
#include "control/runtimeownership/errors.h"
#include "control/runtimeownership/process_generation.h"
#include "control/runtimeownership/release_generation.h"
#include "httpclient/client.h"
#include "storage/corestore/delivery/transport_health.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
namespace json = base::json;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

// A transport registers no epoch of its own; its identity is its process lifetime.
constexpr char kTransportEpoch[] = "00000000000000000000000000000001";
constexpr char kWhatsAppImage[] = "assets/whatsapp-transport-v1/transport";
constexpr auto kStateProbeLimit = std::chrono::seconds(2);
constexpr auto kSocketProbeLimit = std::chrono::seconds(3);
constexpr auto kHeartbeatFreshness = std::chrono::seconds(45);
constexpr size_t kStateBodyLimit = 1048576;
constexpr size_t kMaxAccountBytes = 128;

// What a child may inherit of the Supervisor's environment; everything else it is given
// explicitly.
constexpr const char* kInherited[] = {
    "PATH",        "LANG",        "LC_ALL",      "TZ",        "SSL_CERT_FILE",
    "SSL_CERT_DIR", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    "http_proxy",  "https_proxy", "all_proxy",   "no_proxy",
};
// A Telegram child also follows the Supervisor's Bot API origin, so that it talks to the
// same Bot API as the control service does (a loopback stand-in included); without it the
// child would always reach the public Bot API whatever the control service uses.
constexpr char kTelegramOrigin[] = "QUORVEL_TELEGRAM_API_ORIGIN";

base::WallTime Now() { return std::chrono::system_clock::now(); }

// Members of the configuration are matched without regard to letter case.
const json::Value* Member(const json::Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  for (const auto& [key, value] : object.members) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &value;
    }
  }
  return nullptr;
}

bool ValidAccountID(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.size() <= kMaxAccountBytes &&
         id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// The control service's base URL from `listen` ("address:port"); an unspecified address
// becomes the loopback address of its family.
std::optional<std::string> BaseURL(const std::string& listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 >= listen.size()) return std::nullopt;
  std::string host = listen.substr(0, colon);
  const std::string port = listen.substr(colon + 1);
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
      std::stoi(port) > 65535) {
    return std::nullopt;
  }
  bool v6 = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    v6 = true;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (v6) {
    in6_addr a{};
    if (inet_pton(AF_INET6, host.c_str(), &a) != 1) return std::nullopt;
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) a = in6addr_loopback;
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return "http://[" + std::string(text) + "]:" + std::to_string(std::stoi(port));
  }
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  if (a.s_addr == htonl(INADDR_ANY)) a.s_addr = htonl(INADDR_LOOPBACK);
  inet_ntop(AF_INET, &a, text, sizeof text);
  return "http://" + std::string(text) + ":" + std::to_string(std::stoi(port));
}

struct AccountFacts {
  std::string channel;
  std::string token_env;
};

// What the start reads of the configuration: the enabled accounts in byte order, the base
// URL, every account's channel and token variable, and the state directories.
struct TransportPlan {
  std::vector<std::string> enabled;
  std::string address;
  std::map<std::string, AccountFacts> accounts;
  std::map<std::string, std::optional<std::string>> state_dirs;
  bool whatsapp_enabled = false;
};

Result<TransportPlan> ReadPlan(const RuntimeDerivation* derived) {
  if (derived == nullptr) return Error(ErrStartupAssets);
  auto doc = json::Parse(derived->JSON());
  auto runtime = json::Parse(derived->RuntimeJSON());
  if (!doc.ok() || !doc->is_object() || !runtime.ok() || !runtime->is_object()) {
    return Error(ErrStartupAssets);
  }
  TransportPlan plan;
  const json::Value* listen = Member(*doc, "listen");
  if (listen == nullptr || !listen->is_string()) return Error(ErrStartupAssets);
  auto address = BaseURL(listen->text);
  if (!address) return Error(ErrStartupAssets);
  plan.address = *address;
  if (const json::Value* accounts = Member(*doc, "accounts");
      accounts != nullptr && !accounts->is_null()) {
    if (!accounts->is_object()) return Error(ErrStartupAssets);
    for (const auto& [id, account] : accounts->members) {
      if (!account.is_object()) return Error(ErrStartupAssets);
      const json::Value* channel = Member(account, "channel");
      const json::Value* enabled = Member(account, "enabled");
      const json::Value* token_env = Member(account, "telegram_token_env");
      if ((channel != nullptr && !channel->is_null() && !channel->is_string()) ||
          (enabled != nullptr && !enabled->is_null() && enabled->kind != json::Value::Kind::kBool) ||
          (token_env != nullptr && !token_env->is_null() && !token_env->is_string())) {
        return Error(ErrStartupAssets);
      }
      AccountFacts facts;
      if (channel != nullptr && channel->is_string()) facts.channel = channel->text;
      if (token_env != nullptr && token_env->is_string()) facts.token_env = token_env->text;
      plan.accounts[id] = facts;
      if (enabled == nullptr || !enabled->boolean) continue;
      // Every enabled account must be one this table can start; disabled ones are not
      // examined.
      if ((facts.channel != "telegram" && facts.channel != "whatsapp") || !ValidAccountID(id)) {
        return Error(ErrStartupAssets);
      }
      if (facts.channel == "whatsapp") plan.whatsapp_enabled = true;
      plan.enabled.push_back(id);
    }
  }
  std::sort(plan.enabled.begin(), plan.enabled.end());
  plan.enabled.erase(std::unique(plan.enabled.begin(), plan.enabled.end()), plan.enabled.end());
  if (const json::Value* dirs = Member(*runtime, "accounts"); dirs != nullptr && !dirs->is_null()) {
    if (!dirs->is_object()) return Error(ErrStartupAssets);
    for (const auto& [id, dir] : dirs->members) {
      if (dir.is_null()) {
        plan.state_dirs[id] = std::nullopt;
      } else if (dir.is_string()) {
        plan.state_dirs[id] = dir.text;
      } else {
        return Error(ErrStartupAssets);
      }
    }
  }
  return plan;
}

void WriteRefusal(int fd, const std::string& stage) {
  fs::WriteAll(fd, R"({"event":"account.startup_refused","stage":")" + stage + "\"}\n")
      .IgnoreError();
}

// The account's state reply: healthy when it carries a heartbeat of this child's lifetime
// that is fresh.
Status CheckStateReply(const std::string& body, const std::string& account,
                       base::WallTime started) {
  auto doc = json::Parse(body);
  if (!doc.ok() || !doc->is_object()) return Error(ErrRecovery);
  const json::Value* health = doc->Find("health");
  if (health == nullptr) return Error(ErrRecovery);
  auto record = corestore::DecodeTransportHealth(json::Encode(*health));
  if (!record.ok() || record->AccountID != account || !record->HeartbeatAt) {
    return Error(ErrRecovery);
  }
  const base::WallTime heartbeat = record->HeartbeatAt->ToWall();
  if (heartbeat < started || Now() - heartbeat >= kHeartbeatFreshness) return Error(ErrRecovery);
  return Status();
}

}  // namespace

// ---- one record ----

SupervisedTransport::~SupervisedTransport() = default;

Result<std::string> SupervisedTransport::MarshalJSON() const {
  return Error(configuration::ErrSecretSerialization);
}

std::ostream& operator<<(std::ostream& os, const SupervisedTransport& transport) {
  const std::string marker = transport.String();
  os.width(0);
  return os.write(marker.data(), static_cast<std::streamsize>(marker.size()));
}

pid_t SupervisedTransport::pid() const {
  std::lock_guard<std::mutex> l(state_mu_);
  return process_ ? process_->pid() : 0;
}

bool SupervisedTransport::stopped() const {
  std::lock_guard<std::mutex> l(state_mu_);
  return stopped_;
}

SupervisedTransportHealth SupervisedTransport::snapshot() const {
  std::lock_guard<std::mutex> l(state_mu_);
  return SupervisedTransportHealth{account_, identity_, started_, ready_, false};
}

Status SupervisedTransport::liveLocked() {
  std::lock_guard<std::mutex> l(state_mu_);
  if (stopped_ || !process_ || process_->Done()) return Error(ErrRecovery);
  return identity_.Check().ok() ? Status() : Status(Error(ErrRecovery));
}

Status SupervisedTransport::probeLocked(const Context& ctx) {
  QUORVEL_RETURN_IF_ERROR(liveLocked());
  // The lease is replaced only under `mu_`, which the caller holds.
  if (!lease_ || !lease_->Check().ok()) return Error(ErrRecovery);
  registration::Identity identity;
  base::WallTime started;
  {
    std::lock_guard<std::mutex> l(state_mu_);
    identity = identity_;
    started = started_;
  }
  if (channel_ == "whatsapp") {
    base::CancelScope limit = base::WithTimeout(ctx, kSocketProbeLimit);
    whatsapp::Client client;
    client.Socket = home_ + "/state/channels/whatsapp/" + account_ + "/transport.sock";
    client.ExpectedPID = identity.PID;
    Lease* lease = lease_.get();
    client.CheckControl = [lease](const Context&) { return lease->Check(); };
    QUORVEL_RETURN_IF_ERROR(client.Doctor(limit).status());
  }
  httpclient::Request req;
  req.url = address_ + "/api/v1/transport/state/";
  httpclient::AppendPathEscaped(&req.url, account_);
  req.headers = {{"Authorization", "Bearer " + token_}};
  req.timeout = kStateProbeLimit;
  req.body_limit = kStateBodyLimit;
  QUORVEL_ASSIGN_OR_RETURN(httpclient::Response reply, httpclient::Do(ctx, req));
  if (reply.status != 200) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(CheckStateReply(reply.body, account_, started));
  return liveLocked();
}

SupervisedTransportHealth SupervisedTransport::Health(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  const bool healthy = probeLocked(ctx).ok();
  std::lock_guard<std::mutex> s(state_mu_);
  if (healthy && ready_ == base::WallTime{}) ready_ = Now();
  return SupervisedTransportHealth{account_, identity_, started_, ready_, healthy};
}

Status SupervisedTransport::Stop(const Context& ctx) {
  std::lock_guard<std::mutex> l(mu_);
  std::shared_ptr<SupervisedProcess> process;
  {
    std::lock_guard<std::mutex> s(state_mu_);
    if (stopped_) return Status();
    process = process_;
  }
  if (process) QUORVEL_RETURN_IF_ERROR(process->Stop(ctx));
  if (lease_) {
    QUORVEL_RETURN_IF_ERROR(lease_->Close());
    std::unique_ptr<Lease> closed;
    {
      std::lock_guard<std::mutex> s(state_mu_);
      closed = std::move(lease_);
    }
  }
  std::lock_guard<std::mutex> s(state_mu_);
  stopped_ = true;
  return Status();
}

// ---- the table ----

Result<std::vector<std::shared_ptr<SupervisedTransport>>> TransportTable::Start(
    const Context& ctx, const TransportLaunch& launch) {
  std::string stage = "authority";
  auto refuse = [&](Error e) -> Error {
    WriteRefusal(launch.stderr_fd, stage);
    return e;
  };
  if (!gate_ || lease_ == nullptr || assets_ == nullptr || records_ == nullptr ||
      launch.token.empty()) {
    return refuse(Error(ErrStartupAssets));
  }
  std::lock_guard<std::mutex> lock(gate_->mu());
  if (Status s = assets_->checkLocked(ctx, launch.derived); !s.ok()) return refuse(s.error());

  stage = "configuration";
  auto plan = ReadPlan(launch.derived);
  if (!plan.ok()) return refuse(plan.error());
  if (!plan->enabled.empty() && plan->whatsapp_enabled && !assets_->whatsappLocked()) {
    return refuse(Error(ErrStartupAssets));
  }

  std::vector<std::shared_ptr<SupervisedTransport>> result;
  for (const std::string& account : plan->enabled) {
    if (auto it = records_->find(account); it != records_->end()) {
      // A running child of an earlier start is adopted as it is. A quiesced account keeps
      // its stopped record until its own restart replaces it: refusing it here would let two
      // quiesced accounts block each other's restarts for good.
      std::shared_ptr<SupervisedTransport> existing = it->second;
      {
        std::lock_guard<std::mutex> s(existing->state_mu_);
        if (existing->stopped_) continue;
        if (!existing->process_ || existing->process_->Done() ||
            !existing->identity_.Check().ok() || !existing->lease_) {
          return refuse(Error(ErrRecovery));
        }
      }
      result.push_back(existing);
      continue;
    }
    const AccountFacts& facts = plan->accounts[account];

    stage = "writer";
    auto lease = gate_->admitWriterLocked(ctx, false);
    if (!lease.ok()) return refuse(lease.error());

    std::shared_ptr<SupervisedTransport> record(new SupervisedTransport());
    record->channel_ = facts.channel;
    record->account_ = account;
    record->address_ = plan->address;
    record->token_ = launch.token;
    record->lease_ = std::move(*lease);
    (*records_)[account] = record;
    result.push_back(record);

    auto home = fs::DescriptorPath(gate_->homeFd());
    if (!home.ok()) return refuse(home.error());
    record->home_ = *home;

    stage = "selected_image";
    const std::string member = facts.channel == "telegram" ? kProductMember : kWhatsAppImage;
    auto image = assets_->imageLocked(member);
    if (!image.ok()) return refuse(image.error());
    const std::string program =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(image->fd);

    std::vector<std::string> argv = {program,        "internal",    "transport",
                                     "--channel",    facts.channel, "--quorvel-url",
                                     plan->address,  "--account-id", account};
    if (facts.channel == "telegram") {
      stage = "state";
      auto dir = plan->state_dirs.find(account);
      if (dir == plan->state_dirs.end() || !dir->second || dir->second->empty()) {
        return refuse(Error(ErrStartupAssets));
      }
      argv.push_back("--telegram-state-dir");
      argv.push_back(*dir->second);
    }
    argv.push_back("sync");

    std::vector<std::string> env;
    for (const std::string& entry : launch.environment) {
      size_t eq = entry.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = entry.substr(0, eq);
      bool inherited = std::find(std::begin(kInherited), std::end(kInherited), name) !=
                       std::end(kInherited);
      if (facts.channel == "telegram" && name == kTelegramOrigin) inherited = true;
      if (inherited) env.push_back(entry);
    }
    if (facts.channel == "telegram") {
      stage = "credential";
      auto token = launch.credentials.find(facts.token_env);
      if (facts.token_env.empty() || token == launch.credentials.end() || token->second.empty()) {
        return refuse(Error(ErrStartupAssets));
      }
      env.push_back("QUORVEL_TELEGRAM_BOT_TOKEN=" + token->second);
      env.push_back(facts.token_env + "=" + token->second);
    }
    env.push_back("QUORVEL_HOME=" + record->home_);
    env.push_back("HOME=" + record->home_);
    env.push_back("QUORVEL_TRANSPORT_TOKEN=" + launch.token);

    SupervisedCommand cmd;
    cmd.path = program;
    cmd.argv = std::move(argv);
    cmd.env = std::move(env);
    cmd.directory = record->home_;
    cmd.stdout_fd = launch.stdout_fd;
    cmd.stderr_fd = launch.stderr_fd;

    record->started_ = Now();
    stage = "spawn";
    auto process = SupervisedProcess::Start(cmd);
    std::fill(cmd.env.begin(), cmd.env.end(), std::string());
    if (!process.ok()) return refuse(process.error());
    {
      std::lock_guard<std::mutex> s(record->state_mu_);
      record->process_ = *process;
    }

    stage = "identity";
    auto identity = registration::CaptureIdentity((*process)->pid(), kTransportEpoch);
    if (!identity.ok()) return refuse(identity.error());
    {
      std::lock_guard<std::mutex> s(record->state_mu_);
      record->identity_ = *identity;
    }
    // The running image must be the pinned program itself.
    struct stat exe {};
    if (::stat(("/proc/" + std::to_string((*process)->pid()) + "/exe").c_str(), &exe) != 0 ||
        fs::IdOf(exe) != image->file) {
      return refuse(Error(ErrStartupAssets));
    }
  }
  return result;
}

std::vector<std::shared_ptr<SupervisedTransport>> TransportTable::list() {
  std::vector<std::shared_ptr<SupervisedTransport>> out;
  if (!gate_ || records_ == nullptr) return out;
  std::lock_guard<std::mutex> lock(gate_->mu());
  for (const auto& [account, record] : *records_) out.push_back(record);
  return out;
}

Result<std::shared_ptr<SupervisedTransport>> TransportTable::find(const std::string& account) {
  if (!gate_ || records_ == nullptr || lease_ == nullptr) return Error(ErrStartupAssets);
  std::lock_guard<std::mutex> lock(gate_->mu());
  auto it = records_->find(account);
  if (it == records_->end()) return Error(ErrStartupAssets);
  return it->second;
}

std::vector<SupervisedTransportHealth> TransportTable::Health(const Context& ctx) {
  std::vector<SupervisedTransportHealth> rows;
  if (lease_ == nullptr) return rows;
  for (const auto& record : list()) rows.push_back(record->Health(ctx));
  return rows;
}

std::vector<SupervisedTransportHealth> TransportTable::Snapshot() {
  std::vector<SupervisedTransportHealth> rows;
  for (const auto& record : list()) rows.push_back(record->snapshot());
  return rows;
}

Status TransportTable::StopAll(const Context& ctx) {
  // Stopping needs no authority of the Supervisor's own: children must be stoppable also
  // once its lease is gone.
  if (!gate_ || records_ == nullptr) return Error(ErrRecovery);
  std::vector<Status> stops;
  for (const auto& record : list()) stops.push_back(record->Stop(ctx));
  Status joined = base::JoinStatus(std::move(stops));
  if (!joined.ok()) return joined;
  TransportRecords dropped;  // released after the gate's mutex
  std::lock_guard<std::mutex> lock(gate_->mu());
  dropped.swap(*records_);
  return Status();
}

Status TransportTable::Quiesce(const Context& ctx, const std::string& account) {
  QUORVEL_ASSIGN_OR_RETURN(std::shared_ptr<SupervisedTransport> record, find(account));
  return record->Stop(ctx);
}

Status TransportTable::Restart(const Context& ctx, const std::string& account,
                               const TransportLaunch& launch) {
  QUORVEL_RETURN_IF_ERROR(Quiesce(ctx, account));
  std::shared_ptr<SupervisedTransport> old;
  {
    std::lock_guard<std::mutex> lock(gate_->mu());
    auto it = records_->find(account);
    if (it == records_->end() || !it->second->stopped()) return Error(ErrStartupAssets);
    old = it->second;
    records_->erase(it);
  }
  auto started = Start(ctx, launch);
  if (started.ok()) return Status();
  const Error failure = started.error();
  std::shared_ptr<SupervisedTransport> replacement;
  {
    std::lock_guard<std::mutex> lock(gate_->mu());
    if (auto it = records_->find(account); it != records_->end()) replacement = it->second;
  }
  if (replacement) {
    if (Status s = replacement->Stop(ctx); !s.ok()) return Error::Join({failure, s.error()});
  }
  std::shared_ptr<SupervisedTransport> displaced;  // released after the gate's mutex
  {
    std::lock_guard<std::mutex> lock(gate_->mu());
    auto it = records_->find(account);
    if (it == records_->end()) {
      (*records_)[account] = old;
    } else if (it->second == replacement) {
      displaced = std::move(it->second);
      it->second = old;
    }
  }
  return failure;
}

// ---- the prepared asset start-up ----

namespace {

// The start-up's pinned generation as the table reads it.
class PinnedTransportAssets : public TransportAssets {
 public:
  explicit PinnedTransportAssets(PreparedAssetStartup* assets) : assets_(assets) {}

  Status checkLocked(const Context& ctx, const RuntimeDerivation* derived) override {
    QUORVEL_RETURN_IF_ERROR(assets_->revalidateLocked(ctx));
    PreparedProcessGeneration* process = assets_->process();
    if (derived == nullptr || assets_->producer() != derived->JSON() || process == nullptr ||
        process->member() != kProductMember || !process->pinned() ||
        process->inspected() == nullptr) {
      return Error(ErrStartupAssets);
    }
    return Status();
  }
  bool whatsappLocked() override {
    return assets_->process() != nullptr && assets_->process()->inspected() != nullptr &&
           assets_->process()->inspected()->whatsapp().has_value();
  }
  Result<TransportImage> imageLocked(const std::string& member) override {
    const InspectedReleaseGeneration* generation =
        assets_->process() != nullptr ? assets_->process()->inspected() : nullptr;
    if (generation == nullptr) return Error(ErrStartupAssets);
    int fd = generation->executable(member);
    auto entry = generation->snapshot().files.find(member);
    if (fd < 0 || entry == generation->snapshot().files.end()) return Error(ErrStartupAssets);
    return TransportImage{fd, fs::IdOf(entry->second.metadata)};
  }

 private:
  PreparedAssetStartup* assets_;
};

// The table of `assets`; `lease` is read under the gate's mutex.
struct BoundTable {
  explicit BoundTable(PreparedAssetStartup* a) : source(a) {
    if (a == nullptr || !a->gate()) return;
    Lease* lease = nullptr;
    {
      std::lock_guard<std::mutex> l(a->gate()->mu());
      lease = a->lease();
    }
    table.emplace(a->gate(), lease, &source, &a->transports);
  }
  PinnedTransportAssets source;
  std::optional<TransportTable> table;
};

}  // namespace

Result<std::vector<std::shared_ptr<SupervisedTransport>>> StartSupervisorTransports(
    const Context& ctx, PreparedAssetStartup* assets, const TransportLaunch& launch) {
  BoundTable bound(assets);
  if (!bound.table) {
    WriteRefusal(launch.stderr_fd, "authority");
    return Error(ErrStartupAssets);
  }
  return bound.table->Start(ctx, launch);
}

Status PrepareTrialTransports(const Context&, PreparedAssetStartup*, const TransportLaunch&,
                              const std::string&) {
  return Error(ErrRecovery);
}

std::vector<SupervisedTransportHealth> SupervisorTransportHealth(const Context& ctx,
                                                                 PreparedAssetStartup* assets) {
  BoundTable bound(assets);
  if (!bound.table) return {};
  return bound.table->Health(ctx);
}

Status StopSupervisorTransports(const Context& ctx, PreparedAssetStartup* assets) {
  BoundTable bound(assets);
  if (!bound.table) return Error(ErrRecovery);
  return bound.table->StopAll(ctx);
}

Status QuiesceTransport(const Context& ctx, PreparedAssetStartup* assets,
                        const std::string& account) {
  BoundTable bound(assets);
  if (!bound.table) return Error(ErrStartupAssets);
  return bound.table->Quiesce(ctx, account);
}

Status RestartTransport(const Context& ctx, PreparedAssetStartup* assets,
                        const std::string& account, const TransportLaunch& launch) {
  BoundTable bound(assets);
  if (!bound.table) return Error(ErrStartupAssets);
  return bound.table->Restart(ctx, account, launch);
}

Result<std::vector<SupervisedTransportHealth>> SupervisorTransportSnapshot(
    PreparedAssetStartup* assets) {
  BoundTable bound(assets);
  if (!bound.table) return Error(ErrStartupAssets);
  {
    std::lock_guard<std::mutex> l(assets->gate()->mu());
    if (assets->lease() == nullptr) return Error(ErrStartupAssets);
  }
  return bound.table->Snapshot();
}

}  // namespace quorvel::runtimeownership
