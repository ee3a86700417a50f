#include <gtest/gtest.h>

#include "base/error.h"

namespace quorvel::base {
namespace {

const Sentinel ErrAttachBase("attach base");

struct Mark {
  int n;
};

TEST(Error, AttachKeepsMessageAndIdentity) {
  Error cause = Error(ErrAttachBase).Wrap("read");
  Error marked = cause.Attach(Mark{5});
  EXPECT_EQ(marked.message(), "read: attach base");
  EXPECT_TRUE(marked.Is(ErrAttachBase));
  ASSERT_NE(marked.As<Mark>(), nullptr);
  EXPECT_EQ(marked.As<Mark>()->n, 5);
  EXPECT_EQ(cause.As<Mark>(), nullptr);  // the original is unchanged
  Error wrapped = marked.Wrap("outer");
  EXPECT_EQ(wrapped.As<Mark>()->n, 5);
  Error joined = Error::Join({Error::Message("a"), Error(ErrAttachBase)}).Attach(Mark{1});
  EXPECT_TRUE(joined.Is(ErrAttachBase));
  EXPECT_EQ(joined.message(), "a; attach base");
  EXPECT_EQ(joined.As<Mark>()->n, 1);
}

}  // namespace
}  // namespace quorvel::base
