// Structured JSON values: the runner protocol's typed JSON tree (`StructuredValue`)
// converted to canonical values and JSON, and parsed from JSON text, under limits on
// depth, nodes and size. Objects are written with their members sorted by key. Every
// refusal is ErrInvalid; nothing partial is returned. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/canonical.h"

namespace quorvel::domain {

namespace v1 = experiment::runner::v1;

// The general limits.
inline constexpr int kStructuredMaxDepth = 16;
inline constexpr int64_t kStructuredMaxNodes = 4096;
inline constexpr size_t kStructuredMaxBytes = 1048576;
// The full execution profile's limits.
inline constexpr int kFullStructuredMaxDepth = 127;
inline constexpr int64_t kFullStructuredMaxNodes = 8388608;
inline constexpr size_t kFullStructuredMaxBytes = 8388608;

// Converts `value` (null when absent) at `depth` to a canonical value. `*counter` counts
// every node of one call's tree; callers start at depth 0 with a counter of 0. Arrays and
// objects larger than `max_nodes` are refused before their members are converted.
base::Result<Value> structuredWithLimits(const v1::StructuredValue* value, int depth,
                                         int64_t* counter, bool doubles_allowed, int max_depth,
                                         int64_t max_nodes);

// The canonical JSON of `value` under the general limits (depth 16, 4,096 nodes, doubles
// allowed, at most 1,048,576 bytes).
base::Result<std::string> StructuredJSON(const v1::StructuredValue* value);

// A new tree from JSON text (RFC 8259, white space allowed) under the general limits. The
// text need not be canonical; numbers keep their kind: integers without point or exponent
// become signed (negative) or unsigned integers, everything else a double.
base::Result<v1::StructuredValue> ParseStructuredJSON(std::string_view bytes);

// Reads one value from `reader` whose first token `first` was just read.
base::Result<v1::StructuredValue> parseStructuredValueLimits(base::json::Reader& reader,
                                                             base::json::Token first, int depth,
                                                             int64_t* counter, int max_depth,
                                                             int64_t max_nodes);

// True when every \u escape inside a JSON string is outside the surrogate range or part of
// a correct high-low pair.
bool validJSONSurrogates(std::string_view bytes);
// The 16-bit number of the four hexadecimal digits at `pos`, if there are four.
std::optional<uint16_t> hexQuad(std::string_view bytes, size_t pos);

}  // namespace quorvel::domain
