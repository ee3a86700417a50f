// The Unicode 16.0.0 data behind the hotword engine's property classes, its digit, space and
// word classes, and simple case folding, decoded once per process from the JSON document
// carried inside the library. Nothing here uses the platform's own Unicode tables.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "hotwordregex/internal/char_set.h"

namespace quorvel::hotwordregex {

// The result of a property query: the class and whether the query asked for its negation
// ("!=").
struct propertyClass {
  charSet set;
  bool negated = false;
};

// The loaded tables. Immutable after loading; shared read-only by every compiled pattern.
struct sourceTables {
  using NameMap = std::unordered_map<std::string, std::string>;

  std::string Unicode;  // "16.0.0"
  // Property family ("script", "general_category", ...) -> canonical value name -> set.
  std::map<std::string, std::map<std::string, charSet, std::less<>>, std::less<>> Properties;
  // Normalized property alias -> canonical property name.
  NameMap Names;
  // Canonical property name -> normalized value alias -> canonical value name.
  std::map<std::string, NameMap, std::less<>> Values;
  // Code point -> the other members of its simple case-folding class.
  std::unordered_map<int32_t, std::vector<int32_t>> Folds;
  // The keys of Folds, ascending.
  std::vector<int32_t> foldKeys;

  // Sets the engine reads on every compilation or match, found once at load.
  const charSet* word = nullptr;         // perl_word "Word"
  const charSet* decimal = nullptr;      // general_category "Decimal_Number"
  const charSet* white_space = nullptr;  // property_bool "White_Space"
  const charSet* letter = nullptr;       // general_category "Letter"
  const charSet* number = nullptr;       // general_category "Number"
  const charSet* unassigned = nullptr;   // general_category "Unassigned"
  uint64_t ascii_word[2] = {0, 0};       // the word class below U+0080, as a bitmap

  // Resolves the text of a \p{...} or \P{...} escape: "Greek", "sc=Greek",
  // "Script!=Greek", "L", "Age=3.0", ... Returns the class and the negation mark, or
  // ErrPattern for a missing or refused property name, an unknown value, or a value
  // without a set.
  base::Result<propertyClass> property(std::string_view query) const;

  // Whether c belongs to the word class (Alphabetic, marks, decimal numbers, connector
  // punctuation and join controls).
  bool IsWord(int32_t c) const {
    if (c < 0) return false;
    if (c < 128) return (ascii_word[c >> 6] >> (c & 63)) & 1;
    return contains(*word, c);
  }
};

// The tables, loaded from the embedded document on the first call; every later call
// returns the same outcome (a failed load is permanent). Concurrent first callers wait for
// the one load. Errors: ErrPattern for a malformed document, a version other than
// "16.0.0" or fewer than 2,000 fold entries; a plain conversion error for a fold key that
// is not a decimal 32-bit number.
const base::Result<std::shared_ptr<const sourceTables>>& tablesOnce();

// Decodes a document (the embedded one, or a test's). Same errors as tablesOnce.
base::Result<std::shared_ptr<const sourceTables>> decodeTables(std::string_view document);

// The loose-matching key of a property or value name: a leading "is" (any case) dropped,
// then code points above U+007F, spaces, '-' and '_' dropped and ASCII letters
// lower-cased; "isc" stays "isc".
std::string normalizedProperty(std::string_view name);

// The set widened by simple case folding: with `unicode`, by the fold classes of the
// tables; without it, by the ASCII letters only.
charSet foldSet(const sourceTables& t, const charSet& set, bool unicode);

}  // namespace quorvel::hotwordregex
