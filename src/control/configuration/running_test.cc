#include "control/configuration/running.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sha256.h"
#include "control/configuration/errors.h"

namespace quorvel::configuration {
namespace {

SavedConfiguration Saved(int64_t id, std::string json) {
  SavedConfiguration s;
  s.ID = id;
  s.SHA256 = base::Sha256Hex(json);
  s.JSON = std::move(json);
  return s;
}

TEST(Running, NewRunning) {
  EXPECT_TRUE(Running::New("[1]", std::nullopt).Is(ErrPreparedConfiguration));
  EXPECT_TRUE(Running::New("", std::nullopt).Is(ErrPreparedConfiguration));
  EXPECT_TRUE(Running::New("{}", 0).Is(ErrPreparedConfiguration));
  auto r = Running::New(R"({ "b": 1, "a": 2 })", 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->JSON(), R"({"a":2,"b":1})");
  EXPECT_EQ(r->Digest(), base::Sha256Hex(R"({"a":2,"b":1})"));
  EXPECT_EQ(r->Revision(), 3);
  EXPECT_TRUE(r->RequireAvailable().ok());
}

TEST(Running, RequireSaved) {
  const SavedConfiguration active = Saved(7, R"({"a":1})");
  auto unsaved = Running::New(active.JSON, 7);
  EXPECT_TRUE(unsaved->RequireSaved(&active).Is(ErrPreparedConfiguration));
  auto saved = Running::FromActive(active.JSON, &active);
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->RequireSaved(&active).ok());
  SavedConfiguration wrong_digest = active;
  wrong_digest.SHA256 = base::Sha256Hex("other");
  EXPECT_TRUE(saved->RequireSaved(&wrong_digest).Is(ErrPreparedConfiguration));
  EXPECT_TRUE(Running::FromActive(active.JSON, &wrong_digest).Is(ErrPreparedConfiguration));
  SavedConfiguration other_id = Saved(8, active.JSON);
  EXPECT_TRUE(saved->RequireSaved(&other_id).Is(ErrPreparedConfiguration));
  EXPECT_TRUE(saved->RequireSaved(nullptr).Is(ErrPreparedConfiguration));
  EXPECT_TRUE(RequireSaved(nullptr, &active).Is(ErrRecoveryRequired));
  // The digest is of the stored text itself, not of its canonical form.
  SavedConfiguration spaced = Saved(9, R"({ "a": 1 })");
  EXPECT_TRUE(validSaved(&spaced));
}

TEST(Runtime, RecoveryStates) {
  const SavedConfiguration active = Saved(7, R"({"a":1})");
  const Running first = *Running::FromActive(active.JSON, &active);
  auto runtime = Runtime::New(first);
  ASSERT_TRUE(runtime.ok());
  Runtime& rt = **runtime;
  EXPECT_TRUE(rt.RequireAvailable().ok());

  ASSERT_TRUE(rt.RequireRecovery("configuration application deadline reached").ok());
  EXPECT_TRUE(rt.RequireAvailable().Is(ErrRecoveryRequired));
  EXPECT_TRUE(rt.Snapshot()->RequireSaved(&active).Is(ErrRecoveryRequired));
  EXPECT_FALSE(rt.Snapshot()->GetReadiness().Ready);

  // Publishing keeps the recovery state.
  const SavedConfiguration next_active = Saved(8, R"({"a":2})");
  const Running next = *Running::FromActive(next_active.JSON, &next_active);
  ASSERT_TRUE(rt.Publish(next).ok());
  Readiness ready = rt.Snapshot()->GetReadiness();
  EXPECT_FALSE(ready.Ready);
  EXPECT_EQ(ready.RunningRevision, 8);
  EXPECT_TRUE(rt.ConfirmRecovery(first).Is(ErrRecoveryChanged));

  ASSERT_TRUE(rt.requireFileRecovery("restore unconfirmed").ok());
  EXPECT_TRUE(rt.ConfirmRecovery(next).Is(ErrFilesRecovery));
  EXPECT_TRUE(rt.confirmFileRecovery(first).Is(ErrRecoveryChanged));
  ASSERT_TRUE(rt.confirmFileRecovery(next).ok());
  EXPECT_TRUE(rt.RequireAvailable().Is(ErrRecoveryRequired));
  // A copy taken before the mark counts as the same installed configuration.
  ASSERT_TRUE(rt.ConfirmRecovery(next).ok());
  EXPECT_TRUE(rt.RequireAvailable().ok());
  EXPECT_TRUE(rt.Snapshot()->RequireSaved(&next_active).ok());

  Running invalid;
  EXPECT_TRUE(rt.Publish(invalid).Is(ErrPreparedConfiguration));
  EXPECT_TRUE(Runtime::New(invalid).Is(ErrPreparedConfiguration));
}

TEST(Runtime, ConcurrentChangesAreNotLost) {
  const Running first = *Running::New(R"({"a":1})", 1);
  auto runtime = Runtime::New(first);
  Runtime& rt = **runtime;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (t == 0) {
          ASSERT_TRUE(rt.RequireRecovery("r").ok());
        } else {
          ASSERT_TRUE(rt.Publish(*Running::New("{\"n\":" + std::to_string(i) + "}", 2)).ok());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The recovery mark survives every concurrent publication.
  EXPECT_TRUE(rt.RequireAvailable().Is(ErrRecoveryRequired));
}

}  // namespace
}  // namespace quorvel::configuration
