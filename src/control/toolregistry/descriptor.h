// Tool declarations: paths and wire names, descriptors with their execution contract, and
// the families that group tools for prompts and search. Plain values; the functions are
// pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvel::toolregistry {

// `ValidPath`: one or more segments joined by "."; each non-empty, of ASCII letters, digits
// and "_", without "__". With `root` the empty text (no scope, no query) is accepted too.
bool ValidPath(std::string_view path, bool root);
// `WireName`: the name models see and call, every "." replaced by "__"; `ErrRegistry` for
// an invalid path.
base::Result<std::string> WireName(std::string_view path);
// `Prefix`: the path equals `prefix` or begins with it and "."; the empty prefix covers all.
bool Prefix(std::string_view path, std::string_view prefix);

// The effect contract of a tool that is not idempotent; the ledger owns the vocabulary.
struct Effect {
  std::string DispatchBoundary;        // "dispatch_boundary"
  std::string IdempotencyBehavior;     // "idempotency_behavior"
  std::string ReconciliationStrategy;  // "reconciliation_strategy"
  std::string RetryBehavior;           // "retry_behavior"
  std::string PayloadRedactionPolicy;  // "payload_redaction_policy"
  std::string RetentionClass;          // "retention_class"
  friend bool operator==(const Effect&, const Effect&) = default;
};

struct Spec {
  std::string Description;       // "description"
  std::string Risk;              // "risk": read_only, proposal, conversation_interaction,
                                 // reversible_write, external_write, destructive
  std::string HIL;               // "hil": risk_based (default), required, not_required, scoped
  std::string ApprovalAudience;  // "approval_audience": owner (default) or requester
  std::vector<std::string> Capabilities;  // "capabilities"
  uint64_t TimeoutMS = 0;                 // "timeout_ms"
  std::vector<std::string> Resources;     // "resources"
  std::vector<std::string> Roots;         // "roots"
  std::vector<std::string> Egress;        // "egress"
  std::vector<std::string> Secrets;       // "secrets"
  bool Idempotent = false;                // "idempotent"
  // "executor": control_plane (default), runner, worker, transport, host_bridge
  std::string Executor;
  // "implementation_digest": filled by the providing package from its own implementation
  // text; required.
  std::string ImplementationDigest;
  std::optional<toolregistry::Effect> Effect;  // "effect", null when absent
  friend bool operator==(const Spec&, const Spec&) = default;
};

struct Descriptor {
  std::string Path;         // "path"
  toolregistry::Spec Spec;  // "spec"
  std::string Input;        // "input": JSON Schema of the arguments
  std::string Output;       // "output": JSON Schema of the result
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// `requiresApproval` of a spec as search presents it: HIL "required" and "scoped" yes,
// "not_required" no, "risk_based" unless the risk is read_only, proposal or
// conversation_interaction.
bool requiresApproval(const Spec& spec);

struct Family {
  std::string ID;                           // "id"
  std::string DisplayName;                  // "display_name"
  std::string Summary;                      // "summary"
  std::string Tier;                         // "tier": everyday, administrative, specialized
  std::vector<std::string> IntentExamples;  // "intent_examples"
  std::vector<std::string> SearchAliases;   // "search_aliases"

  // The family rules; `ErrRegistry` on any fault.
  base::Status Validate() const;
  friend bool operator==(const Family&, const Family&) = default;
};

struct FamilyBinding {
  std::string Prefix;           // "prefix": a tool path
  toolregistry::Family Family;  // "family"
};

// Canonical JSON (`sourceJSON`) of the values above, with their member names. `ErrRegistry`
// when a text is not valid UTF-8 or a schema is not valid JSON.
base::Result<std::string> SpecJSON(const Spec& spec);
base::Result<std::string> DescriptorJSON(const Descriptor& descriptor);
base::Result<std::string> FamilyJSON(const Family& family);

}  // namespace quorvel::toolregistry
