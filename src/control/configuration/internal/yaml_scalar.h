// Scalar resolution of the strict YAML reader (plain and typed), shared by the reader and
// its tests.
#pragma once

#include <string>
#include <string_view>

#include "control/configuration/types.h"
#include "control/configuration/value.h"

namespace quorvel::configuration::internal {

// A scalar as the parser delivers it.
struct YAMLScalar {
  std::string_view text;
  bool plain = true;  // false for quoted, literal and folded scalars
};

// Resolves a scalar; on refusal returns false with `reason` set to the refusal's text.
bool ResolveScalar(const YAMLScalar& s, const TypeContract* types, const TypeNode* expected,
                   Value* out, std::string* reason);

// `text` without Unicode white space at both ends.
std::string_view TrimSpace(std::string_view text);

// The shortest decimal of `d` in the reader's float form ("1.5", "1e+06", "3.0").
std::string YAMLFloatText(double d);

}  // namespace quorvel::configuration::internal
