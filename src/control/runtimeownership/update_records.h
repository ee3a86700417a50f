// The records of a native update: the selection of a generation, the transition from one
// selection to another, the home's authority record (`transaction.json`), the guard's
// intent (`update-guard.json`) and its decision (`decision.json`).
//
// Each record has one canonical byte form (compact JSON, members in the order listed here)
// and is accepted only in that form. Every refusal is ErrRecovery. Pure values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "control/runtimeownership/records.h"

namespace quorvel::runtimeownership {

// One installed generation: its name, the SHA-256 of its `manifest.json`, of its
// `bin/quorvel`, and of the release archive it came from (null when unknown).
struct updateSelection {
  std::string generation;
  std::string manifest;
  std::string binary;
  std::optional<std::string> archive;
  bool operator==(const updateSelection&) const = default;
  // Ok or ErrRecovery.
  base::Status validate() const;
};

struct updateTransition {
  std::string operation;
  uint64_t source_epoch = 0;
  updateSelection source;
  updateSelection target;
  std::string plan;
  std::string compatibility;
  bool operator==(const updateTransition&) const = default;
  // Ok or ErrRecovery.
  base::Status validate() const;
};

// The `authority` member of an authority record.
struct updateAuthority {
  std::string state;                           // "allowed", "fenced", "draining", "selected"
  std::string operation;                       // fenced
  std::optional<updateTransition> transition;  // draining, selected
  std::string data_compatibility;              // selected
  bool operator==(const updateAuthority&) const = default;
};

// `transaction.json`, or the implicit record of a home without one.
struct updateRecord {
  uint64_t schema = 1;
  std::string home_id;
  uint64_t epoch = 1;
  std::optional<std::string> previous;
  updateAuthority authority;
  bool operator==(const updateRecord&) const = default;
};

// `update-guard.json`.
struct updateGuardIntent {
  uint64_t schema = 1;
  updateTransition transition;
  installIdentity original;
  std::string authority;
  std::string source_compatibility;
  std::string retained;
  installFileID retained_parent;
  installFileID guard;
  bool operator==(const updateGuardIntent&) const = default;
};

// `decision.json`: "commit" with `data_compatibility`, or "abort" with `reason`.
struct updateDecision {
  std::string decision;
  std::string data_compatibility;
  std::string reason;
  bool operator==(const updateDecision&) const = default;
};

base::Result<std::string> EncodeSelection(const updateSelection& s);
base::Result<std::string> EncodeTransition(const updateTransition& t);
base::Result<std::string> EncodeAuthority(const updateAuthority& a);
base::Result<std::string> EncodeUpdateRecord(const updateRecord& r);
base::Result<std::string> EncodeGuardIntent(const updateGuardIntent& g);
base::Result<std::string> EncodeDecision(const updateDecision& d);

// Strict readers (unknown members, duplicates, wrong kinds refused). They do not compare
// the canonical form; `Decode*Record` below do.
base::Result<updateSelection> DecodeSelection(std::string_view raw);
base::Result<updateTransition> DecodeTransition(std::string_view raw);
base::Result<updateAuthority> DecodeAuthority(std::string_view raw);

// Canonical decoders: the bytes must be exactly the encoding of what they decode to.
base::Result<updateRecord> DecodeUpdateRecord(std::string_view bytes);
base::Result<updateGuardIntent> DecodeGuardIntent(std::string_view bytes);
base::Result<updateDecision> DecodeDecision(std::string_view bytes);

// The record of a home without `transaction.json`.
updateRecord ImplicitUpdateRecord(std::string home_id);

// Reads the home's authority record from its ownership directory: the implicit record
// when `transaction.json` is absent; otherwise the stored one (mode 0600, canonical,
// schema 1, this home's id, epoch above 0, state not "allowed"). Returns the record and
// the authority digest of its bytes. ErrRecovery for anything else.
struct AuthorityRead {
  updateRecord record;
  std::string digest;
};
base::Result<AuthorityRead> portableUpdateRecord(int ownership_dir, const std::string& home_id);

}  // namespace quorvel::runtimeownership
