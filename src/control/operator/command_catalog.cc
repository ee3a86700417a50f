#include "control/operator/command_catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "control/operator/local_chat_decode.h"
#include "control/policy/identity.h"

extern "C" {
extern const char quorvel_command_catalog_start[];
extern const char quorvel_command_catalog_end[];
}

namespace quorvel::operator_ {

namespace {

// The member `key` of `object`, matched without regard to ASCII case; null when absent.
const nlohmann::json* Lenient(const nlohmann::json& object, std::string_view key) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (commandASCII(it.key()) == commandASCII(key)) return &*it;
  }
  return nullptr;
}

bool Text(const nlohmann::json& object, std::string_view key, std::string* out) {
  const nlohmann::json* v = Lenient(object, key);
  if (v == nullptr || v->is_null()) return true;  // absent: the zero value
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool Flag(const nlohmann::json& object, std::string_view key, bool* out) {
  const nlohmann::json* v = Lenient(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

bool Integer(const nlohmann::json& object, std::string_view key, int64_t* out) {
  const nlohmann::json* v = Lenient(object, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number_integer()) return false;
  *out = v->get<int64_t>();
  return true;
}

const CommandCatalog& Load() {
  static const CommandCatalog* catalog = [] {
    auto* c = new CommandCatalog();
    std::string_view doc(quorvel_command_catalog_start,
                         static_cast<size_t>(quorvel_command_catalog_end -
                                             quorvel_command_catalog_start));
    if (!decodeCommandCatalog(doc, c)) {
      std::fputs("invalid embedded chat command catalog\n", stderr);
      std::abort();
    }
    return c;
  }();
  return *catalog;
}

// Decoded when the program starts, so a broken document stops it at once.
[[maybe_unused]] const CommandCatalog& kStartCatalog = Load();

bool SameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && commandASCII(a) == commandASCII(b);
}

std::vector<std::string_view> PathWords(std::string_view path) { return commandWords(path); }

}  // namespace

bool decodeCommandCatalog(std::string_view document, CommandCatalog* out) {
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  CommandCatalog c;
  if (!Text(doc, "source_sha256", &c.source_sha256) || !Text(doc, "guidance", &c.guidance)) {
    return false;
  }
  if (const nlohmann::json* commands = Lenient(doc, "commands"); commands && !commands->is_null()) {
    if (!commands->is_array()) return false;
    for (const auto& e : *commands) {
      if (!e.is_object()) return false;
      commandMetadata m;
      if (!Text(e, "name", &m.name) || !Text(e, "description", &m.description) ||
          !Text(e, "usage", &m.usage) || !Text(e, "pattern", &m.pattern) ||
          !Flag(e, "owner_only", &m.owner_only) || !Flag(e, "primary", &m.primary)) {
        return false;
      }
      c.commands.push_back(std::move(m));
    }
  }
  if (const nlohmann::json* entries = Lenient(doc, "namespace"); entries && !entries->is_null()) {
    if (!entries->is_array()) return false;
    for (const auto& e : *entries) {
      if (!e.is_object()) return false;
      namespaceMetadata m;
      if (!Text(e, "id", &m.id) || !Text(e, "path", &m.path) ||
          !Text(e, "description", &m.description) || !Text(e, "usage", &m.usage) ||
          !Flag(e, "owner_only", &m.owner_only) || !Integer(e, "minimum", &m.minimum) ||
          !Integer(e, "maximum", &m.maximum)) {
        return false;
      }
      c.namespace_entries.push_back(std::move(m));
    }
  }
  *out = std::move(c);
  return true;
}

const CommandCatalog& commandCatalog() { return Load(); }

std::vector<std::string_view> commandWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    size_t at = pos;
    bool space = base::IsUnicodeSpace(base::NextCodePoint(text, &pos));
    if (!in_word && !space) {
      in_word = true;
      start = at;
    } else if (in_word && space) {
      words.push_back(text.substr(start, at - start));
      in_word = false;
    }
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::string commandASCII(std::string_view text) { return policy::asciiLower(text); }

std::string commandName(std::string_view text) {
  if (!localCommandSyntax(text)) return "";
  std::vector<std::string_view> words = commandWords(text);
  std::string_view word = words.front().substr(1);
  return commandASCII(word.substr(0, word.find('@')));
}

std::pair<bool, bool> commandVisibility(std::string_view text) {
  if (!localCommandSyntax(text)) return {false, false};
  const CommandCatalog& c = commandCatalog();
  std::string name = commandName(text);
  if (name == "quorvel") {
    std::vector<std::string_view> words = commandWords(text);
    if (words.size() == 1) return {true, false};
    const namespaceMetadata* best = nullptr;
    size_t best_len = 0;
    for (const namespaceMetadata& e : c.namespace_entries) {
      std::vector<std::string_view> path = PathWords(e.path);
      if (words.size() <= path.size()) continue;
      bool match = true;
      for (size_t i = 0; i < path.size() && match; ++i) match = SameFold(path[i], words[i + 1]);
      if (match && path.size() > best_len) {
        best = &e;
        best_len = path.size();
      }
    }
    if (best == nullptr) return {false, false};
    return {true, best->owner_only};
  }
  for (const commandMetadata& m : c.commands) {
    if (m.name == name) return {true, m.owner_only};
  }
  return {false, false};
}

NamespaceArguments namespaceArguments(std::string_view text, std::string_view id) {
  NamespaceArguments out;
  if (!localCommandSyntax(text) || commandName(text) != "quorvel") return out;
  const namespaceMetadata* entry = nullptr;
  for (const namespaceMetadata& e : commandCatalog().namespace_entries) {
    if (e.id == id) entry = &e;
  }
  if (entry == nullptr) return out;
  std::vector<std::string_view> words = commandWords(text);
  std::vector<std::string_view> path = PathWords(entry->path);
  if (words.size() < path.size() + 1) return out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (!SameFold(path[i], words[i + 1])) return out;
  }
  out.recognized = true;
  const size_t n = words.size() - path.size() - 1;
  const auto count = static_cast<int64_t>(n);
  if (count >= entry->minimum && (entry->maximum < 0 || count <= entry->maximum)) {
    for (size_t i = path.size() + 1; i < words.size(); ++i) {
      if (!out.arguments.empty()) out.arguments += ' ';
      out.arguments += words[i];
    }
    return out;
  }
  out.usage = "usage: " + entry->usage;
  return out;
}

std::string commandHelp() {
  const CommandCatalog& c = commandCatalog();
  std::string out = "Quorvel commands";
  for (const commandMetadata& m : c.commands) {
    if (m.primary) out += "\n" + m.usage + " \xE2\x80\x94 " + m.description;
  }
  out += "\n" + c.guidance;
  out += "\nAdvanced command tree: /quorvel help";
  out += "\nUse `/calendar help` or `/sentinel help` for capability-specific guidance.";
  return out;
}

std::string namespaceHelp(std::string_view domain) {
  std::string out;
  for (const namespaceMetadata& e : commandCatalog().namespace_entries) {
    std::vector<std::string_view> path = PathWords(e.path);
    if (path.empty() || !SameFold(path[0], domain)) continue;
    if (!out.empty()) out += '\n';
    out += e.usage + " \xE2\x80\x94 " + e.description;
  }
  if (!out.empty()) return out;
  std::string paths;
  for (const std::string& p : nearestCommandPaths(domain)) {
    if (!paths.empty()) paths += ", ";
    paths += p;
  }
  return "Unknown Quorvel help domain `" + std::string(domain) + "`. Try: " + paths;
}

std::vector<std::string> nearestCommandPaths(std::string_view arguments) {
  std::vector<std::string_view> words = commandWords(arguments);
  std::string probe = words.empty() ? std::string("help") : std::string(words[0]);
  const auto& entries = commandCatalog().namespace_entries;
  std::string_view root;
  for (const namespaceMetadata& e : entries) {
    std::string_view first = PathWords(e.path).front();
    if (SameFold(first, probe)) {
      root = first;
      break;
    }
  }
  std::vector<std::string> candidates;
  if (!root.empty()) {
    for (const namespaceMetadata& e : entries) {
      if (SameFold(PathWords(e.path).front(), root)) candidates.push_back(e.path);
    }
  } else {
    std::vector<std::pair<size_t, std::string>> scored;
    for (const namespaceMetadata& e : entries) {
      scored.emplace_back(commandDistance(probe, PathWords(e.path).front()), e.path);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& s : scored) candidates.push_back(std::move(s.second));
  }
  if (candidates.size() > 3) candidates.resize(3);
  return candidates;
}

size_t commandDistance(std::string_view a, std::string_view b) {
  auto points = [](std::string_view s) {
    std::vector<uint32_t> out;
    size_t pos = 0;
    while (pos < s.size()) out.push_back(base::NextCodePoint(s, &pos));
    return out;
  };
  std::vector<uint32_t> x = points(a), y = points(b);
  std::vector<size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      size_t substitute = prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, substitute});
    }
    std::swap(prev, cur);
  }
  return prev[y.size()];
}

}  // namespace quorvel::operator_
