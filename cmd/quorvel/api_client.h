// The control API client: one request to the control service's HTTP interface and its
// reply within fixed limits, the endpoint of a saved listen address, and the option
// splitter of the command families.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"

namespace quorvel::cli {

struct apiArguments {
  std::string command;
  std::string method = "GET";
  std::string path;  // begins with "/api/v1/"
  std::optional<base::json::Value> body;
};

struct APIReply {
  int status = 0;
  base::json::Value value;
};

// One request; the status is not judged. `errArguments` for a malformed endpoint; transport
// failures as they come; "Control response exceeds limit" past 8 MiB.
base::Result<APIReply> cliAPIRequest(const base::Context& ctx, const std::string& endpoint,
                                     const std::string& token, const apiArguments& args);

// The endpoint of a saved listen address: its host must be an IP literal; an unspecified
// address becomes loopback of its family.
base::Result<std::string> EndpointFromListen(const std::string& listen);

// Splits command-family words into positional words and options (`allowed`: name without
// dashes -> takes a value). `errArguments` for a repeated, undefined or malformed option.
struct Flags {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
};
base::Result<Flags> cliFlags(const std::vector<std::string>& words,
                             const std::map<std::string, bool>& allowed);

}  // namespace quorvel::cli
