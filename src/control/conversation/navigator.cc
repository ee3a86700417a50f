#include "control/conversation/internal/navigator.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "control/conversation/internal/literals.h"
#include "control/conversation/internal/text.h"
#include "control/conversation/internal/values.h"

namespace quorvel::conversation::internal {
namespace {

namespace lit = literals;

// A reserve kept for each later tier with families, so that earlier tiers cannot crowd them
// out, and an allowance in the size estimate that covers the three tier headings.
constexpr size_t kLaterTierReserve = 800;
constexpr size_t kHeadingAllowance = 96;

constexpr std::array<std::string_view, 3> kTiers = {"everyday", "specialized", "administrative"};
constexpr std::array<Piece, 3> kTierHeadings = {lit::kTierEveryday, lit::kTierSpecialized,
                                                lit::kTierAdministrative};

size_t TierRank(std::string_view tier) {
  for (size_t i = 0; i < kTiers.size(); ++i) {
    if (kTiers[i] == tier) return i;
  }
  return kTiers.size();
}

}  // namespace

std::string familyLine(const Family& family) {
  std::string examples;
  if (!family.IntentExamples.empty()) {
    examples = Text(lit::kExamplesOpening);
    const size_t shown = std::min<size_t>(family.IntentExamples.size(), 2);
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) examples += Text(lit::kExamplesSeparator);
      examples += "\u201C" + family.IntentExamples[i] + "\u201D";
    }
    examples += Text(lit::kExamplesClosing);
  }
  return Fill(Text(lit::kFamilyLineTemplate), {family.DisplayName, family.Summary, examples});
}

std::string capabilityNavigator(const std::vector<Family>& families, bool progressive) {
  if (families.empty()) return "";
  std::vector<const Family*> sorted;
  for (const auto& f : families) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Family* a, const Family* b) {
    size_t ra = TierRank(a->Tier), rb = TierRank(b->Tier);
    if (ra != rb) return ra < rb;
    if (a->DisplayName != b->DisplayName) return a->DisplayName < b->DisplayName;
    return a->ID < b->ID;
  });

  std::string out = "\n" + Text(lit::kNavigatorHeading) + "\n" + Text(lit::kNavigatorIntent) + "\n";
  out += Text(progressive ? lit::kNavigatorSearch : lit::kNavigatorComplete) + "\n";
  out += Text(lit::kNavigatorRouting) + "\n";

  std::array<std::vector<std::string>, kTiers.size()> lines;
  size_t estimate = out.size() + kHeadingAllowance;
  for (const Family* f : sorted) {
    size_t rank = TierRank(f->Tier);
    if (rank >= kTiers.size()) continue;  // the composer refuses other tiers first
    lines[rank].push_back(familyLine(*f));
    estimate += lines[rank].back().size();
  }

  size_t omitted = 0;
  for (size_t rank = 0; rank < kTiers.size(); ++rank) {
    if (lines[rank].empty()) continue;
    size_t later = 0;
    for (size_t next = rank + 1; next < kTiers.size(); ++next) later += !lines[next].empty();
    const size_t limit = estimate <= kNavigatorBudget
                             ? kNavigatorBudget
                             : kNavigatorBudget - kLaterTierReserve * later;
    const std::string heading = Text(kTierHeadings[rank]) + ":\n";
    if (out.size() + heading.size() > limit) {
      omitted += lines[rank].size();
      continue;
    }
    out += heading;
    for (const auto& line : lines[rank]) {
      if (out.size() + line.size() <= limit) {
        out += line;
      } else {
        ++omitted;
      }
    }
  }
  if (omitted > 0) {
    std::string notice = Fill(Text(lit::kOmittedNotice), {std::to_string(omitted)});
    if (out.size() + notice.size() <= kNavigatorBudget) out += notice;
  }
  return out;
}

std::string familyJSON(const std::vector<Family>& families) {
  auto text = [](const std::string& value) {
    auto encoded = jsonValue(value);
    if (!encoded.ok()) Stop("validated prompt string failed encoding");
    return std::move(encoded).value();
  };
  std::string out = "[";
  for (size_t i = 0; i < families.size(); ++i) {
    const Family& f = families[i];
    if (i > 0) out += ",";
    out += "{\"id\":" + text(f.ID) + ",\"display_name\":" + text(f.DisplayName) +
           ",\"summary\":" + text(f.Summary) + ",\"tier\":" + text(f.Tier) +
           ",\"intent_examples\":" + stringArray(f.IntentExamples) +
           ",\"search_aliases\":" + stringArray(f.SearchAliases) + "}";
  }
  out += "]";
  return out;
}

}  // namespace quorvel::conversation::internal
