// The endpoint URL of the local chat-completions client, read by the WHATWG URL rules for
// the "http" and "https" schemes: leading and trailing controls and spaces dropped, tabs
// and line breaks removed, "\" read as "/", any number of slashes after the scheme, hosts
// lower-cased, IPv4 hosts in every numeric form the standard accepts (decimal, octal and
// hexadecimal parts, fewer than four parts), "." and ".." path segments resolved, and
// the characters the standard encodes in paths and credentials percent-encoded. A domain
// with a non-ASCII character is refused here rather than mapped by IDNA: no such name is
// "localhost", so the endpoint would be refused as not loopback anyway.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::provider::internal {

struct EndpointURL {
  std::string scheme;       // "http" or "https"
  std::string credentials;  // "user:pass@" as serialised, or empty
  std::string host;         // serialised: a lower-case name, dotted IPv4 or "[...]" IPv6
  bool loopback = false;    // "localhost", 127.0.0.0/8 or ::1 (an IPv4-mapped form is not)
  std::string port;         // empty for none or the scheme's default
  std::vector<std::string> path;  // encoded segments
};

// Parses `input` as an absolute URL; none when it does not parse or its scheme is neither
// "http" nor "https". The query and fragment are not kept.
std::optional<EndpointURL> ParseEndpointURL(std::string_view input);

// `url` with the relative reference `reference` (path segments only, no dots) resolved
// against it, serialised: its last path segment replaced, no query, no fragment.
std::string ResolveReference(const EndpointURL& url, std::string_view reference);

}  // namespace quorvel::provider::internal
