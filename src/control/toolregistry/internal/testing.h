// Descriptors for the package's tests.
#pragma once

#include <string>
#include <vector>

#include "control/toolregistry/descriptor.h"

namespace quorvel::toolregistry::testing {

// A descriptor with the given risk; effectful risks carry an effect contract.
inline Descriptor Tool(std::string path, std::string risk = "read_only",
                       std::vector<std::string> capabilities = {}, std::string description = "") {
  Descriptor d;
  d.Path = std::move(path);
  d.Spec.Description = description.empty() ? "does " + d.Path : std::move(description);
  d.Spec.Risk = risk;
  d.Spec.Capabilities = std::move(capabilities);
  d.Spec.TimeoutMS = 1000;
  d.Spec.ImplementationDigest = "impl-" + d.Path;
  d.Spec.Idempotent = risk == "read_only";
  if (!d.Spec.Idempotent) {
    d.Spec.Effect = Effect{"durable_before_adapter_call",
                           "stable_source_tool_arguments_digest",
                           "local_receipt_lookup",
                           "only_after_definitely_not_applied",
                           "ordinary",
                           "full_7d_tombstone_90d"};
  }
  d.Input = R"({"type":"object"})";
  d.Output = R"({"type":"object"})";
  return d;
}

inline Family MakeFamily(std::string id, std::string name, std::string tier = "everyday") {
  Family f;
  f.ID = std::move(id);
  f.DisplayName = std::move(name);
  f.Summary = "Tools for " + f.DisplayName;
  f.Tier = std::move(tier);
  return f;
}

}  // namespace quorvel::toolregistry::testing
