// Route hotwords: the agent's display name, the route's literal hotwords and its
// regular-expression hotwords, compiled once per configuration and matched per message.
#include <algorithm>

#include "base/json_reader.h"
#include "control/configuration/derivation.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/rooted.h"
#include "control/configuration/internal/value_access.h"

namespace quorvel::configuration {

const base::Sentinel ErrHotwordRegexUnavailable(
    "source-compatible hotword regex engine unavailable");

namespace {

constexpr size_t kMaxEntries = 16;
constexpr size_t kMaxTotalBytes = 2048;
constexpr size_t kMaxLiteralCodePoints = 64;
constexpr size_t kMaxRegexCodePoints = 256;

using internal::Get;

std::string Text(const Value* v) { return v != nullptr && v->is_string() ? v->text() : ""; }

// Code points of valid UTF-8 (each invalid byte counts as one).
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

base::Result<std::map<std::string, CompiledHotwords>> compileConfigurationHotwords(
    const base::Context& ctx, const Value& config, const hotwordregex::RegexCompiler& regex) {
  std::map<std::string, CompiledHotwords> out;
  const Value* routing = Get(config, "routing");
  const Value* routes = routing != nullptr ? Get(*routing, "routes") : nullptr;
  const Value* agents = Get(config, "agents");
  if (routes == nullptr || !routes->is_map()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    return out;
  }
  static const Value kEmptyList = Value::NewList();
  for (const Member& r : routes->map()) {  // maps iterate in byte order of their keys
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const Value* activation = Get(r.value, "activation");
    const Value* list = activation != nullptr ? Get(*activation, "hotwords") : nullptr;
    const Value& hotwords = list != nullptr && list->is_list() ? *list : kEmptyList;
    CompiledHotwords compiled;
    const std::vector<std::string> at = {"routing", "routes", r.key, "activation", "hotwords"};
    for (const Value& entry : hotwords.list()) {
      const Value* pattern = Get(entry, "regex");
      if (pattern == nullptr) continue;
      if (!regex) return ErrHotwordRegexUnavailable;
      auto matcher = regex(ctx, Text(pattern));
      if (!matcher.ok()) {
        if (base::Status ended = ctx.Err(); !ended.ok()) return ended;
        return KeyRefusal(matcher.error(), at, "hold a pattern that does not compile");
      }
      if (*matcher == nullptr) return ErrConfigurationCompiler;
      compiled.regexes.push_back(std::move(matcher).value());
    }
    if (activation != nullptr && Text(Get(*activation, "mode")) == "addressed") {
      if (hotwords.list().size() > kMaxEntries) {
        return KeyRefusal(ErrConfigurationPolicy, at,
                          "are more than " + std::to_string(kMaxEntries));
      }
      std::vector<std::string> candidates;
      std::string display;
      const Value* agent_id = Get(r.value, "agent");
      if (agents != nullptr && agent_id != nullptr && agent_id->is_string()) {
        const Value* agent = Get(*agents, agent_id->text());
        if (agent != nullptr) display = Text(Get(*agent, "display_name"));
      }
      candidates.push_back(display);
      size_t total = 0;
      for (const Value& entry : hotwords.list()) {
        if (const Value* literal = Get(entry, "literal")) {
          candidates.push_back(Text(literal));
          total += Text(literal).size();
          continue;
        }
        std::string pattern = Text(Get(entry, "regex"));
        if (pattern.empty() || CodePoints(pattern) > kMaxRegexCodePoints ||
            HasControl(pattern)) {
          return KeyRefusal(ErrConfigurationPolicy, at,
                            "hold a blank, overlong or control-character pattern");
        }
        total += pattern.size();
      }
      if (total > kMaxTotalBytes) {
        return KeyRefusal(ErrConfigurationPolicy, at,
                          "are longer than " + std::to_string(kMaxTotalBytes) + " bytes together");
      }
      for (const std::string& candidate : candidates) {
        std::string normalized = hotwordregex::normalizeHotword(candidate);
        if (normalized.empty() || CodePoints(candidate) > kMaxLiteralCodePoints ||
            HasControl(candidate) ||
            std::find(compiled.literals.begin(), compiled.literals.end(), normalized) !=
                compiled.literals.end()) {
          return KeyRefusal(ErrConfigurationPolicy, at,
                            "hold a blank, overlong or repeated word, or one that repeats the "
                            "agent's display name");
        }
        compiled.literals.push_back(std::move(normalized));
      }
    }
    out[r.key] = std::move(compiled);
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return out;
}

base::Result<bool> RuntimeDerivation::RouteHotwordMatches(const base::Context& ctx,
                                                          std::string_view route,
                                                          std::string_view text) const {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!has_hotwords_ || !base::json::ValidUTF8(text)) return ErrConfigurationCompiler;
  auto it = hotwords_.find(std::string(route));
  if (it == hotwords_.end()) return ErrConfigurationCompiler;
  const std::string normalized = hotwordregex::normalizeHotword(text);
  for (const std::string& literal : it->second.literals) {
    QUORVEL_ASSIGN_OR_RETURN(bool hit,
                             hotwordregex::LiteralHotwordMatches(ctx, normalized, literal));
    if (hit) return true;
  }
  for (const auto& re : it->second.regexes) {
    QUORVEL_ASSIGN_OR_RETURN(bool hit, re->MatchString(ctx, text));
    if (hit) return true;
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return false;
}

}  // namespace quorvel::configuration
