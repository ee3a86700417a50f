#include "base/error.h"

#include <gtest/gtest.h>

namespace quorvel::base {
namespace {

const Sentinel ErrOne("first failure");
const Sentinel ErrTwo("second failure");

struct Detail {
  int code;
};

Result<int> Half(int v) {
  if (v % 2 != 0) return Error(ErrOne).Wrap("half");
  return v / 2;
}

Status Quarter(int v, int* out) {
  QUORVEL_ASSIGN_OR_RETURN(int h, Half(v));
  QUORVEL_ASSIGN_OR_RETURN(*out, Half(h));
  return Status();
}

TEST(Error, IdentitySurvivesWrapping) {
  Error e = Error(ErrOne).Wrap("lease job").Wrap("lane");
  EXPECT_TRUE(e.Is(ErrOne));
  EXPECT_FALSE(e.Is(ErrTwo));
  EXPECT_EQ(e.message(), "lane: lease job: first failure");
  EXPECT_EQ(e.sentinel(), &ErrOne);
  // A sentinel with the same text is a different error.
  const Sentinel same_text("first failure");
  EXPECT_FALSE(e.Is(same_text));
  EXPECT_FALSE(Error::Message("first failure").Is(ErrOne));
}

TEST(Error, TypedDetails) {
  Error e = Error::WithDetail(ErrTwo, Detail{7}).Wrap("ctx");
  ASSERT_NE(e.As<Detail>(), nullptr);
  EXPECT_EQ(e.As<Detail>()->code, 7);
  EXPECT_TRUE(e.Is(ErrTwo));
  EXPECT_EQ(Error(ErrOne).As<Detail>(), nullptr);
  Error t = Error::Typed(Detail{3}, "typed");
  EXPECT_EQ(t.As<Detail>()->code, 3);
  EXPECT_EQ(t.message(), "typed");
}

TEST(Error, JoinKeepsEveryError) {
  Status joined = JoinStatus({Status(), Status(ErrOne), Status(Error(ErrTwo).Wrap("close"))});
  ASSERT_FALSE(joined.ok());
  EXPECT_TRUE(joined.Is(ErrOne));
  EXPECT_TRUE(joined.Is(ErrTwo));
  EXPECT_EQ(joined.message(), "first failure; close: second failure");
  EXPECT_TRUE(joined.Wrap("stop").Is(ErrTwo));
  EXPECT_TRUE(JoinStatus({Status(), Status()}).ok());
}

TEST(Error, ResultPropagation) {
  int out = 0;
  EXPECT_TRUE(Quarter(8, &out).ok());
  EXPECT_EQ(out, 2);
  Status s = Quarter(6, &out);
  EXPECT_TRUE(s.Is(ErrOne));
  EXPECT_EQ(s.message(), "half: first failure");
}

TEST(Error, OpaqueReadsAsItsOwnSentenceAndMatchesItsCauses) {
  static const Sentinel kCause("the cause");
  static const Sentinel kOther("another cause");
  struct Detail {
    int n;
  };
  Error e = Error::OpaqueTyped(Detail{3}, "operation failed",
                               {Error(kCause).Wrap("step"), Error(kOther)});
  EXPECT_EQ(e.message(), "operation failed");
  EXPECT_TRUE(e.Is(kCause));
  EXPECT_TRUE(e.Is(kOther));
  ASSERT_NE(e.As<Detail>(), nullptr);
  EXPECT_EQ(e.As<Detail>()->n, 3);
  EXPECT_EQ(e.Wrap("outer").message(), "outer: operation failed");
  EXPECT_EQ(Error::Opaque("alone", {}).message(), "alone");
}

}  // namespace
}  // namespace quorvel::base
