// What the configuration files store needs of the encrypted Core store, as the narrowest
// interface: the active revision, one stored revision, and the two activations that move
// the active revision (the fenced configuration activation and the global Sentinel
// activation). The control service wires the Core store in through an adapter; tests use a
// double. Implementations are thread-safe; each call is one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "control/configuration/running.h"

namespace quorvel::configuration {

// One stored configuration revision.
struct ConfigurationRevision {
  int64_t ID = 0;
  std::string JSON;    // canonical configuration JSON
  std::string SHA256;  // lower-case hexadecimal SHA-256 of JSON
  std::optional<std::string> SourceJSON;  // the stored source bundle JSON, if any
  bool Active = false;
};

// The result of a fenced activation: the revision now active and, per agent, the number of
// Codex context epochs the activation rotated.
struct FencedActivation {
  ConfigurationRevision Revision;
  std::map<std::string, uint64_t> RotatedContexts;
};

// A change of the global Sentinel mode, passed whole to the Core step. The configuration
// store reads only `Expected` and `Target`; the other members are the Sentinel store's
// business and travel as their JSON forms.
struct SentinelGlobalActivation {
  int64_t Expected = 0;
  int64_t Target = 0;
  std::string Mode;
  std::map<std::string, std::string> Policies;  // mode -> policy JSON
  std::optional<std::string> Extractor;         // pin JSON
  std::string Actor;
  std::string Approval;
  std::string Key;
  std::optional<std::string> Command;  // command JSON
};

// The receipt of a global Sentinel activation, returned as the Core step gave it.
struct SentinelGlobalModeReceipt {
  uint16_t Schema = 0;
  std::string ID;
  std::string Mode;
  int64_t Previous = 0;
  int64_t Current = 0;
  uint64_t Total = 0;
  uint64_t Changed = 0;
  uint64_t Unchanged = 0;
  uint64_t Pending = 0;
  std::string Actor;
  base::Time CommittedAt;
};

class ConfigurationStore {
 public:
  virtual ~ConfigurationStore() = default;
  // The active revision, or nullopt when none is active. A stored record that is not
  // self-consistent gives the store's data error.
  virtual base::Result<std::optional<SavedConfiguration>> ActiveConfiguration(
      const base::Context& ctx) = 0;
  // One stored revision, or nullopt when none has `id`.
  virtual base::Result<std::optional<ConfigurationRevision>> GetConfigurationRevision(
      const base::Context& ctx, int64_t id) = 0;
  // Moves the active revision from `expected` (none: no revision may be active) to `id` in
  // one transaction, fencing the conversation bindings and agent contexts that changed
  // against `running_before_json`. `ErrConfigurationConflict` when the active revision is
  // not `expected`; any error leaves the store unchanged.
  virtual base::Result<FencedActivation> ActivateConfigurationFenced(
      const base::Context& ctx, int64_t id, std::optional<int64_t> expected,
      std::string_view running_before_json, base::Time now) = 0;
};

// The Core step of a global Sentinel mode change (the Sentinel store's activation).
class SentinelGlobalStore {
 public:
  virtual ~SentinelGlobalStore() = default;
  virtual base::Result<SentinelGlobalModeReceipt> ActivateSentinelGlobal(
      const base::Context& ctx, base::Time now, const SentinelGlobalActivation& activation) = 0;
};

}  // namespace quorvel::configuration
