#include "control/registration/registry.h"

#include <sys/stat.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "base/sha256.h"
#include "control/configuration/types.h"

namespace quorvel::registration {

using base::Error;
using base::Result;
using base::Status;

namespace {

bool WorkerChars(std::string_view id) {
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view kDedicatedPrefix = "reasoning-agent-";
constexpr std::string_view kPooledPrefix = "reasoning-";

}  // namespace

Status ValidateWorkers(const WorkerMap& workers) {
  int pooled = 0, dedicated = 0, image = 0;
  for (const auto& [id, role] : workers) {
    if (id.size() > 256 || !WorkerChars(id)) return Error(ErrRegistration);
    if (role == "image") {
      if (id != "image-worker") return Error(ErrRegistration);
      ++image;
    } else if (role == "reasoning") {
      std::string_view v = id;
      if (v.substr(0, kDedicatedPrefix.size()) == kDedicatedPrefix) {
        if (v.size() == kDedicatedPrefix.size()) return Error(ErrRegistration);
        ++dedicated;
      } else {
        if (v.substr(0, kPooledPrefix.size()) != kPooledPrefix) return Error(ErrRegistration);
        std::string_view n = v.substr(kPooledPrefix.size());
        unsigned value = 0;
        auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), value);
        if (n.empty() || ec != std::errc() || p != n.data() + n.size() || value >= 16 ||
            std::to_string(value) != n) {
          return Error(ErrRegistration);
        }
        ++pooled;
      }
    } else {
      return Error(ErrRegistration);
    }
  }
  if (pooled > 16 || dedicated > 8 || image > 1) return Error(ErrRegistration);
  return Status();
}

std::string reasoningWorkerID(std::string_view agent, bool dedicated, uint64_t pooled) {
  if (dedicated) return std::string(kDedicatedPrefix) + std::string(agent);
  if (pooled == 0) pooled = 1;
  base::Digest256 d = base::Sha256(agent);
  return std::string(kPooledPrefix) + std::to_string(d[0] % pooled);
}

namespace {

// Case-insensitive member lookup, as the configuration's readers match names.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string want = lower(key);
  auto exact = object.find(std::string(key));
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (lower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

}  // namespace

Result<std::string> ReasoningWorkerFor(const base::Context& ctx,
                                       const configuration::Running* running,
                                       std::string_view agent) {
  if (running == nullptr || !running->available()) return Error(ErrRegistration);
  QUORVEL_ASSIGN_OR_RETURN(std::string json,
                           configuration::DecodeConfigurationType(ctx, running->JSON()));
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error(ErrRegistration);
  uint64_t pooled = 0;
  if (const auto* sup = Member(doc, "supervision")) {
    if (const auto* n = Member(*sup, "reasoning_workers")) {
      if (!n->is_number_unsigned()) return Error(ErrRegistration);
      pooled = n->get<uint64_t>();
    }
  }
  if (pooled > 16) return Error(ErrRegistration);
  const auto* agents = Member(doc, "agents");
  if (agents == nullptr || !agents->is_object()) return Error(ErrRegistration);
  auto found = agents->find(std::string(agent));
  if (found == agents->end()) return Error(ErrRegistration);
  bool dedicated = false;
  if (const auto* rt = Member(*found, "runtime")) {
    if (const auto* d = Member(*rt, "dedicated_reasoning_worker")) {
      if (!d->is_boolean()) return Error(ErrRegistration);
      dedicated = d->get<bool>();
    }
  }
  std::string id = reasoningWorkerID(agent, dedicated, pooled);
  QUORVEL_RETURN_IF_ERROR(ValidateWorkers(WorkerMap{{id, "reasoning"}}));
  return id;
}

Registry::Registry(Expectations expected) : expected_(std::move(expected)) {}

Status Registry::checkLocked() const {
  if (revoked_) return Error(ErrRegistration);
  if (!expected_.Issuer.Check().ok()) return Error(ErrRegistration);
  if (!expected_.Control.Check().ok()) return Error(ErrRegistration);
  return Status();
}

Status Registry::Check(const base::Context& ctx) const {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard<std::mutex> lock(mu_);
  return checkLocked();
}

Result<Identity> Registry::ControlIdentity(const base::Context& ctx) const {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard<std::mutex> lock(mu_);
  QUORVEL_RETURN_IF_ERROR(checkLocked());
  return expected_.Control;
}

std::map<std::string, Record> Registry::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, Record> out;
  for (const auto& [id, entry] : active_) out.emplace(id, entry.record);
  return out;
}

std::shared_ptr<Signal> Registry::Revoked(std::string_view worker) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = active_.find(worker);
  return it == active_.end() ? nullptr : it->second.revoked;
}

std::optional<std::string> Registry::ExpectedRole(std::string_view worker) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = expected_.Workers.find(worker);
  if (it == expected_.Workers.end()) return std::nullopt;
  return it->second;
}

Status Registry::checkRecord(const Record& r) const {
  if (!(r.Selected == expected_.Selected) || !(r.Control == expected_.Control)) {
    return Error(ErrRegistration);
  }
  if (r.Worker.empty() || r.Worker.size() > 256) return Error(ErrRegistration);
  if (r.Socket.empty() || r.Socket[0] != '/' || r.Home.empty() || r.Home[0] != '/') {
    return Error(ErrRegistration);
  }
  if (!NonZeroDigest(r.Recipe) || !NonZeroDigest(r.Grant)) return Error(ErrRegistration);
  QUORVEL_RETURN_IF_ERROR(ValidateWorkers(WorkerMap{{r.Worker, r.Role}}));
  struct stat st {};
  if (::lstat(r.Home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error(ErrRegistration);
  for (const Identity* id : {&expected_.Issuer, &r.Parent, &r.Control, &r.Server}) {
    QUORVEL_RETURN_IF_ERROR(id->Check());
  }
  return Status();
}

Status Registry::install(const Record& record) {
  std::lock_guard<std::mutex> lock(mu_);
  QUORVEL_RETURN_IF_ERROR(checkLocked());
  if (active_.count(record.Worker) != 0) return Error(ErrRegistration);
  auto high = high_.find(record.Worker);
  uint64_t last = 0;
  if (high == high_.end()) {
    if (high_.size() >= kMaxWatermarks) return Error(ErrRegistration);
  } else {
    last = high->second.revision;
    if (record.Server.Epoch == high->second.epoch) return Error(ErrRegistration);
  }
  if (record.Revision <= last) return Error(ErrRegistration);
  WorkerMap workers;
  for (const auto& [id, entry] : active_) workers.emplace(id, entry.record.Role);
  workers[record.Worker] = record.Role;
  QUORVEL_RETURN_IF_ERROR(ValidateWorkers(workers));
  QUORVEL_RETURN_IF_ERROR(checkRecord(record));
  high_[record.Worker] = Watermark{record.Revision, record.Server.Epoch};
  active_.emplace(record.Worker, Entry{record, std::make_shared<Signal>()});
  return Status();
}

Status Registry::revoke(std::string_view worker, uint64_t revision, std::string_view epoch) {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard<std::mutex> lock(mu_);
    QUORVEL_RETURN_IF_ERROR(checkLocked());
    auto it = active_.find(worker);
    if (it == active_.end() || it->second.record.Revision != revision ||
        it->second.record.Server.Epoch != epoch) {
      return Error(ErrRegistration);
    }
    signal = it->second.revoked;
    active_.erase(it);
  }
  signal->Raise();
  return Status();
}

Status Registry::ready(const std::vector<std::string>& unavailable, bool degraded) {
  std::lock_guard<std::mutex> lock(mu_);
  if (degraded && (!expected_.OptionalNative || unavailable.empty())) {
    return Error(ErrRegistration);
  }
  WorkerMap set;
  for (const auto& [id, entry] : active_) set.emplace(id, entry.record.Role);
  for (const std::string& id : unavailable) {
    auto want = expected_.Workers.find(id);
    if (want == expected_.Workers.end() || active_.count(id) != 0 || set.count(id) != 0) {
      return Error(ErrRegistration);
    }
    set.emplace(id, want->second);
  }
  if (set != expected_.Workers) return Error(ErrRegistration);
  return Status();
}

void Registry::invalidate() {
  std::vector<std::shared_ptr<Signal>> signals;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (revoked_) return;
    revoked_ = true;
    for (auto& [id, entry] : active_) signals.push_back(entry.revoked);
    active_.clear();
  }
  done_->Raise();
  for (auto& s : signals) s->Raise();
}

}  // namespace quorvel::registration
