// JSON reading steps shared by the contract rules; internal to package domain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/canonical.h"

namespace quorvel::domain::internal {

// A JSON number literal read by the number rule: a signed integer when it has no point or
// exponent, begins with "-" and fits 64 bits (and is not "-0"); an unsigned integer when
// it has none of them and fits 64 bits; otherwise the nearest double (a value too small
// becomes zero). Refused (nullopt-like failure) beyond the largest finite double.
using Number = std::variant<int64_t, uint64_t, double>;
base::Result<Number> ReadNumber(std::string_view literal);

// The canonical text of a number as a structured value writes it.
std::string NumberText(const Number& n);

// Runs every check of ParseNativeProviderJSON without building the tree.
base::Status validateNativeProviderJSON(std::string_view bytes);

// Proves that `raw` is exactly the canonical text of the JSON value it spells (1 to
// 8,388,608 bytes, nesting below 127 levels); with `sorted_keys`, object keys must be
// strictly ascending. ErrInvalid otherwise.
base::Status validateSourceRequestJSON(std::string_view raw, bool sorted_keys);

// Parses one structured value from JSON text within the given bounds (input bytes, depth,
// nodes), without the canonical re-check.
base::Result<experiment::runner::v1::StructuredValue> ParseStructured(std::string_view bytes,
                                                                       size_t max_bytes,
                                                                       int max_depth,
                                                                       int64_t max_nodes);

// The fixed request identifier of the trial frames.
inline constexpr std::string_view kFrameRequestID = "00000000-0000-4000-8000-000000000001";

}  // namespace quorvel::domain::internal
