// The strict configuration YAML reader, on libyaml's event parser: libyaml tokenises and
// reports each node's style and position; every policy of the reader (limits, refused
// constructs, keys, quoted continuation lines, scalar resolution) is applied here.
#include "control/configuration/yaml.h"

#include <yaml.h>

#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json_reader.h"
#include "control/configuration/errors.h"
#include "control/configuration/internal/yaml_scalar.h"
#include "control/configuration/source_bundle.h"

namespace quorvel::configuration {

namespace {

// ---- text preparation ----

bool IsBreakChar(char c) { return c == '\n' || c == '\r'; }

// Rewrites "%YAML 1.x" directives of the header (the blank, comment and directive lines
// before the first other line) to "%YAML 1.1", the one version the parser takes.
std::string CompatibleHeader(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    out.append(text.substr(0, 3));
    pos = 3;
  }
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && !IsBreakChar(text[end])) ++end;
    std::string_view line = text.substr(pos, end - pos);
    size_t brk = end;
    if (brk < text.size()) brk += (text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n') ? 2 : 1;
    std::string_view trimmed = line;
    if (trimmed.substr(0, 3) == "\xEF\xBB\xBF") trimmed.remove_prefix(3);
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    bool blank = trimmed.find_first_not_of(" \t") == std::string_view::npos;
    bool comment = !trimmed.empty() && trimmed[0] == '#';
    bool directive = !line.empty() && line[0] == '%';
    if (!blank && !comment && !directive) break;
    std::string_view kept = line;
    if (directive && line.substr(0, 5) == "%YAML") {
      // ^(%YAML[ \t]+)1\.[0-9]+([ \t]*(?:#.*)?)$
      size_t i = 5;
      size_t spaces = i;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i > spaces && line.substr(i, 2) == "1.") {
        size_t d = i + 2;
        size_t digits = d;
        while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
        size_t rest = d;
        while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
        if (d > digits && (rest == line.size() || line[rest] == '#')) {
          out.append(line.substr(0, i));
          out.append("1.1");
          out.append(line.substr(d));
          kept = {};
        }
      }
    }
    out.append(kept);
    out.append(text.substr(end, brk - end));
    pos = brk;
  }
  out.append(text.substr(pos));
  return out;
}

char32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return *width = 1, c;
  int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  char32_t r = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *width = static_cast<size_t>(len);
  return r;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// NEL, LS and PS are content in YAML 1.2 but line breaks to the parser: each is replaced
// by a marker (a pair of private-use characters that the text never holds in that order)
// and a letter, and restored in every scalar and key.
struct Protection {
  bool active = false;
  std::string marker;  // the two private-use characters, UTF-8
};

std::string Protect(std::string_view text, Protection* p) {
  bool any = false;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) == 0x85) any = true;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      any = true;
    }
  }
  if (!any) return std::string(text);
  // Record every adjacent pair of private-use characters (raw or escaped).
  std::unordered_set<uint32_t> used;
  char32_t prev = 0;
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    char32_t r;
    if (text[i] == '\\' && i + 5 < text.size() + 0 && text[i + 1] == 'u' && i + 6 <= text.size() &&
        HexValue(text[i + 2]) >= 0 && HexValue(text[i + 3]) >= 0 && HexValue(text[i + 4]) >= 0 &&
        HexValue(text[i + 5]) >= 0) {
      r = 0;
      for (int k = 2; k < 6; ++k) r = (r << 4) | static_cast<char32_t>(HexValue(text[i + k]));
      w = 6;
    } else if (text[i] == '\\' && i + 10 <= text.size() && text[i + 1] == 'U') {
      bool ok = true;
      r = 0;
      for (int k = 2; k < 10; ++k) {
        int h = HexValue(text[i + k]);
        if (h < 0) ok = false;
        r = (r << 4) | static_cast<char32_t>(h < 0 ? 0 : h);
      }
      if (ok) {
        w = 10;
      } else {
        r = DecodeRune(text, i, &w);
      }
    } else {
      r = DecodeRune(text, i, &w);
    }
    i += w;
    if (r >= 0xE000 && r <= 0xF8FF) {
      if (prev != 0) used.insert(static_cast<uint32_t>((prev - 0xE000) * 6400 + (r - 0xE000)));
      prev = r;
    }
  }
  uint32_t free_pair = 0;
  while (used.count(free_pair) != 0) ++free_pair;
  p->active = true;
  base::json::AppendUTF8(&p->marker, static_cast<char32_t>(0xE000 + free_pair / 6400));
  base::json::AppendUTF8(&p->marker, static_cast<char32_t>(0xE000 + free_pair % 6400));
  std::string out;
  out.reserve(text.size() + 64);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += p->marker + "n";
      ++i;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += p->marker + (static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "l" : "p");
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string Restore(const Protection& p, std::string_view s) {
  if (!p.active || s.find(p.marker) == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, p.marker.size(), p.marker) == 0 && i + p.marker.size() < s.size()) {
      char l = s[i + p.marker.size()];
      const char* rep = l == 'n' ? "\xC2\x85" : l == 'l' ? "\xE2\x80\xA8" : l == 'p' ? "\xE2\x80\xA9" : nullptr;
      if (rep != nullptr) {
        out += rep;
        i += p.marker.size() + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// ---- the parser ----

struct EventStore {
  std::vector<yaml_event_t> events;
  ~EventStore() {
    for (yaml_event_t& e : events) yaml_event_delete(&e);
  }
};

struct Input {
  const base::Context* ctx;
  std::string_view text;
  size_t pos = 0;
  bool canceled = false;
};

int ReadHandler(void* data, unsigned char* buffer, size_t size, size_t* size_read) {
  auto* in = static_cast<Input*>(data);
  if (in->ctx->Done()) {
    in->canceled = true;
    return 0;
  }
  size_t n = std::min(size, in->text.size() - in->pos);
  std::memcpy(buffer, in->text.data() + in->pos, n);
  in->pos += n;
  *size_read = n;
  return 1;
}

struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
};

base::Error Refuse(std::string_view label, int line, int column, std::string_view reason);

// A refusal for a text the parser could not read, at the place the parser names when it
// names one.
base::Error Malformed(std::string_view label, const yaml_parser_t& p, std::string_view reason) {
  if (p.error != YAML_SCANNER_ERROR && p.error != YAML_PARSER_ERROR) {
    return Refuse(label, 0, 0, reason);
  }
  return Refuse(label, static_cast<int>(p.problem_mark.line) + 1,
                static_cast<int>(p.problem_mark.column) + 1, reason);
}

base::Error Refuse(std::string_view label, int line, int column, std::string_view reason) {
  YAMLRefusal d{std::string(label), line, column, std::string(reason)};
  std::string msg = std::string(ErrSourceYAML.text()) + ": " + std::string(label);
  if (line > 0) msg += ":" + std::to_string(line) + ":" + std::to_string(column);
  msg += ": ";
  msg += reason;
  return base::Error::WithDetail(ErrSourceYAML, std::move(d), std::move(msg));
}

class Reader {
 public:
  Reader(const base::Context& ctx, std::string_view label, std::string_view text,
         const Protection& protection, const TypeContract* types)
      : ctx_(ctx), label_(label), text_(text), protection_(protection), types_(types) {
    // The line table: one leading U+FEFF dropped; CR, LF and CR LF end a line.
    size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    line_starts_.push_back(pos);
    for (size_t i = pos; i < text.size(); ++i) {
      if (text[i] == '\r') {
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        line_ends_.push_back(text[i] == '\n' && text[i - 1] == '\r' ? i - 1 : i);
        line_starts_.push_back(i + 1);
      } else if (text[i] == '\n') {
        line_ends_.push_back(i);
        line_starts_.push_back(i + 1);
      }
    }
    line_ends_.push_back(text.size());
    line_ascii_.resize(line_starts_.size());
    for (size_t l = 0; l < line_starts_.size(); ++l) {
      bool ascii = true;
      for (size_t i = line_starts_[l]; i < line_ends_[l] && ascii; ++i) {
        ascii = static_cast<unsigned char>(text[i]) < 0x80;
      }
      line_ascii_[l] = ascii;
    }
  }

  // Walks the node whose first event is events[*i]; on success *i is past the node.
  base::Status Walk(const std::vector<yaml_event_t>& events, size_t* i, int depth, int m,
                    const TypeNode* t, Value* out);

 private:
  base::Status Fail(const yaml_mark_t& mark, std::string_view reason) {
    return Refuse(label_, static_cast<int>(mark.line) + 1, static_cast<int>(mark.column) + 1,
                  reason);
  }
  base::Status Context() { return ctx_.Err(); }
  bool TaggedAt(const yaml_mark_t& mark) const;
  // The byte offset of the code point at 0-based `column` of 0-based `line`.
  bool ColumnOffset(size_t line, size_t column, size_t* at) const;
  // Checks the continuation lines of a quoted scalar; empty on success, else the reason.
  const char* QuotedContinuation(const yaml_event_t& e, int m, bool multiline) const;

  const base::Context& ctx_;
  std::string_view label_;
  std::string_view text_;
  const Protection& protection_;
  const TypeContract* types_;
  std::vector<size_t> line_starts_;
  std::vector<size_t> line_ends_;
  std::vector<bool> line_ascii_;
  mutable std::unordered_map<size_t, std::vector<size_t>> rune_offsets_;
  int nodes_ = 0;
};

bool Reader::ColumnOffset(size_t line, size_t column, size_t* at) const {
  const size_t start = line_starts_[line];
  const size_t end = line_ends_[line];
  if (line_ascii_[line]) {
    if (start + column >= end) return false;
    *at = start + column;
    return true;
  }
  // Lines holding other characters get their code point offsets once.
  auto it = rune_offsets_.find(line);
  if (it == rune_offsets_.end()) {
    std::vector<size_t> offsets;
    for (size_t i = start; i < end;) {
      offsets.push_back(i);
      size_t w;
      DecodeRune(text_, i, &w);
      i += w;
    }
    it = rune_offsets_.emplace(line, std::move(offsets)).first;
  }
  if (column >= it->second.size()) return false;
  *at = it->second[column];
  return true;
}

bool Reader::TaggedAt(const yaml_mark_t& mark) const {
  if (mark.line >= line_starts_.size()) return false;
  size_t at;
  if (!ColumnOffset(mark.line, mark.column, &at)) return false;
  return text_[at] == '!';
}

const char* Reader::QuotedContinuation(const yaml_event_t& e, int m, bool multiline) const {
  const yaml_mark_t& mark = e.start_mark;
  size_t line = mark.line;
  size_t at;
  if (line >= line_starts_.size() || !ColumnOffset(line, mark.column, &at)) {
    return "invalid scalar position";
  }
  const bool dq = e.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
  const char quote = dq ? '"' : '\'';
  size_t i = at + 1;
  for (;;) {
    size_t end = line_ends_[line];
    while (i < end) {
      char c = text_[i];
      if (dq && c == '\\') {
        i += 1;
        if (i < end) {
          size_t w;
          DecodeRune(text_, i, &w);
          i += w;
        }
        continue;
      }
      if (c == quote) {
        if (!dq && i + 1 < end && text_[i + 1] == '\'') {
          i += 2;
          continue;
        }
        return nullptr;
      }
      ++i;
    }
    ++line;
    if (line >= line_starts_.size()) return "unterminated quoted scalar";
    if (!multiline) return "multiline block mapping key";
    size_t s = line_starts_[line];
    size_t lead = 0;
    while (s + lead < line_ends_[line] && (text_[s + lead] == ' ' || text_[s + lead] == '\t')) {
      ++lead;
    }
    if (s + lead < line_ends_[line] && static_cast<int>(lead) < m) {
      return "outdented quoted scalar continuation";
    }
    i = s;
  }
}

bool IsQuoted(const yaml_event_t& e) {
  return e.data.scalar.style == YAML_SINGLE_QUOTED_SCALAR_STYLE ||
         e.data.scalar.style == YAML_DOUBLE_QUOTED_SCALAR_STYLE;
}

std::string_view ScalarText(const yaml_event_t& e) {
  return std::string_view(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
}

base::Status Reader::Walk(const std::vector<yaml_event_t>& events, size_t* i, int depth, int m,
                          const TypeNode* t, Value* out) {
  QUORVEL_RETURN_IF_ERROR(Context());
  const yaml_event_t& e = events[*i];
  if (++nodes_ > kMaxYAMLNodes) return Fail(e.start_mark, "node limit exceeded");
  const unsigned char* anchor = nullptr;
  const unsigned char* tag = nullptr;
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      anchor = e.data.scalar.anchor;
      tag = e.data.scalar.tag;
      break;
    case YAML_SEQUENCE_START_EVENT:
      anchor = e.data.sequence_start.anchor;
      tag = e.data.sequence_start.tag;
      break;
    case YAML_MAPPING_START_EVENT:
      anchor = e.data.mapping_start.anchor;
      tag = e.data.mapping_start.tag;
      break;
    case YAML_ALIAS_EVENT:
      return Fail(e.start_mark, "anchors, aliases and explicit tags are forbidden");
    default:
      return Fail(e.start_mark, "unsupported YAML node");
  }
  if (anchor != nullptr || tag != nullptr || TaggedAt(e.start_mark)) {
    return Fail(e.start_mark, "anchors, aliases and explicit tags are forbidden");
  }
  if (e.type == YAML_SCALAR_EVENT) {
    if (IsQuoted(e)) {
      if (const char* why = QuotedContinuation(e, m, true)) return Fail(e.start_mark, why);
    }
    std::string restored;
    std::string_view text = ScalarText(e);
    if (protection_.active) {
      restored = Restore(protection_, text);
      text = restored;
    }
    internal::YAMLScalar s{text, e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE};
    std::string reason;
    if (!internal::ResolveScalar(s, types_, t, out, &reason)) return Fail(e.start_mark, reason);
    ++*i;
    return base::Status();
  }
  if (depth + 1 > kMaxYAMLDepth) return Fail(e.start_mark, "depth limit exceeded");
  if (e.type == YAML_SEQUENCE_START_EVENT) {
    if (types_ != nullptr && t != nullptr && yamlTypeKind(types_, t, "object")) {
      return Fail(e.start_mark, "typed structures require a mapping");
    }
    int inner = m;
    if (e.data.sequence_start.style != YAML_FLOW_SEQUENCE_STYLE) {
      inner = static_cast<int>(e.start_mark.column) + 1;
    }
    const TypeNode* item = types_ != nullptr ? yamlTypeChild(types_, t, "", true) : nullptr;
    Value list = Value::NewList();
    ++*i;
    while (events[*i].type != YAML_SEQUENCE_END_EVENT) {
      Value v;
      QUORVEL_RETURN_IF_ERROR(Walk(events, i, depth + 1, inner, item, &v));
      list.list().push_back(std::move(v));
    }
    ++*i;
    *out = std::move(list);
    return base::Status();
  }
  // A mapping.
  const bool block = e.data.mapping_start.style != YAML_FLOW_MAPPING_STYLE;
  int inner = block ? static_cast<int>(e.start_mark.column) + 2 : m;
  Value map = Value::NewMap();
  ++*i;
  while (events[*i].type != YAML_MAPPING_END_EVENT) {
    const yaml_event_t& k = events[*i];
    if (++nodes_ > kMaxYAMLNodes || k.type == YAML_ALIAS_EVENT ||
        (k.type == YAML_SCALAR_EVENT && (k.data.scalar.anchor != nullptr || k.data.scalar.tag != nullptr)) ||
        (k.type == YAML_SEQUENCE_START_EVENT && (k.data.sequence_start.anchor != nullptr || k.data.sequence_start.tag != nullptr)) ||
        (k.type == YAML_MAPPING_START_EVENT && (k.data.mapping_start.anchor != nullptr || k.data.mapping_start.tag != nullptr)) ||
        TaggedAt(k.start_mark)) {
      return Fail(k.start_mark, "invalid mapping key or node limit exceeded");
    }
    if (k.type != YAML_SCALAR_EVENT) return Fail(k.start_mark, "mapping keys must be strings");
    if (IsQuoted(k)) {
      if (const char* why = QuotedContinuation(k, inner, !block)) return Fail(k.start_mark, why);
    }
    std::string key = Restore(protection_, ScalarText(k));
    if (k.data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
      std::string lower = key;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (key.empty() || key == "~" || lower == "null") {
        return Fail(k.start_mark, "mapping keys cannot be null");
      }
      if (key == "<<") return Fail(k.start_mark, "merge keys are forbidden");
    }
    if (map.Has(key)) return Fail(k.start_mark, "duplicate mapping key");
    ++*i;
    const TypeNode* child = types_ != nullptr ? yamlTypeChild(types_, t, key, false) : nullptr;
    Value v;
    QUORVEL_RETURN_IF_ERROR(Walk(events, i, depth + 1, inner, child, &v));
    map.Set(std::move(key), std::move(v));
  }
  ++*i;
  *out = std::move(map);
  return base::Status();
}

bool IsNode(yaml_event_type_t t) {
  return t == YAML_SCALAR_EVENT || t == YAML_ALIAS_EVENT || t == YAML_SEQUENCE_START_EVENT ||
         t == YAML_MAPPING_START_EVENT;
}

}  // namespace

base::Result<Value> parseSourceYAMLAs(const base::Context& ctx, std::string_view text,
                                      std::string_view label, const TypeContract* types,
                                      const TypeNode* expected) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (text.size() > kMaxYAMLBytes || !base::json::ValidUTF8(text)) {
    return Refuse(label, 0, 0, "invalid encoding or byte limit exceeded");
  }
  Protection protection;
  std::string prepared = Protect(CompatibleHeader(text), &protection);

  Parser parser;
  Input input{&ctx, prepared};
  yaml_parser_set_input(&parser.p, ReadHandler, &input);
  EventStore store;
  // Events of the first document. Once more nodes than the walk can accept have been
  // seen, later events are only checked for syntax: the walk refuses before reaching them.
  bool documents = false;
  size_t nodes = 0;
  for (;;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&parser.p, &e)) {
      if (input.canceled || ctx.Done()) return ctx.Err().error();
      return Malformed(label, parser.p, "malformed document");
    }
    yaml_event_type_t type = e.type;
    if (type == YAML_STREAM_START_EVENT) {
      yaml_event_delete(&e);
      continue;
    }
    if (type == YAML_STREAM_END_EVENT) {
      yaml_event_delete(&e);
      break;
    }
    if (type == YAML_DOCUMENT_START_EVENT) {
      documents = true;
      yaml_event_delete(&e);
      continue;
    }
    if (type == YAML_DOCUMENT_END_EVENT) {
      yaml_event_delete(&e);
      break;
    }
    if (IsNode(type) && ++nodes > static_cast<size_t>(2 * kMaxYAMLNodes + 2)) {
      yaml_event_delete(&e);
      continue;
    }
    store.events.push_back(e);
  }
  if (!documents) {
    if (ctx.Done()) return ctx.Err().error();
    return Value::Null();
  }
  // A clean end of input must follow the first document.
  {
    yaml_event_t e;
    if (!yaml_parser_parse(&parser.p, &e)) {
      if (input.canceled || ctx.Done()) return ctx.Err().error();
      return Malformed(label, parser.p, "multiple or malformed trailing documents");
    }
    bool clean = e.type == YAML_STREAM_END_EVENT;
    const yaml_mark_t at = e.start_mark;
    yaml_event_delete(&e);
    if (!clean) {
      if (ctx.Done()) return ctx.Err().error();
      return Refuse(label, static_cast<int>(at.line) + 1, static_cast<int>(at.column) + 1,
                    "multiple or malformed trailing documents");
    }
  }
  if (store.events.empty() || !IsNode(store.events[0].type)) {
    return Refuse(label, 0, 0, "invalid document");
  }
  // A sentinel end event lets the walk look one event ahead without bounds checks when the
  // stored events stop early.
  yaml_event_t end_marker;
  std::memset(&end_marker, 0, sizeof(end_marker));
  end_marker.type = YAML_NO_EVENT;
  Reader reader(ctx, label, prepared, protection, types);
  size_t i = 0;
  Value out;
  store.events.push_back(end_marker);
  base::Status s = reader.Walk(store.events, &i, 0, 0, expected, &out);
  store.events.pop_back();
  if (!s.ok()) return std::move(s).error();
  return out;
}

base::Result<std::string> ParseSourceYAML(const base::Context& ctx, std::string_view text,
                                          std::string_view label) {
  QUORVEL_ASSIGN_OR_RETURN(Value v, parseSourceYAML(ctx, text, label));
  return sourceValue(v);
}

base::Result<uint16_t> SourceSchemaText(const base::Context& ctx, std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(Value v, parseSourceYAML(ctx, text, "quorvel.yaml"));
  if (!v.is_map()) return ErrSourceBundle;
  const Value* s = v.Find("schema_version");
  if (s == nullptr || !s->is_number() || s->text().find_first_of(".eE-") != std::string::npos) {
    return ErrSourceBundle;
  }
  std::optional<uint64_t> n = ParseUint64(s->text());
  if (!n || *n > 65535) return ErrSourceBundle;
  return static_cast<uint16_t>(*n);
}

}  // namespace quorvel::configuration
