// The local-work coordinator: admits optional local model work (loading an embedding model,
// segmenting an image, transcribing, speech synthesis, resident browsers and embedding
// models) on behalf of the home's processes. It counts slots, adds up the memory each
// admitted request declares and reads memory pressure before each admission and every half
// second while a lease is held; an admitted request's connection is its lease, signalled
// with the byte 0x01 when pressure arises. Best effort: nothing is measured.
//
// Thread-safe: one lock guards the counts; `Serve` runs on each connection's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_value.h"
#include "localwork/pressure.h"

namespace quorvel::localwork {

inline constexpr uint64_t kCoreReserve = 536870912;

struct Decision {
  std::string kind;
  uint64_t additional_memory_bytes = 0;
  bool admitted = false;
  std::string reason;
  uint64_t retry_after_ms = 5000;
  std::string enforcement = "best_effort";
  uint64_t core_reserve_bytes = kCoreReserve;

  base::json::Value ToJSON() const;
};

class Coordinator;

// One admitted request's places and bytes, given back once by `release`.
class localLease {
 public:
  ~localLease() { release(); }
  localLease(const localLease&) = delete;
  localLease& operator=(const localLease&) = delete;
  void release();
  // One pressure check of the held lease: true once any suppression began since it was
  // admitted.
  bool pressured();

 private:
  friend class Coordinator;
  localLease(Coordinator* c, std::string kind, uint64_t bytes, uint64_t epoch)
      : coordinator_(c), kind_(std::move(kind)), bytes_(bytes), epoch_(epoch) {}
  Coordinator* coordinator_;
  std::string kind_;
  uint64_t bytes_;
  uint64_t epoch_;
  std::once_flag released_;
};

class Coordinator {
 public:
  using Observer = std::function<Pressure(uint64_t reserve)>;
  // `clock` must outlive the coordinator.
  Coordinator(Observer observe, base::Clock& clock);

  // Answers one `acquire_local_work` request on the connection `fd` and, when admitted,
  // holds the lease until the peer closes or sends a byte, or `ctx` ends (its error). A
  // failed write of the reply or of the pressure signal is returned. The caller closes `fd`
  // after `Serve` returns.
  base::Status Serve(const base::Context& ctx, int fd, const std::string& kind,
                     uint64_t additional);
  // The status document.
  base::json::Value Status();
  // The admission decision, and the lease when admitted.
  std::pair<std::unique_ptr<localLease>, Decision> acquire(const std::string& kind,
                                                           uint64_t additional);

 private:
  friend class localLease;
  void suppress();  // REQUIRES: mu_
  static uint64_t remaining(base::WallTime until, base::WallTime now);

  const Observer observe_;
  base::Clock& clock_;
  std::mutex mu_;
  std::optional<std::string> active_;    // GUARDED_BY(mu_)
  int64_t browsers_ = 0;                 // GUARDED_BY(mu_)
  bool resident_ = false;                // GUARDED_BY(mu_)
  uint64_t reserved_ = 0;                // GUARDED_BY(mu_)
  base::WallTime foreground_{};          // GUARDED_BY(mu_)
  base::WallTime retry_{};               // GUARDED_BY(mu_)
  bool suppressed_ = false;              // GUARDED_BY(mu_)
  uint64_t epoch_ = 0;                   // GUARDED_BY(mu_)
  std::optional<Pressure> observation_;  // GUARDED_BY(mu_)
};

}  // namespace quorvel::localwork
