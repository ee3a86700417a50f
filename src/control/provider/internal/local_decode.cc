#include "control/provider/internal/local_decode.h"

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "base/json_reader.h"

namespace quorvel::provider::internal {

namespace {

using base::Error;
using base::Result;
using base::Status;
using base::json::Reader;
using base::json::Token;

Error Refuse(std::string_view what) {
  return Error::Message("local completion answer: " + std::string(what));
}

std::string TokenText(const Reader& r) {
  return r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
}

// Reads one object whose first token is `first`; `member` gets each key with its value's
// first token and must read the whole value. Listed keys (those `member` takes, reported
// by returning true for `taken`) may occur once.
Status ReadObject(Reader& r, Token first, std::string_view what,
                  const std::function<Status(const std::string& key, Token value)>& member) {
  if (first != Token::kBeginObject) return Refuse(std::string(what) + " is not an object");
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) return Status::Ok();
    if (t != Token::kKey) return Refuse(std::string(what) + " is not valid JSON");
    std::string key = TokenText(r);
    QUORVEL_RETURN_IF_ERROR(member(key, r.Next()));
  }
}

Status Skip(Reader& r, Token first, std::string_view what) {
  std::string_view raw;
  if (first == Token::kError || !r.SkipValue(first, &raw)) {
    return Refuse(std::string(what) + " is not valid JSON");
  }
  return Status::Ok();
}

// Tracks the listed members of one object.
class Seen {
 public:
  explicit Seen(std::string_view what) : what_(what) {}
  Status Take(const std::string& key) {
    if (!keys_.insert(key).second) return Refuse(what_ + " repeats \"" + key + "\"");
    return Status::Ok();
  }

 private:
  std::string what_;
  std::set<std::string> keys_;
};

Status OptionalText(const Reader& r, Token t, std::string_view what,
                    std::optional<std::string>* out) {
  if (t == Token::kNull) return Status::Ok();
  if (t != Token::kString) return Refuse(std::string(what) + " is not a string");
  *out = TokenText(r);
  return Status::Ok();
}

// An optional array: `element` reads each element from its first token.
Status OptionalArray(Reader& r, Token t, std::string_view what,
                     const std::function<Status(Token first)>& element) {
  if (t != Token::kBeginArray) return Refuse(std::string(what) + " is not an array");
  for (;;) {
    Token e = r.Next();
    if (e == Token::kEndArray) return Status::Ok();
    if (e == Token::kError || e == Token::kEnd) {
      return Refuse(std::string(what) + " is not valid JSON");
    }
    QUORVEL_RETURN_IF_ERROR(element(e));
  }
}

Result<ToolCall> ReadToolCall(Reader& r, Token first) {
  ToolCall call;
  std::optional<std::string> id;
  std::optional<std::string> arguments;
  bool has_function = false;
  bool has_name = false;
  Seen seen("tool call");
  QUORVEL_RETURN_IF_ERROR(ReadObject(r, first, "tool call", [&](const std::string& key, Token v) -> Status {
    if (key == "id") {
      QUORVEL_RETURN_IF_ERROR(seen.Take(key));
      return OptionalText(r, v, "tool call id", &id);
    }
    if (key != "function") return Skip(r, v, "tool call");
    QUORVEL_RETURN_IF_ERROR(seen.Take(key));
    has_function = true;
    Seen fseen("tool call function");
    return ReadObject(r, v, "tool call function", [&](const std::string& fkey, Token fv) -> Status {
      if (fkey == "name") {
        QUORVEL_RETURN_IF_ERROR(fseen.Take(fkey));
        if (fv != Token::kString) return Refuse("tool call function name is not a string");
        call.Name = TokenText(r);
        has_name = true;
        return Status::Ok();
      }
      if (fkey == "arguments") {
        QUORVEL_RETURN_IF_ERROR(fseen.Take(fkey));
        return OptionalText(r, fv, "tool call arguments", &arguments);
      }
      return Skip(r, fv, "tool call function");
    });
  }));
  if (!has_function) return Refuse("tool call lacks \"function\"");
  if (!has_name) return Refuse("tool call function lacks \"name\"");
  call.ID = id.value_or("");
  call.Arguments = arguments.value_or("{}");
  return call;
}

struct Choice {
  std::optional<std::string> content;
  std::vector<ToolCall> tools;
  std::optional<std::string> finish_reason;
};

Result<Choice> ReadChoice(Reader& r, Token first) {
  Choice choice;
  bool has_message = false;
  Seen seen("choice");
  QUORVEL_RETURN_IF_ERROR(ReadObject(r, first, "choice", [&](const std::string& key, Token v) -> Status {
    if (key == "finish_reason") {
      QUORVEL_RETURN_IF_ERROR(seen.Take(key));
      return OptionalText(r, v, "finish_reason", &choice.finish_reason);
    }
    if (key != "message") return Skip(r, v, "choice");
    QUORVEL_RETURN_IF_ERROR(seen.Take(key));
    has_message = true;
    Seen mseen("message");
    return ReadObject(r, v, "message", [&](const std::string& mkey, Token mv) -> Status {
      if (mkey == "content") {
        QUORVEL_RETURN_IF_ERROR(mseen.Take(mkey));
        return OptionalText(r, mv, "message content", &choice.content);
      }
      if (mkey == "tool_calls") {
        QUORVEL_RETURN_IF_ERROR(mseen.Take(mkey));
        return OptionalArray(r, mv, "tool_calls", [&](Token e) -> Status {
          QUORVEL_ASSIGN_OR_RETURN(ToolCall call, ReadToolCall(r, e));
          choice.tools.push_back(std::move(call));
          return Status::Ok();
        });
      }
      return Skip(r, mv, "message");
    });
  }));
  if (!has_message) return Refuse("choice lacks \"message\"");
  return choice;
}

// A non-negative JSON integer that fits 64 bits, from its number text.
std::optional<uint64_t> Unsigned(const domain::ProviderValue& v) {
  const auto* n = std::get_if<domain::ProviderValue::NumberText>(&v.variant());
  if (n == nullptr || n->text.empty() || n->text.size() > 20) return std::nullopt;
  uint64_t out = 0;
  for (char c : n->text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

}  // namespace

std::optional<uint64_t> reportedTokens(const domain::ProviderValue& usage) {
  const auto* m = std::get_if<domain::ProviderMap>(&usage.variant());
  if (m == nullptr) return std::nullopt;
  auto total_it = m->find("total_tokens");
  if (total_it == m->end()) return std::nullopt;
  std::optional<uint64_t> total = Unsigned(total_it->second);
  if (!total || *total < 1 || *total > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  uint64_t sum = 0;
  for (const char* key : {"prompt_tokens", "completion_tokens"}) {
    auto it = m->find(key);
    if (it == m->end()) continue;
    std::optional<uint64_t> part = Unsigned(it->second);
    if (!part || *part > UINT64_MAX - sum) return std::nullopt;
    sum += *part;
  }
  if (*total < sum) return std::nullopt;
  return total;
}

Result<Completion> decodeLocalCompletion(std::string_view body) {
  if (!base::json::ValidUTF8(body)) return Refuse("not valid UTF-8");
  Reader r(body, domain::kProviderMaxDepth);
  Completion out;
  bool has_choices = false;
  std::vector<Choice> choices;
  std::optional<std::string_view> usage;
  Seen seen("answer");
  QUORVEL_RETURN_IF_ERROR(ReadObject(r, r.Next(), "answer", [&](const std::string& key, Token v) -> Status {
    if (key == "id") {
      QUORVEL_RETURN_IF_ERROR(seen.Take(key));
      return OptionalText(r, v, "id", &out.ID);
    }
    if (key == "model") {
      QUORVEL_RETURN_IF_ERROR(seen.Take(key));
      return OptionalText(r, v, "model", &out.ServedModel);
    }
    if (key == "choices") {
      QUORVEL_RETURN_IF_ERROR(seen.Take(key));
      has_choices = true;
      return OptionalArray(r, v, "choices", [&](Token e) -> Status {
        // Every choice is checked; only the first one is kept.
        QUORVEL_ASSIGN_OR_RETURN(Choice choice, ReadChoice(r, e));
        if (choices.empty()) choices.push_back(std::move(choice));
        return Status::Ok();
      });
    }
    if (key == "usage") {
      QUORVEL_RETURN_IF_ERROR(seen.Take(key));
      std::string_view raw;
      if (v == Token::kError || !r.SkipValue(v, &raw)) return Refuse("usage is not valid JSON");
      usage = raw;
      return Status::Ok();
    }
    return Skip(r, v, "answer");
  }));
  if (r.Next() != Token::kEnd) return Refuse("text follows the answer object");
  if (!has_choices || choices.empty()) return Refuse("\"choices\" is missing or empty");
  out.Text = choices.front().content.value_or("");
  out.Tools = std::move(choices.front().tools);
  out.FinishReason = std::move(choices.front().finish_reason);
  if (usage) {
    auto value = domain::ParseNativeProviderJSON(*usage);
    if (!value.ok()) return Refuse("usage is not provider JSON");
    out.UsageTokens = reportedTokens(*value);
  }
  return out;
}

}  // namespace quorvel::provider::internal
