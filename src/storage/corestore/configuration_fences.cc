#include "storage/corestore/configuration_fences.h"

#include <algorithm>

#include "base/json_reader.h"
#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

using base::json::Reader;
using base::json::Token;

std::optional<std::string_view> Member(const MemberMap& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end()) return std::nullopt;
  return std::string_view(it->second);
}

base::Result<std::string> Text(std::string_view raw) {
  auto text = decodeText(raw);
  if (!text.ok()) return errConfigurationEncoding;
  return text;
}

std::string LowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// An unsigned decimal integer of at most 64 bits, digits only.
std::optional<uint64_t> Unsigned(std::string_view raw) {
  if (raw.empty() || raw.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

base::Result<MemberMap> configurationObject(std::optional<std::string_view> raw) {
  if (!raw || raw->empty() || raw->front() != '{') return errConfigurationEncoding;
  Reader r(*raw);
  if (r.Next() != Token::kBeginObject) return errConfigurationEncoding;
  MemberMap members;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return errConfigurationEncoding;
    std::string name = r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
    std::string_view value;
    if (!r.SkipValue(r.Next(), &value)) return errConfigurationEncoding;
    members[name] = std::string(value);
  }
  if (r.Next() != Token::kEnd) return errConfigurationEncoding;
  return members;
}

base::Result<std::vector<std::string>> configurationSet(std::optional<std::string_view> raw,
                                                        const std::vector<std::string>& fallback) {
  if (!raw) return fallback;
  if (raw->empty() || raw->front() != '[') return errConfigurationEncoding;
  Reader r(*raw);
  if (r.Next() != Token::kBeginArray) return errConfigurationEncoding;
  std::vector<std::string> out;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndArray) break;
    if (t != Token::kString) return errConfigurationEncoding;
    out.push_back(r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text()));
  }
  if (r.Next() != Token::kEnd) return errConfigurationEncoding;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<configurationFences> decodeConfigurationFences(std::string_view canonical) {
  if (!canonicalProducerValue(canonical).ok()) return errConfigurationEncoding;
  auto top = sourceFields(
      canonical,
      {{"schema_version", true}, {"routing", true}, {"agents", true}, {"agent_links", true}});
  if (!top.ok()) return errConfigurationEncoding;
  // Fences exist only for the current configuration schema; older ones are migrated first.
  if (top->at("schema_version") != "20") return errConfigurationEncoding;
  configurationFences fences;

  QUORVEL_ASSIGN_OR_RETURN(MemberMap routing, configurationObject(Member(*top, "routing")));
  if (std::optional<std::string_view> routes_raw = Member(routing, "routes")) {
    QUORVEL_ASSIGN_OR_RETURN(MemberMap routes, configurationObject(routes_raw));
    std::set<std::string> folded;
    for (const auto& [name, route] : routes) {  // ascending byte order of the names
      if (!folded.insert(LowerASCII(name)).second) return errConfigurationEncoding;
      QUORVEL_ASSIGN_OR_RETURN(
          MemberMap fields,
          sourceFields(route, {{"account", true}, {"conversation", true}, {"agent", true}}));
      QUORVEL_ASSIGN_OR_RETURN(std::string account, Text(fields.at("account")));
      QUORVEL_ASSIGN_OR_RETURN(std::string chat, Text(fields.at("conversation")));
      QUORVEL_ASSIGN_OR_RETURN(std::string agent, Text(fields.at("agent")));
      fences.bindings[conversationBinding{std::move(account), std::move(chat)}] = std::move(agent);
    }
  }

  QUORVEL_ASSIGN_OR_RETURN(MemberMap agents, configurationObject(Member(*top, "agents")));
  for (const auto& [id, agent_raw] : agents) {
    QUORVEL_ASSIGN_OR_RETURN(MemberMap agent, configurationObject(agent_raw));
    QUORVEL_ASSIGN_OR_RETURN(fences.addons[id], configurationSet(Member(agent, "addons"), {}));
  }

  std::string_view links_raw = top->at("agent_links");
  if (links_raw.empty() || links_raw.front() != '[') return errConfigurationEncoding;
  Reader r(links_raw);
  if (r.Next() != Token::kBeginArray) return errConfigurationEncoding;
  static const std::vector<std::string> kDefaultCapabilities = {"ask"};
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndArray) break;
    std::string_view entry;
    if (!r.SkipValue(t, &entry)) return errConfigurationEncoding;
    QUORVEL_ASSIGN_OR_RETURN(MemberMap fields, sourceFields(entry, {{"from", true},
                                                                    {"to", true},
                                                                    {"capabilities", false},
                                                                    {"timeout_seconds", false}}));
    QUORVEL_ASSIGN_OR_RETURN(std::string from, Text(fields.at("from")));
    configurationLink link;
    QUORVEL_ASSIGN_OR_RETURN(link.to, Text(fields.at("to")));
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<std::string> capabilities,
        configurationSet(Member(fields, "capabilities"), kDefaultCapabilities));
    for (size_t i = 0; i < capabilities.size(); ++i) {
      const std::string& c = capabilities[i];
      if (c != "ask" && c != "relay" && c != "history" && c != "investigate") {
        return errConfigurationEncoding;
      }
      if (i > 0) link.capabilities.push_back(',');
      link.capabilities += c;
    }
    if (std::optional<std::string_view> timeout = Member(fields, "timeout_seconds")) {
      std::optional<uint64_t> seconds = Unsigned(*timeout);
      if (!seconds) return errConfigurationEncoding;
      link.timeout = *seconds;
    }
    fences.links[from].insert(std::move(link));
  }
  if (r.Next() != Token::kEnd) return errConfigurationEncoding;
  return fences;
}

}  // namespace quorvel::corestore
