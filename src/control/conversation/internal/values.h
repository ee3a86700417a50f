// The value encoders of the prompt texts. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::conversation::internal {

// `jsonValue`: the canonical stored JSON of a value; `ErrPrompt` when it cannot be written
// (a text that is not UTF-8, a repeated key).
base::Result<std::string> jsonValue(const std::string& text);
base::Result<std::string> jsonValue(const corestore::OwnedValue& value);

// `stringArray`: the canonical JSON array of validated texts. A text that cannot be encoded
// is a programming error and stops the process.
std::string stringArray(const std::vector<std::string>& texts);

// `sortedUnique`: a sorted (bytewise) copy without repeats; empty in, empty out.
std::vector<std::string> sortedUnique(const std::vector<std::string>& texts);

}  // namespace quorvel::conversation::internal
