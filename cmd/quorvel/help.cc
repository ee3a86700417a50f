#include "help.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/json_value.h"
#include "cli.h"

namespace quorvel::cli {

namespace {

struct commandHelp {
  std::string Text;
  std::vector<std::string> Children;
  std::map<std::string, bool> Flags;
};

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const base::json::Value* FindFold(const base::json::Value& v, const std::string& key) {
  if (const auto* m = v.Find(key)) return m;
  for (const auto& [k, m] : v.members) {
    if (EqualFold(k, key)) return &m;
  }
  return nullptr;
}

base::Result<std::map<std::string, commandHelp>> Catalogue() {
  auto doc = base::json::Parse(helpCatalogJSON);
  if (!doc.ok() || !doc->is_object()) return errArguments;
  const base::json::Value* nodes = FindFold(*doc, "nodes");
  if (nodes == nullptr || !nodes->is_object()) return errArguments;
  std::map<std::string, commandHelp> out;
  for (const auto& [path, node] : nodes->members) {
    commandHelp h;
    if (const auto* t = FindFold(node, "text"); t && t->is_string()) h.Text = t->text;
    if (const auto* c = FindFold(node, "children"); c && c->is_array()) {
      for (const auto& w : c->items) h.Children.push_back(w.text);
    }
    if (const auto* f = FindFold(node, "flags"); f && f->is_object()) {
      for (const auto& [name, takes] : f->members) h.Flags[name] = takes.boolean;
    }
    out[path] = std::move(h);
  }
  if (!out.contains("")) return errArguments;
  return out;
}

base::Status Print(std::ostream& out, const commandHelp& node) {
  out << node.Text;
  out.flush();
  if (!out) return base::Error::Message("write help");
  return base::Status();
}

}  // namespace

bool commandFamily(const std::string& word) {
  auto catalogue = Catalogue();
  if (!catalogue.ok()) return false;
  const auto& top = catalogue->at("").Children;
  return std::find(top.begin(), top.end(), word) != top.end();
}

base::Status writeCommandHelp(const std::vector<std::string>& words, std::ostream& out,
                              bool* handled) {
  *handled = false;
  auto catalogue = Catalogue();
  if (!catalogue.ok()) {
    *handled = true;
    return catalogue.status();
  }
  const auto& nodes = *catalogue;
  std::map<std::string, bool> known = nodes.at("").Flags;
  std::string path;
  bool by_word = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const commandHelp& node = nodes.at(path);
    if (w == "--") return base::Status();
    if (w == "--help" || w == "-h") {
      *handled = true;
      return Print(out, node);
    }
    if (w == "help" && (path.empty() || !node.Children.empty())) {
      by_word = true;
      continue;
    }
    if (!w.empty() && w[0] == '-') {
      std::string name = w.substr(0, w.find('='));
      auto it = known.find(name);
      if (it == known.end()) return base::Status();
      if (it->second && w.find('=') == std::string::npos) {
        if (i + 1 >= words.size()) return base::Status();
        ++i;
      }
      continue;
    }
    if (node.Children.empty() && !by_word) continue;  // a positional argument of a leaf
    bool child = false;
    for (const auto& c : node.Children) child = child || c == w;
    if (child) {
      path = path.empty() ? w : path + " " + w;
      auto next = nodes.find(path);
      if (next == nodes.end()) return errArguments;
      for (const auto& [k, v] : next->second.Flags) known[k] = v;
      continue;
    }
    if (by_word) {
      *handled = true;
      return errArguments;
    }
    return base::Status();
  }
  if (by_word) {
    *handled = true;
    return Print(out, nodes.at(path));
  }
  return base::Status();
}

}  // namespace quorvel::cli
