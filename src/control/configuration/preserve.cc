// The comment-preserving re-render: only the top-level sections that a change touches are
// rewritten in the operator's files; every other byte (comments, blank lines, the
// operator's own layout) stays as the operator wrote it.
#include <algorithm>

#include "control/configuration/errors.h"
#include "control/configuration/render.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

namespace {

struct Entry {
  std::string key;
  size_t start;
  size_t end;
};

struct Edit {
  size_t start;
  size_t end;
  std::string text;
};

std::string_view StripBreaks(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

bool WhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The key text of a top-level key line, or nullopt.
std::optional<std::string> TopLevelKey(const base::Context& ctx, std::string_view line) {
  if (line.empty() || WhiteSpace(line[0]) || line[0] == '#' || line[0] == '%' || line == "---" ||
      line == "...") {
    return std::nullopt;
  }
  bool single = false, dbl = false;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (dbl && c == '\\') {
      ++i;
      continue;
    }
    if (c == '\'' && !dbl) {
      single = !single;
    } else if (c == '"' && !single) {
      dbl = !dbl;
    } else if (c == ':' && !single && !dbl) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, colon);
  while (!key.empty() && WhiteSpace(key.front())) key.remove_prefix(1);
  while (!key.empty() && WhiteSpace(key.back())) key.remove_suffix(1);
  auto v = parseSourceYAML(ctx, key, "YAML mapping key");
  if (!v.ok() || !v->is_string()) return std::nullopt;
  return v->text();
}

}  // namespace

size_t sourceFooterStart(std::string_view source, size_t floor, size_t end) {
  end = std::min(end, source.size());
  while (end > floor) {
    size_t search = end;
    if (source[search - 1] == '\n') --search;
    size_t line_start = search == 0 ? 0 : source.rfind('\n', search - 1);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    if (search == 0) line_start = 0;
    if (line_start < floor) break;
    std::string_view line = StripBreaks(source.substr(line_start, end - line_start));
    if (!line.empty() && line[0] != '#') break;
    end = line_start;
  }
  return end;
}

base::Result<std::string> patchSourceTopLevel(const base::Context& ctx, std::string_view source,
                                              const SourceReplacements& replacements,
                                              std::string_view label) {
  QUORVEL_RETURN_IF_ERROR(parseSourceYAML(ctx, source, label).status());
  QUORVEL_ASSIGN_OR_RETURN(auto types, loadCompositionTypes());
  std::vector<Entry> entries;
  size_t start = 0;
  while (start < source.size()) {
    size_t nl = source.find('\n', start);
    size_t next = nl == std::string_view::npos ? source.size() : nl + 1;
    std::string_view line = StripBreaks(source.substr(start, next - start));
    if (std::optional<std::string> key = TopLevelKey(ctx, line)) {
      entries.push_back(Entry{std::move(*key), start, 0});
    }
    start = next;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    size_t limit = i + 1 < entries.size() ? entries[i + 1].start : source.size();
    entries[i].end = sourceFooterStart(source, entries[i].start, limit);
  }
  std::vector<Edit> edits;
  for (const auto& replacement : replacements) {
    const std::string& key = replacement.first;
    const std::optional<Value>& value = replacement.second;
    std::string section;
    if (value) {
      Value one = Value::NewMap();
      one.Set(key, *value);
      QUORVEL_ASSIGN_OR_RETURN(section, renderSourceValue(*types, one));
    }
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.key == key; });
    if (it != entries.end()) {
      edits.push_back(Edit{it->start, it->end, std::move(section)});
    } else if (value) {
      size_t at = entries.empty() ? sourceFooterStart(source, 0, source.size())
                                  : entries.back().end;
      if (at > 0 && source[at - 1] != '\n') section = std::string("\n") + section;
      edits.push_back(Edit{at, at, std::move(section)});
    }
  }
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.start < b.start; });
  for (size_t i = 1; i < edits.size(); ++i) {
    if (edits[i].start < edits[i - 1].end) return ErrSourceComposition;
  }
  std::string out(source);
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
    out.replace(it->start, it->end - it->start, it->text);
  }
  QUORVEL_RETURN_IF_ERROR(parseSourceYAML(ctx, out, label).status());
  return out;
}

base::Result<SourceBundle> NormalizedSourceBundlePreserving(const base::Context& ctx,
                                                            const SourceBundle& base,
                                                            std::string_view current_json,
                                                            std::string_view candidate_json) {
  auto digest = sourceDigest(base.Files);
  if (base.SchemaVersion != 2 || !digest.ok() || *digest != base.SHA256) return ErrSourceBundle;
  QUORVEL_ASSIGN_OR_RETURN(SourceBundle current, NormalizedSourceBundle(ctx, current_json));
  QUORVEL_ASSIGN_OR_RETURN(SourceBundle candidate, NormalizedSourceBundle(ctx, candidate_json));
  SourceFiles result = candidate.Files;
  for (auto& [path, text] : result) {
    auto base_file = base.Files.find(path);
    auto current_file = current.Files.find(path);
    if (base_file == base.Files.end() || current_file == current.Files.end()) continue;
    if (current_file->second == text) {
      text = base_file->second;
      continue;
    }
    QUORVEL_ASSIGN_OR_RETURN(Value was, parseSourceYAML(ctx, current_file->second, path));
    QUORVEL_ASSIGN_OR_RETURN(Value now, parseSourceYAML(ctx, text, path));
    if (!was.is_map() || !now.is_map()) continue;
    SourceReplacements replacements;
    for (const Member& m : now.map()) {
      const Value* old = was.Find(m.key);
      if (!(m.value == (old != nullptr ? *old : Value::Null()))) replacements[m.key] = m.value;
    }
    for (const Member& m : was.map()) {
      if (!now.Has(m.key)) replacements[m.key] = std::nullopt;
    }
    if (replacements.empty()) continue;
    QUORVEL_ASSIGN_OR_RETURN(text, patchSourceTopLevel(ctx, base_file->second, replacements, path));
  }
  return NewSourceBundle(2, result);
}

}  // namespace quorvel::configuration
