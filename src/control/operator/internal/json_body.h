// The JSON bodies of the operator handlers, built and read with the package's JSON library;
// kept out of the public headers so that their includers do not take that library in.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserver/http.h"

namespace quorvel::operator_ {

// `credentialJSON`: "Content-Type: application/json", the status, then the value with keys
// sorted, "<", ">", "&", U+2028 and U+2029 escaped, and a newline.
void credentialJSON(httpserver::ResponseWriter& w, int status, const nlohmann::json& value);
std::string EncodeCompatibleJSON(const nlohmann::json& value);

// Reads a strict request body: at most `max_bytes`, one JSON object (valid UTF-8, no key
// twice, at most 16 levels and 4,096 values) whose top-level members are all in `allowed`.
// ErrRequestBody otherwise.
base::Result<nlohmann::json> DecodeStrictBody(std::string_view body,
                                              const std::set<std::string, std::less<>>& allowed,
                                              size_t max_bytes = 64 * 1024);

}  // namespace quorvel::operator_
