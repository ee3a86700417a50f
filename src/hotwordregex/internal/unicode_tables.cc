#include "hotwordregex/internal/unicode_tables.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/json_reader.h"
#include "hotwordregex/regexp.h"

extern "C" const char quorvel_unicode_tables_start[];
extern "C" const char quorvel_unicode_tables_end[];

namespace quorvel::hotwordregex {
namespace {

namespace json = base::json;
using base::Error;
using base::Result;

constexpr int32_t kMaxCodePoint = 0x10FFFF;
constexpr size_t kMinFoldEntries = 2000;

// A strict walk over the document's tokens. Every reader returns false on anything other
// than the exact form it expects.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : reader_(text) {}

  json::Token Next() { return reader_.Next(); }
  bool Expect(json::Token want) { return Next() == want; }
  std::string Text() const {
    return reader_.escaped() ? json::Unescape(reader_.text()) : std::string(reader_.text());
  }

  bool String(std::string* out) {
    if (!Expect(json::Token::kString)) return false;
    *out = Text();
    return true;
  }

  // A decimal code point: digits only, no sign, fraction or exponent.
  bool CodePoint(int32_t* out) {
    if (!Expect(json::Token::kNumber)) return false;
    std::string_view t = reader_.text();
    if (t.empty() || t.size() > 7) return false;
    int32_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > kMaxCodePoint || (t.size() > 1 && t[0] == '0')) return false;
    *out = v;
    return true;
  }

  // [[first,last],...], already normalized.
  bool Set(charSet* out) {
    if (!Expect(json::Token::kBeginArray)) return false;
    for (;;) {
      json::Token t = Next();
      if (t == json::Token::kEndArray) return true;
      if (t != json::Token::kBeginArray) return false;
      charRange r{};
      if (!CodePoint(&r.first) || !CodePoint(&r.last) || !Expect(json::Token::kEndArray)) {
        return false;
      }
      if (r.last < r.first) return false;
      if (!out->empty() && r.first <= out->back().last + 1) return false;
      out->push_back(r);
    }
  }

  // An object whose member values `member` reads; duplicate keys are refused by the
  // callers' maps.
  template <typename Fn>
  bool Members(Fn&& member) {
    if (!Expect(json::Token::kBeginObject)) return false;
    for (;;) {
      json::Token t = Next();
      if (t == json::Token::kEndObject) return true;
      if (t != json::Token::kKey) return false;
      if (!member(Text())) return false;
    }
  }

  bool Skip() {
    std::string_view raw;
    json::Token t = Next();
    if (t == json::Token::kError || t == json::Token::kEnd) return false;
    return reader_.SkipValue(t, &raw);
  }

 private:
  json::Reader reader_;
};

bool DecodeNameMap(Decoder& d, sourceTables::NameMap* out) {
  return d.Members([&](std::string key) {
    std::string value;
    return d.String(&value) && out->emplace(std::move(key), std::move(value)).second;
  });
}

// Go's strconv.Atoi for 32 bits: an optional sign, then decimal digits.
bool ParseFoldKey(std::string_view text, int32_t* out) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
    if (begin != end && *begin == '-') return false;
  }
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v, 10);
  if (ec != std::errc() || ptr != end || begin == end) return false;
  *out = v;
  return true;
}

const charSet* FindSet(const sourceTables& t, std::string_view family, std::string_view value) {
  auto f = t.Properties.find(family);
  if (f == t.Properties.end()) return nullptr;
  auto v = f->second.find(value);
  return v == f->second.end() ? nullptr : &v->second;
}

// "V3_0" or "3_0" -> (3, 0); false for anything else.
bool ParseAge(std::string_view v, int* major, int* minor) {
  if (!v.empty() && v[0] == 'V') v.remove_prefix(1);
  size_t us = v.find('_');
  if (us == std::string_view::npos) return false;
  std::string_view a = v.substr(0, us), b = v.substr(us + 1);
  auto num = [](std::string_view s, int* out) {
    if (s.empty() || s.size() > 6) return false;
    int x = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      x = x * 10 + (c - '0');
    }
    *out = x;
    return true;
  };
  return num(a, major) && num(b, minor);
}

// The property families a \p{name=value} query may name, by canonical property name.
const char* FamilyOf(std::string_view canonical) {
  static const std::pair<const char*, const char*> kFamilies[] = {
      {"Age", "age"},
      {"Script", "script"},
      {"Word_Break", "word_break"},
      {"Sentence_Break", "sentence_break"},
      {"General_Category", "general_category"},
      {"Script_Extensions", "script_extension"},
      {"Grapheme_Cluster_Break", "grapheme_cluster_break"},
  };
  for (const auto& [name, family] : kFamilies) {
    if (canonical == name) return family;
  }
  return nullptr;
}

bool GeneralCategorySpecial(std::string_view v) {
  return v == "any" || v == "ascii" || v == "assigned";
}

}  // namespace

std::string normalizedProperty(std::string_view name) {
  bool dropped_is = false;
  if (name.size() >= 2 && (name[0] == 'i' || name[0] == 'I') &&
      (name[1] == 's' || name[1] == 'S')) {
    dropped_is = true;
    name.remove_prefix(2);
  }
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c > 0x7F || c == ' ' || c == '-' || c == '_') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    out.push_back(static_cast<char>(c));
  }
  if (dropped_is && out == "c") return "isc";
  return out;
}

Result<std::shared_ptr<const sourceTables>> decodeTables(std::string_view document) {
  auto t = std::make_shared<sourceTables>();
  std::map<std::string, std::vector<int32_t>> fold_texts;
  bool have_version = false, have_properties = false, have_names = false, have_values = false,
       have_folds = false;
  Decoder d(document);
  bool ok = d.Members([&](std::string key) {
    if (key == "unicode_version") {
      if (have_version) return false;
      have_version = true;
      return d.String(&t->Unicode);
    }
    if (key == "properties") {
      if (have_properties) return false;
      have_properties = true;
      return d.Members([&](std::string family) {
        auto inserted = t->Properties.try_emplace(std::move(family));
        if (!inserted.second) return false;
        auto& values = inserted.first->second;
        return d.Members([&](std::string value) {
          auto v = values.try_emplace(std::move(value));
          return v.second && d.Set(&v.first->second);
        });
      });
    }
    if (key == "property_names") {
      if (have_names) return false;
      have_names = true;
      return DecodeNameMap(d, &t->Names);
    }
    if (key == "property_values") {
      if (have_values) return false;
      have_values = true;
      return d.Members([&](std::string property) {
        auto p = t->Values.try_emplace(std::move(property));
        return p.second && DecodeNameMap(d, &p.first->second);
      });
    }
    if (key == "folds") {
      if (have_folds) return false;
      have_folds = true;
      return d.Members([&](std::string cp) {
        auto inserted = fold_texts.try_emplace(std::move(cp));
        if (!inserted.second || !d.Expect(base::json::Token::kBeginArray)) return false;
        std::vector<int32_t>& members = inserted.first->second;
        for (;;) {
          // Peek by reading: an end of array or one more code point.
          json::Token tok = d.Next();
          if (tok == json::Token::kEndArray) return true;
          if (tok != json::Token::kNumber) return false;
          int32_t c = 0;
          std::string lit = d.Text();
          auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), c, 10);
          if (ec != std::errc() || ptr != lit.data() + lit.size() || c < 0 || c > kMaxCodePoint ||
              (lit.size() > 1 && lit[0] == '0')) {
            return false;
          }
          members.push_back(c);
        }
      });
    }
    return d.Skip();  // provenance and digests
  });
  if (!ok || d.Next() != json::Token::kEnd || !have_version || !have_properties || !have_names ||
      !have_values || !have_folds) {
    return Error(ErrPattern).Wrap("hotword unicode tables");
  }
  if (t->Unicode != "16.0.0" || fold_texts.size() < kMinFoldEntries) {
    return Error(ErrPattern).Wrap("hotword unicode tables");
  }
  for (auto& [text, members] : fold_texts) {
    int32_t key = 0;
    if (!ParseFoldKey(text, &key)) {
      return Error::Message("hotword unicode tables: fold key \"" + text +
                            "\" is not a decimal 32-bit number");
    }
    t->foldKeys.push_back(key);
    t->Folds[key] = std::move(members);
  }
  std::sort(t->foldKeys.begin(), t->foldKeys.end());
  t->foldKeys.erase(std::unique(t->foldKeys.begin(), t->foldKeys.end()), t->foldKeys.end());

  // The classes every pattern may use must be present, or the engine cannot work.
  t->word = FindSet(*t, "perl_word", "Word");
  t->decimal = FindSet(*t, "general_category", "Decimal_Number");
  t->white_space = FindSet(*t, "property_bool", "White_Space");
  t->letter = FindSet(*t, "general_category", "Letter");
  t->number = FindSet(*t, "general_category", "Number");
  t->unassigned = FindSet(*t, "general_category", "Unassigned");
  if (!t->word || !t->decimal || !t->white_space || !t->letter || !t->number || !t->unassigned) {
    return Error(ErrPattern).Wrap("hotword unicode tables");
  }
  for (int32_t c = 0; c < 128; ++c) {
    if (contains(*t->word, c)) t->ascii_word[c >> 6] |= uint64_t{1} << (c & 63);
  }
  return std::shared_ptr<const sourceTables>(std::move(t));
}

const Result<std::shared_ptr<const sourceTables>>& tablesOnce() {
  static const Result<std::shared_ptr<const sourceTables>> kTables = decodeTables(std::string_view(
      quorvel_unicode_tables_start,
      static_cast<size_t>(quorvel_unicode_tables_end - quorvel_unicode_tables_start)));
  return kTables;
}

Result<propertyClass> sourceTables::property(std::string_view query) const {
  std::string_view name, value = query;
  bool has_name = false;
  propertyClass out;
  if (size_t k = query.find("!="); k != std::string_view::npos) {
    name = query.substr(0, k);
    value = query.substr(k + 2);
    has_name = true;
    out.negated = true;
  } else if (size_t k = query.find(':'); k != std::string_view::npos) {
    name = query.substr(0, k);
    value = query.substr(k + 1);
    has_name = true;
  } else if (size_t k = query.find('='); k != std::string_view::npos) {
    name = query.substr(0, k);
    value = query.substr(k + 1);
    has_name = true;
  }
  if (has_name && name.empty()) has_name = false;
  const std::string v = normalizedProperty(value);

  auto lookup_value = [&](std::string_view property, std::string* canonical) {
    auto p = Values.find(property);
    if (p == Values.end()) return false;
    auto f = p->second.find(v);
    if (f == p->second.end()) return false;
    *canonical = f->second;
    return true;
  };

  const char* family = nullptr;
  std::string canonical;
  if (has_name) {
    auto n = Names.find(normalizedProperty(name));
    if (n == Names.end()) return ErrPattern;
    family = FamilyOf(n->second);
    if (family == nullptr) return ErrPattern;
    if (n->second == "General_Category" && GeneralCategorySpecial(v)) {
      canonical = v;
    } else if (!lookup_value(n->second, &canonical)) {
      return ErrPattern;
    }
  } else {
    // "cf", "sc" and "lc" name properties (Case_Folding, Script, Lowercase_Mapping) but
    // are meant as the general categories Format, Currency_Symbol and Cased_Letter.
    auto n = (v == "cf" || v == "sc" || v == "lc") ? Names.end() : Names.find(v);
    if (n != Names.end()) {
      family = "property_bool";
      canonical = n->second;
    } else if (GeneralCategorySpecial(v)) {
      family = "general_category";
      canonical = v;
    } else if (lookup_value("General_Category", &canonical)) {
      family = "general_category";
    } else if (lookup_value("Script", &canonical)) {
      family = "script";
    } else {
      return ErrPattern;
    }
  }

  std::string_view fam = family;
  if (fam == "general_category") {
    if (canonical == "Any" || canonical == "any") {
      out.set = scalarSet();
      return out;
    }
    if (canonical == "ASCII" || canonical == "ascii") {
      out.set = {{0, 0x7F}};
      return out;
    }
    if (canonical == "Assigned" || canonical == "assigned") {
      out.set = difference(scalarSet(), *unassigned);
      return out;
    }
  }
  if (fam == "age") {
    int major = 0, minor = 0;
    if (!ParseAge(canonical, &major, &minor)) return out;  // "Unassigned": no code point
    auto ages = Properties.find("age");
    if (ages != Properties.end()) {
      charSet all;
      for (const auto& [version, set] : ages->second) {
        int a = 0, b = 0;
        if (!ParseAge(version, &a, &b)) continue;
        if (a < major || (a == major && b <= minor)) all.insert(all.end(), set.begin(), set.end());
      }
      out.set = normalizeSet(all);
    }
    return out;
  }
  const charSet* set = FindSet(*this, fam, canonical);
  if (set == nullptr) return ErrPattern;
  out.set = *set;
  return out;
}

charSet foldSet(const sourceTables& t, const charSet& set, bool unicode) {
  charSet out = set;
  if (unicode) {
    for (const charRange& r : set) {
      auto it = std::lower_bound(t.foldKeys.begin(), t.foldKeys.end(), r.first);
      for (; it != t.foldKeys.end() && *it <= r.last; ++it) {
        auto f = t.Folds.find(*it);
        for (int32_t c : f->second) out.push_back({c, c});
      }
    }
  } else {
    for (int32_t c = 'A'; c <= 'Z'; ++c) {
      int32_t lower = c - 'A' + 'a';
      if (contains(set, c)) out.push_back({lower, lower});
      if (contains(set, lower)) out.push_back({c, c});
    }
  }
  return normalizeSet(out);
}

}  // namespace quorvel::hotwordregex
