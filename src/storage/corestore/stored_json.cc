#include "storage/corestore/stored_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

using base::json::Reader;
using base::json::Token;

namespace {

constexpr int kMaxDepth = 127;

// Checks a number literal (already in JSON grammar) against the stored number rule. On
// success either `*integer` is true (the literal is written as it stands) or `*value`
// holds the double it reads as.
bool ClassifyNumber(std::string_view lit, bool* integer, double* value) {
  bool plain = lit.find_first_of(".eE") == std::string_view::npos && lit != "-0";
  const char* b = lit.data();
  const char* e = lit.data() + lit.size();
  if (plain) {
    // Up to 18 digits always fit either range.
    size_t digits = lit.size() - (lit[0] == '-' ? 1 : 0);
    if (digits <= 18) {
      *integer = true;
      return true;
    }
    if (lit[0] == '-') {
      int64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        *integer = true;
        return true;
      }
    } else {
      uint64_t v;
      auto r = std::from_chars(b, e, v);
      if (r.ec == std::errc() && r.ptr == e) {
        *integer = true;
        return true;
      }
    }
  }
  *integer = false;
  double d = 0;
  auto r = std::from_chars(b, e, d);
  if (r.ec == std::errc() && r.ptr == e) {
    *value = d;
    return std::isfinite(d);
  }
  if (r.ec != std::errc::result_out_of_range) return false;
  // Out of range is either an overflow (refused) or an underflow, which reads as the
  // nearest representable value (zero or a subnormal) and is admitted.
  std::string copy(lit);
  char* end = nullptr;
  d = std::strtod(copy.c_str(), &end);
  if (std::isinf(d)) return false;
  *value = d;
  return true;
}

// A parsed value in document order; a container's subtree ends at `end`.
struct Node {
  explicit Node(Token k) : kind(k) {}
  Token kind;
  bool escaped = false;
  bool integer = false;
  uint32_t end = 0;
  double number = 0;
  std::string_view text;
};

// Parses and validates `text` into `nodes`; false when it is not valid stored JSON.
// Escaped keys are unescaped into `keys` (stable storage) and their node text points there.
bool Parse(std::string_view text, std::vector<Node>* nodes, std::deque<std::string>* keys) {
  Reader r(text, kMaxDepth);
  std::vector<uint32_t> open;
  open.reserve(16);
  nodes->reserve(text.size() / 8 + 4);
  for (;;) {
    Token t = r.Next();
    switch (t) {
      case Token::kError:
        return false;
      case Token::kEnd:
        return true;
      case Token::kBeginObject:
      case Token::kBeginArray:
        open.push_back(static_cast<uint32_t>(nodes->size()));
        nodes->push_back(Node{t});
        break;
      case Token::kEndObject:
      case Token::kEndArray:
        (*nodes)[open.back()].end = static_cast<uint32_t>(nodes->size());
        open.pop_back();
        break;
      case Token::kKey: {
        Node n{t};
        if (r.escaped()) {
          keys->push_back(base::json::Unescape(r.text()));
          n.text = keys->back();
        } else {
          n.text = r.text();
        }
        nodes->push_back(n);
        break;
      }
      case Token::kString: {
        Node n{t};
        n.escaped = r.escaped();
        n.text = r.text();
        nodes->push_back(n);
        break;
      }
      case Token::kNumber: {
        Node n{t};
        n.text = r.text();
        if (!ClassifyNumber(n.text, &n.integer, &n.number)) return false;
        nodes->push_back(n);
        break;
      }
      default:
        nodes->push_back(Node{t});
        break;
    }
  }
}

struct Member {
  std::string_view key;
  uint32_t value;
};

class CanonicalWriter {
 public:
  CanonicalWriter(const std::vector<Node>& nodes, std::string* out) : nodes_(nodes), out_(out) {}

  // Writes the value at `i`; returns the index after it.
  uint32_t Write(uint32_t i) {
    const Node& n = nodes_[i];
    switch (n.kind) {
      case Token::kBeginObject:
        WriteObject(i);
        return n.end;
      case Token::kBeginArray: {
        out_->push_back('[');
        uint32_t j = i + 1;
        bool first = true;
        while (j < n.end) {
          if (!first) out_->push_back(',');
          first = false;
          j = Write(j);
        }
        out_->push_back(']');
        return n.end;
      }
      case Token::kString:
        if (!n.escaped) {
          out_->push_back('"');
          out_->append(n.text);
          out_->push_back('"');
        } else {
          scratch_.clear();
          base::json::UnescapeTo(n.text, &scratch_);
          base::json::AppendQuoted(out_, scratch_);
        }
        return i + 1;
      case Token::kNumber:
        if (n.integer) {
          out_->append(n.text);
        } else {
          AppendSourceFloat(n.number, out_);
        }
        return i + 1;
      case Token::kTrue:
        out_->append("true");
        return i + 1;
      case Token::kFalse:
        out_->append("false");
        return i + 1;
      default:
        out_->append("null");
        return i + 1;
    }
  }

 private:
  uint32_t Skip(uint32_t i) const {
    const Node& n = nodes_[i];
    return (n.kind == Token::kBeginObject || n.kind == Token::kBeginArray) ? n.end : i + 1;
  }

  void WriteObject(uint32_t i) {
    const Node& n = nodes_[i];
    size_t base = members_.size();
    for (uint32_t j = i + 1; j < n.end;) {
      members_.push_back(Member{nodes_[j].text, j + 1});
      j = Skip(j + 1);
    }
    size_t count = members_.size() - base;
    auto first = members_.begin() + static_cast<ptrdiff_t>(base);
    if (count > 1) {
      std::stable_sort(first, members_.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
    }
    out_->push_back('{');
    bool wrote = false;
    for (size_t k = 0; k < count; ++k) {
      // A repeated key is written once, with its last value.
      if (k + 1 < count && members_[base + k].key == members_[base + k + 1].key) continue;
      if (wrote) out_->push_back(',');
      wrote = true;
      Member m = members_[base + k];
      base::json::AppendQuoted(out_, m.key);
      out_->push_back(':');
      Write(m.value);
    }
    out_->push_back('}');
    members_.resize(base);
  }

  const std::vector<Node>& nodes_;
  std::string* out_;
  std::vector<Member> members_;
  std::string scratch_;
};

std::optional<std::string> Canonical(std::string_view text, size_t maximum) {
  if (text.empty() || text.size() > maximum) return std::nullopt;
  std::vector<Node> nodes;
  std::deque<std::string> keys;
  if (!Parse(text, &nodes, &keys) || nodes.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 16);
  CanonicalWriter(nodes, &out).Write(0);
  return out;
}

bool WriteOwned(const OwnedValue& value, std::string* out) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out->append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out->append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, x);
          out->append(buf, r.ptr);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sourceString(x, out);
        } else if constexpr (std::is_same_v<T, OwnedValue::Map>) {
          std::vector<const std::pair<std::string, OwnedValue>*> sorted;
          sorted.reserve(x.size());
          for (const auto& m : x) sorted.push_back(&m);
          std::sort(sorted.begin(), sorted.end(),
                    [](const auto* a, const auto* b) { return a->first < b->first; });
          out->push_back('{');
          for (size_t k = 0; k < sorted.size(); ++k) {
            if (k > 0) {
              if (sorted[k]->first == sorted[k - 1]->first) return false;
              out->push_back(',');
            }
            if (!sourceString(sorted[k]->first, out)) return false;
            out->push_back(':');
            if (!WriteOwned(sorted[k]->second, out)) return false;
          }
          out->push_back('}');
        } else if constexpr (std::is_same_v<T, OwnedValue::List>) {
          out->push_back('[');
          for (size_t k = 0; k < x.size(); ++k) {
            if (k > 0) out->push_back(',');
            if (!WriteOwned(x[k], out)) return false;
          }
          out->push_back(']');
        } else {
          return false;  // floating-point values and unparsed number texts
        }
        return true;
      },
      value.v);
}

// The first non-white-space byte is "{".
bool StartsWithObject(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && text[i] == '{';
}

std::vector<std::string_view> SplitWords(std::string_view list) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && std::isspace(static_cast<unsigned char>(list[i]))) ++i;
    size_t start = i;
    while (i < list.size() && !std::isspace(static_cast<unsigned char>(list[i]))) ++i;
    if (i > start) out.push_back(list.substr(start, i - start));
  }
  return out;
}

// Reads the top-level members of an object text that has been found valid; calls
// `take(name, raw)` for each; false when `take` refuses.
template <typename Take>
bool ReadMembers(std::string_view text, Take take) {
  Reader r(text, kMaxDepth);
  if (r.Next() != Token::kBeginObject) return false;
  std::string name;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) return r.Next() == Token::kEnd;
    if (t != Token::kKey) return false;
    name = r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
    std::string_view raw;
    if (!r.SkipValue(r.Next(), &raw)) return false;
    if (!take(name, raw)) return false;
  }
}

// The top-level members of an object text of 1 byte to 16 MiB that are named in `names`;
// none when the text is not such an object, a named member repeats, a required one is
// missing, or (`strict`) a member is not named.
std::optional<MemberMap> NamedMembers(std::string_view text,
                                      const std::map<std::string, bool, std::less<>>& names,
                                      bool strict) {
  if (text.empty() || text.size() > kStoredJSONMax || !sourceJSONValid(text) ||
      !StartsWithObject(text)) {
    return std::nullopt;
  }
  MemberMap out;
  bool ok = ReadMembers(text, [&](const std::string& name, std::string_view raw) {
    if (names.find(name) == names.end()) return !strict;
    return out.emplace(name, std::string(raw)).second;
  });
  if (!ok) return std::nullopt;
  for (const auto& [name, required] : names) {
    if (required && out.find(name) == out.end()) return std::nullopt;
  }
  return out;
}

bool ReadStoredValue(Reader& r, Token t, StoredValue* v) {
  switch (t) {
    case Token::kNull:
      v->kind = StoredValue::Kind::kNull;
      return true;
    case Token::kTrue:
    case Token::kFalse:
      v->kind = StoredValue::Kind::kBool;
      v->boolean = t == Token::kTrue;
      return true;
    case Token::kNumber:
      v->kind = StoredValue::Kind::kNumber;
      v->text = std::string(r.text());
      return true;
    case Token::kString:
      v->kind = StoredValue::Kind::kString;
      v->text = base::json::Unescape(r.text());
      return true;
    case Token::kBeginArray:
      v->kind = StoredValue::Kind::kArray;
      for (;;) {
        Token n = r.Next();
        if (n == Token::kEndArray) return true;
        v->items.emplace_back();
        if (!ReadStoredValue(r, n, &v->items.back())) return false;
      }
    case Token::kBeginObject:
      v->kind = StoredValue::Kind::kObject;
      for (;;) {
        Token n = r.Next();
        if (n == Token::kEndObject) return true;
        if (n != Token::kKey) return false;
        std::string key = base::json::Unescape(r.text());
        StoredValue member;
        if (!ReadStoredValue(r, r.Next(), &member)) return false;
        v->members.insert_or_assign(std::move(key), std::move(member));
      }
    default:
      return false;
  }
}

}  // namespace

bool sourceJSONValid(std::string_view text) {
  Reader r(text, kMaxDepth);
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEnd) return true;
    if (t == Token::kError) return false;
    if (t == Token::kNumber) {
      bool integer;
      double value;
      if (!ClassifyNumber(r.text(), &integer, &value)) return false;
    }
  }
}

std::optional<std::string> CanonicalStoredJSON(std::string_view text) {
  return Canonical(text, kStoredJSONMax);
}

std::optional<std::string> CanonicalJSONDocument(std::string_view text, size_t maximum) {
  if (maximum < 1 || maximum > kDocumentMaxLimit) return std::nullopt;
  return Canonical(text, maximum);
}

base::Result<std::string> approvalValueDocument(std::string_view text, size_t maximum) {
  auto out = Canonical(text, maximum);
  if (!out) return errApprovalEncoding;
  return std::move(*out);
}

base::Status canonicalProducerValue(std::string_view text) {
  auto out = Canonical(text, kStoredJSONMax);
  if (!out || *out != text) return errApprovalEncoding;
  return base::Status();
}

bool sourceString(std::string_view text, std::string* out) {
  if (!base::json::ValidUTF8(text)) return false;
  base::json::AppendQuoted(out, text);
  return true;
}

bool AppendSourceFloat(double v, std::string* out) {
  if (!std::isfinite(v)) return false;
  if (v == 0) {
    out->append(std::signbit(v) ? "-0.0" : "0.0");
    return true;
  }
  if (v < 0) out->push_back('-');
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  // buf holds "d[.ddd]e[+-]xx": the shortest digits that read back exactly.
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t epos = sci.find('e');
  char digits[24];
  size_t n = 0;
  for (size_t k = 0; k < epos; ++k) {
    if (sci[k] != '.') digits[n++] = sci[k];
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int exp = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp);
  if (exp < -5 || exp > 15) {
    out->push_back(digits[0]);
    if (n > 1) {
      out->push_back('.');
      out->append(digits + 1, n - 1);
    }
    out->push_back('e');
    if (exp >= 0) out->push_back('+');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, exp);
    out->append(eb, er.ptr);
  } else if (exp < 0) {
    out->append("0.");
    out->append(static_cast<size_t>(-exp - 1), '0');
    out->append(digits, n);
  } else if (n > static_cast<size_t>(exp) + 1) {
    out->append(digits, static_cast<size_t>(exp) + 1);
    out->push_back('.');
    out->append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  } else {
    out->append(digits, n);
    out->append(static_cast<size_t>(exp) + 1 - n, '0');
    out->append(".0");
  }
  return true;
}

std::optional<std::string> sourceFloat(double v) {
  std::string out;
  if (!AppendSourceFloat(v, &out)) return std::nullopt;
  return out;
}

std::optional<std::string> encodeOwnedValue(const OwnedValue& value) {
  std::string out;
  if (!WriteOwned(value, &out)) return std::nullopt;
  return out;
}

base::Result<std::string> encodeEvidence(std::string_view written) {
  return approvalValueDocument(written, kStoredJSONMax);
}

base::Result<std::string> sourceStructJSON(std::string_view written) {
  std::string out;
  out.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] != '\\' || i + 1 >= written.size()) {
      out.push_back(written[i]);
      continue;
    }
    std::string_view unit = written.substr(i, 6);
    if (unit == "\\u2028" || unit == "\\u2029") {
      out.append(unit == "\\u2028" ? "\xE2\x80\xA8" : "\xE2\x80\xA9");
      i += 5;
    } else {
      out.push_back(written[i]);
      out.push_back(written[i + 1]);
      ++i;
    }
  }
  if (out.empty() || out.size() > kStoredJSONMax || !sourceJSONValid(out)) {
    return ErrConversationEvent;
  }
  return out;
}

std::string compactJSON(std::string_view valid) {
  std::string out;
  out.reserve(valid.size());
  bool in_string = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < valid.size()) {
        out.push_back(valid[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      out.push_back(c);
    }
  }
  return out;
}

std::string taskObject(const std::vector<taskPair>& pairs) {
  std::string out = "{";
  for (size_t k = 0; k < pairs.size(); ++k) {
    if (k > 0) out.push_back(',');
    base::json::AppendQuoted(&out, pairs[k].key);
    out.push_back(':');
    out.append(pairs[k].raw);
  }
  out.push_back('}');
  return out;
}

std::string taskStrings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t k = 0; k < texts.size(); ++k) {
    if (k > 0) out.push_back(',');
    base::json::AppendQuoted(&out, texts[k]);
  }
  out.push_back(']');
  return out;
}

base::Result<MemberMap> sourceFields(std::string_view text,
                                     const std::map<std::string, bool, std::less<>>& names) {
  std::optional<MemberMap> members = NamedMembers(text, names, false);
  if (!members) return errApprovalEncoding;
  return std::move(*members);
}

base::Result<MemberMap> strictNotificationFields(
    std::string_view text, const std::map<std::string, bool, std::less<>>& names) {
  std::optional<MemberMap> members = NamedMembers(text, names, true);
  if (!members) return ErrNotification;
  return std::move(*members);
}

base::Result<MemberMap> taskFields(std::string_view text, std::string_view required,
                                   std::string_view optional) {
  std::vector<std::string_view> opt = SplitWords(optional);
  std::set<std::string_view> optional_names(opt.begin(), opt.end());
  std::set<std::string_view> required_names;
  for (std::string_view n : SplitWords(required)) {
    if (optional_names.count(n) == 0) required_names.insert(n);
  }
  if (!sourceJSONValid(text) || !StartsWithObject(text)) return ErrTaskResult;
  MemberMap out;
  bool ok = ReadMembers(text, [&](const std::string& name, std::string_view raw) {
    if (required_names.count(name) == 0 && optional_names.count(name) == 0) return false;
    return out.emplace(name, std::string(raw)).second;
  });
  if (!ok) return ErrTaskResult;
  for (std::string_view n : required_names) {
    if (out.find(n) == out.end()) return ErrTaskResult;
  }
  return out;
}

base::Result<std::string> decodeText(std::string_view raw) {
  Reader r(raw, kMaxDepth);
  if (raw.empty() || r.Next() != Token::kString) return errApprovalEncoding;
  std::string_view content = r.text();
  bool escaped = r.escaped();
  if (r.Next() != Token::kEnd) return errApprovalEncoding;
  return escaped ? base::json::Unescape(content) : std::string(content);
}

base::Result<std::string> taskEnum(const MemberMap& members, std::string_view name,
                                   const std::vector<std::string_view>& choices) {
  auto it = members.find(name);
  if (it == members.end()) return ErrTaskResult;
  auto text = decodeText(it->second);
  if (text.ok()) {
    if (oneOf(*text, choices)) return std::move(text).value();
    return ErrTaskResult;
  }
  // {"choice":null}
  Reader r(it->second, kMaxDepth);
  if (r.Next() != Token::kBeginObject || r.Next() != Token::kKey) return ErrTaskResult;
  std::string key = base::json::Unescape(r.text());
  if (r.Next() != Token::kNull || r.Next() != Token::kEndObject || r.Next() != Token::kEnd) {
    return ErrTaskResult;
  }
  if (!oneOf(key, choices)) return ErrTaskResult;
  return key;
}

base::Result<std::string> taskUUID(const MemberMap& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end()) return ErrTaskResult;
  auto text = decodeText(it->second);
  if (!text.ok()) return ErrTaskResult;
  auto id = normalizedUUID(*text);
  if (!id) return ErrTaskResult;
  return std::move(*id);
}

base::Result<uint64_t> taskUint(const MemberMap& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end()) return ErrTaskResult;
  const std::string& raw = it->second;
  if (raw.empty()) return ErrTaskResult;
  for (char c : raw) {
    if (c < '0' || c > '9') return ErrTaskResult;
  }
  uint64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return ErrTaskResult;
  return v;
}

base::Result<base::Time> taskDate(const MemberMap& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end()) return ErrTaskResult;
  auto t = notificationOptionalTime(std::string_view(it->second));
  if (!t.ok() || !t->has_value()) return ErrTaskResult;
  return **t;
}

base::Result<std::map<std::string, StoredValue, std::less<>>> decodeApprovalObject(
    std::string_view text) {
  Reader r(text, 10000);
  Token t = r.Next();
  if (t != Token::kBeginObject) return ErrData;
  StoredValue v;
  if (!ReadStoredValue(r, t, &v)) return ErrData;
  return std::move(v.members);
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> rawObjectMembers(
    std::string_view text) {
  if (!sourceJSONValid(text)) return std::nullopt;
  Reader r(text);
  if (r.Next() != Token::kBeginObject) return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> members;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return std::nullopt;
    std::string name = base::json::Unescape(r.text());
    std::string_view raw;
    Token first = r.Next();
    if (!r.SkipValue(first, &raw)) return std::nullopt;
    members.emplace_back(std::move(name), raw);
  }
  if (r.Next() != Token::kEnd) return std::nullopt;
  return members;
}

std::string textSHA(std::string_view text) { return base::Sha256Hex(text); }

base::Result<std::string> sourceDigest(std::string_view text) {
  if (!canonicalProducerValue(text).ok()) return ErrData;
  return textSHA(text);
}

bool oneOf(std::string_view text, const std::vector<std::string_view>& choices) {
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

}  // namespace quorvel::corestore
