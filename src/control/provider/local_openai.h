// `LocalOpenAI`: the client of a chat-completions server on this host that speaks the
// OpenAI chat-completions interface (a local model server). One non-streaming request per
// call, turned into a `Completion`; it never retries and keeps nothing between calls.
//
// The endpoint must be an http or https URL on a loopback host ("localhost", 127.0.0.0/8 or
// ::1); requests go to "v1/chat/completions" resolved against it by the WHATWG URL rules.
// Only the configured model names may be asked for. The bearer token is a secret: the
// client prints as "[redacted local provider]" and refuses to be written as JSON, and no
// error text carries the token, the URL or anything of the answer.
//
// Every exchange uses a fresh connection (nothing is reused, so no request is ever sent
// twice), follows no redirect, asks for no compression and reads at most 8 MiB and one
// byte of the answer. Only the caller's context limits a call.
//
// Immutable after construction; thread-safe for any number of concurrent calls.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "control/provider/failure.h"

namespace quorvel::provider {

// The largest answer body read; one byte more fails the call as incompatible/adapter.
inline constexpr size_t kLocalMaxResponseBytes = 8 * 1024 * 1024;

// "provider configuration cannot be serialized"
extern const base::Sentinel ErrProviderSerialization;

class LocalOpenAI {
 public:
  // Builds the client from the provider environment's endpoint, comma-separated model
  // names (blank-trimmed, empty pieces dropped) and token (empty or blank means none).
  // Failure incompatible/adapter for an endpoint that does not parse, is not http or
  // https, or is not on a loopback host, and for a model list with no name.
  static base::Result<std::shared_ptr<const LocalOpenAI>> New(std::string_view endpoint,
                                                               std::string_view models,
                                                               std::string_view token);

  // Sends one chat completion: `messages` and `tools` are complete JSON values in the
  // chat-completions form (inserted unchanged), `schema` the JSON Schema of the final
  // answer or none. The body carries "tools" only with at least one tool and
  // "response_format" (name "final_response", strict) only with a schema. Failures (always
  // a `Failure`): incompatible/model for a model outside the set (nothing is sent) or an
  // answer that does not decode; invalid_request/model for a message, tool or schema that
  // is not JSON; budget_exhausted/adapter when `ctx`'s deadline or the network times out,
  // and for status 429; unavailable/adapter when no connection could be made and for
  // statuses outside 200..299 other than 401, 403 and 429 (redirects included);
  // authentication/adapter for 401 and 403; incompatible/adapter for an answer over 8 MiB;
  // unavailable/unknown for every other transport failure, a cancelled `ctx` included.
  base::Result<Completion> Complete(const base::Context& ctx, std::string_view model,
                                    const std::vector<std::string>& messages,
                                    const std::vector<std::string>& tools,
                                    const std::optional<std::string>& schema) const;

  // Always "[redacted local provider]".
  std::string Format() const;
  // Always ErrProviderSerialization.
  base::Result<std::string> MarshalJSON() const;

 private:
  LocalOpenAI(std::string endpoint, std::set<std::string> models, base::Secret token);

  std::string endpoint_;
  std::set<std::string> models_;
  base::Secret token_;  // empty: no Authorization header
};

// Prints `client.Format()`.
std::ostream& operator<<(std::ostream& os, const LocalOpenAI& client);

// `NewLocalOpenAI` (endpoint, models, token): see `LocalOpenAI::New`.
base::Result<std::shared_ptr<const LocalOpenAI>> NewLocalOpenAI(std::string_view endpoint,
                                                                std::string_view models,
                                                                std::string_view token);

}  // namespace quorvel::provider
