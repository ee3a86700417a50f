// Request body checks shared by the operator and transport routes: the media type of a
// "Content-Type" value and plain JSON syntax. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "httpserver/http.h"

namespace quorvel::operator_ {

// The lower-cased "type/subtype" of a Content-Type value whose parameters parse; nullopt
// otherwise.
std::optional<std::string> MediaType(std::string_view value);
// "application/json", or an "application/" type ending in "+json".
bool JSONMediaType(const std::string& type);
// The request's first "Content-Type" parses and names a JSON media type.
bool JSONContentType(const httpserver::Request& request);
// Plain JSON syntax: one value, nothing after it.
bool SyntacticJSON(std::string_view body);

}  // namespace quorvel::operator_
