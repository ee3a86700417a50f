// The JSON response bodies of the operator handlers, built with the package's JSON library;
// kept out of the public headers so that their includers do not take that library in.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "httpserver/http.h"

namespace quorvel::operator_ {

// `credentialJSON`: "Content-Type: application/json", the status, then the value with keys
// sorted, "<", ">", "&", U+2028 and U+2029 escaped, and a newline.
void credentialJSON(httpserver::ResponseWriter& w, int status, const nlohmann::json& value);
std::string EncodeCompatibleJSON(const nlohmann::json& value);
// `credentialJSON` of a document already written (keys in the order the writer chose, so
// stored documents can be embedded unchanged).
void credentialJSONText(httpserver::ResponseWriter& w, int status, std::string_view json);

}  // namespace quorvel::operator_
