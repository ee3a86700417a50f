#include "runner/domain/capability_token.h"

#include <gtest/gtest.h>

#include "runner/domain/canonical.h"
#include "runner/domain/testdata/fixtures.h"

namespace quorvel::domain {
namespace {

using namespace testdata;  // NOLINT

TEST(RunCapability, MintedAndChecked) {
  v1::StartRequest start = SealedStart();
  auto a = NewCapability(&start, kWorker);
  auto b = NewCapability(&start, kWorker);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 113u);
  for (const std::string& token : {*a, *b}) {
    start.mutable_authority()->set_capability(token);
    EXPECT_TRUE(ValidateCapability(&start, kWorker).ok());
    EXPECT_FALSE(ValidateCapability(&start, "worker-2").ok());
  }
  v1::StartRequest moved = start;
  moved.mutable_execution()->set_context_epoch(8);
  EXPECT_TRUE(ValidateCapability(&moved, kWorker).Is(ErrInvalid));
  moved = start;
  moved.mutable_thread_key()->set_delegation_target("schedule:1");
  EXPECT_FALSE(ValidateCapability(&moved, kWorker).ok());
  moved = start;
  moved.mutable_thread_key()->set_delegation_target("");
  EXPECT_TRUE(ValidateCapability(&moved, kWorker).ok());
  moved = start;
  moved.mutable_thread_key()->set_account_id(std::string(4097, 'a'));
  EXPECT_FALSE(ValidateCapability(&moved, kWorker).ok());
}

TEST(RunCapability, MintingRefusals) {
  v1::StartRequest start = SealedStart();
  v1::StartRequest zero_epoch = start;
  zero_epoch.mutable_execution()->set_context_epoch(0);
  EXPECT_TRUE(NewCapability(&zero_epoch, kWorker).Is(ErrInvalid));
  // An epoch of 0 can still be checked (hashed as "0").
  auto token = capabilityWithNonce(&zero_epoch, kWorker, kExecution);
  ASSERT_TRUE(token.ok());
  zero_epoch.mutable_authority()->set_capability(*token);
  EXPECT_TRUE(ValidateCapability(&zero_epoch, kWorker).ok());
  v1::StartRequest upper = start;
  upper.mutable_authority()->set_run_id("11111111-1111-4111-8111-11111111111A");
  EXPECT_TRUE(NewCapability(&upper, kWorker).Is(ErrInvalid));
  EXPECT_TRUE(NewCapability(&start, " ").Is(ErrInvalid));
  v1::StartRequest bare;
  EXPECT_TRUE(NewCapability(&bare, kWorker).Is(ErrInvalid));
}

}  // namespace
}  // namespace quorvel::domain
