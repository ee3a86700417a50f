#include "control/provider/local_openai.h"

#include <ostream>
#include <utility>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "control/provider/internal/endpoint.h"
#include "control/provider/internal/local_decode.h"
#include "httpclient/client.h"

namespace quorvel::provider {

const base::Sentinel ErrProviderSerialization("provider configuration cannot be serialized");

namespace {

using base::Error;
using base::Result;

constexpr char kRedacted[] = "[redacted local provider]";

// The client sets no time limit of its own: the caller's context ends every call. This
// bound only keeps a caller that passed no deadline from waiting for ever.
constexpr auto kUnboundedCallLimit = std::chrono::hours(24);

// One complete JSON value (any kind), as the body needs it.
bool ValidJSON(std::string_view text) {
  base::json::Reader r(text);
  for (;;) {
    base::json::Token t = r.Next();
    if (t == base::json::Token::kEnd) return true;
    if (t == base::json::Token::kError) return false;
  }
}

// `localTransportFailure`: a deadline or a network time-out spends the caller's budget; a
// connection that could not be made is the adapter's; anything else is unknown.
Error localTransportFailure(const Error& err) {
  if (err.Is(base::ErrDeadlineExceeded) || err.Is(httpclient::ErrTimeout)) {
    return FailureError(kKindBudgetExhausted, kScopeAdapter);
  }
  if (err.Is(httpclient::ErrDial)) return FailureError(kKindUnavailable, kScopeAdapter);
  return FailureError(kKindUnavailable, kScopeUnknown);
}

}  // namespace

LocalOpenAI::LocalOpenAI(std::string endpoint, std::set<std::string> models, base::Secret token)
    : endpoint_(std::move(endpoint)), models_(std::move(models)), token_(std::move(token)) {}

Result<std::shared_ptr<const LocalOpenAI>> LocalOpenAI::New(std::string_view endpoint,
                                                            std::string_view models,
                                                            std::string_view token) {
  auto url = internal::ParseEndpointURL(endpoint);
  if (!url || !url->loopback) return FailureError(kKindIncompatible, kScopeAdapter);
  std::string resolved = internal::ResolveReference(*url, "v1/chat/completions");
  std::set<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t comma = models.find(',', start);
    std::string_view piece = base::TrimSpace(models.substr(start, comma - start));
    if (!piece.empty()) names.emplace(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (names.empty()) return FailureError(kKindIncompatible, kScopeAdapter);
  base::Secret secret;
  if (!base::TrimSpace(token).empty()) secret = base::Secret(std::string(token), kRedacted);
  return std::shared_ptr<const LocalOpenAI>(
      new LocalOpenAI(std::move(resolved), std::move(names), std::move(secret)));
}

Result<std::shared_ptr<const LocalOpenAI>> NewLocalOpenAI(std::string_view endpoint,
                                                          std::string_view models,
                                                          std::string_view token) {
  return LocalOpenAI::New(endpoint, models, token);
}

Result<Completion> LocalOpenAI::Complete(const base::Context& ctx, std::string_view model,
                                         const std::vector<std::string>& messages,
                                         const std::vector<std::string>& tools,
                                         const std::optional<std::string>& schema) const {
  if (models_.find(std::string(model)) == models_.end()) {
    return FailureError(kKindIncompatible, kScopeModel);
  }
  for (const std::vector<std::string>* list : {&messages, &tools}) {
    for (const std::string& value : *list) {
      if (!ValidJSON(value)) return FailureError(kKindInvalidRequest, kScopeModel);
    }
  }
  if (schema && !ValidJSON(*schema)) return FailureError(kKindInvalidRequest, kScopeModel);
  if (!base::json::ValidUTF8(model)) return FailureError(kKindInvalidRequest, kScopeModel);

  base::json::Writer w;
  w.BeginObject().Key("model").String(model).Key("messages").BeginArray();
  for (const std::string& m : messages) w.Raw(m);
  w.EndArray().Key("stream").Bool(false);
  if (!tools.empty()) {
    w.Key("tools").BeginArray();
    for (const std::string& t : tools) w.Raw(t);
    w.EndArray();
  }
  if (schema) {
    w.Key("response_format").BeginObject().Key("type").String("json_schema");
    w.Key("json_schema").BeginObject().Key("name").String("final_response");
    w.Key("schema").Raw(*schema).Key("strict").Bool(true).EndObject().EndObject();
  }
  w.EndObject();

  httpclient::Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.body = w.Take();
  request.has_body = true;
  request.headers.emplace_back("Content-Type", "application/json");
  if (!token_.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + std::string(token_.Reveal()));
  }
  request.timeout = kUnboundedCallLimit;
  request.body_limit = kLocalMaxResponseBytes;
  Result<httpclient::Response> response = httpclient::Do(ctx, request);
  // The header held the token in the clear; nothing of it outlives the call.
  for (auto& [name, value] : request.headers) base::SecureZero(value.data(), value.size());
  if (!response.ok()) {
    if (response.Is(httpclient::ErrBodyLimit)) {
      return FailureError(kKindIncompatible, kScopeAdapter);
    }
    return localTransportFailure(response.error());
  }
  int status = response->status;
  if (status == 401 || status == 403) return FailureError(kKindAuthentication, kScopeAdapter);
  if (status == 429) return FailureError(kKindBudgetExhausted, kScopeAdapter);
  if (status < 200 || status > 299) return FailureError(kKindUnavailable, kScopeAdapter);
  auto completion = internal::decodeLocalCompletion(response->body);
  if (!completion.ok()) return FailureError(kKindIncompatible, kScopeModel);
  return completion;
}

std::string LocalOpenAI::Format() const { return kRedacted; }

Result<std::string> LocalOpenAI::MarshalJSON() const { return Error(ErrProviderSerialization); }

std::ostream& operator<<(std::ostream& os, const LocalOpenAI& client) {
  return os << client.Format();
}

}  // namespace quorvel::provider
