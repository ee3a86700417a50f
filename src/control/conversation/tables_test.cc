#include "control/conversation/internal/tables.h"

#include <gtest/gtest.h>

#include "control/conversation/internal/literals.h"

namespace quorvel::conversation::internal {
namespace {

namespace lit = literals;

// The positions the code reads end exactly where each group of the shipped table ends, so a
// text added or removed in one place but not the other stops the build's tests here.
TEST(PromptLiterals, PositionsCoverEachGroupExactly) {
  const struct {
    const char* name;
    Piece last;
    size_t size;
  } kGroups[] = {
      {"compose_inner", lit::kDocsUnavailable, 165},
      {"append_participant_mute_guidance", lit::kMuteReadOnly, 9},
      {"capability_family_line", lit::kExamplesClosing, 4},
      {"capability_navigator", lit::kOmittedNotice, 9},
  };
  for (const auto& g : kGroups) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(g.last.first + g.last.count, g.size);
    EXPECT_FALSE(Text(g.last).empty());
    EXPECT_DEATH(Literal(g.last.group, g.size), "invalid owned prompt literals");
  }
  // Tool names sit where the composer looks for them.
  EXPECT_EQ(Text(lit::kToolSearchWire), "tool__search");
  EXPECT_EQ(Text(lit::kListMutesDotted), "Quorvel.group.list_mutes");
  EXPECT_EQ(Text(lit::kFamilyLineTemplate), "\u2022 %s \u2014 %s%s\n");
}

}  // namespace
}  // namespace quorvel::conversation::internal
