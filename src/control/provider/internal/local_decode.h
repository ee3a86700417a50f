// The strict reader of a local chat-completions answer and the token count it reports.
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "control/provider/failure.h"
#include "runner/domain/provider_json.h"

namespace quorvel::provider::internal {

// Reads `body` member by member: of each object only the members the client uses are
// taken (one of them twice is an error), others are skipped; optional texts may be absent,
// null or a string; optional arrays absent or an array (null is an error); nothing but
// white space may follow. Every choice is checked, only the first one is used. A "usage"
// member must read as provider JSON. Any refusal is a plain error naming the member; the
// caller reports it as incompatible/model.
base::Result<Completion> decodeLocalCompletion(std::string_view body);

// Total tokens of a usage value: "total_tokens" from 1 to 2^63-1 and not below the sum of
// "prompt_tokens" and "completion_tokens" where those are given (non-negative integers
// whose sum fits 64 bits); none otherwise.
std::optional<uint64_t> reportedTokens(const domain::ProviderValue& usage);

}  // namespace quorvel::provider::internal
