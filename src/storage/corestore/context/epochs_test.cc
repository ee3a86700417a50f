// Codex context epochs on the real encrypted store: reuse and rotation of the live epoch,
// the thread carried over a restart, the first epoch adopting the key's last thread, commits
// that lost their epoch, and the refused keys.
#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::Now;

const ThreadContext kKey{"acct", "chat", "main", ""};

class ContextEpochs : public testutil::JobStoreTest {
 protected:
  ContextEpoch Reserve(const std::string& worker, const std::string& fingerprint,
                       const ThreadContext& key = kKey, base::Time now = Now()) {
    auto epoch = store().ReserveContextEpoch(Bg(), worker, fingerprint, key, now);
    EXPECT_TRUE(epoch.ok()) << epoch.status().message();
    return epoch.ok() ? *epoch : ContextEpoch();
  }
  void StoreMessage(const std::string& transport) {
    MessageEnvelope m;
    m.AccountID = kKey.Account;
    m.ChatID = kKey.Chat;
    m.TransportID = transport;
    m.ChatKind = "direct";
    m.SenderID = "dana";
    m.Timestamp = Now();
    m.Text = "hi";
    auto stored = store().IngestMessages(Bg(), {m}, "live", {true});
    ASSERT_TRUE(stored.ok()) << stored.status().message();
  }
  int64_t Count(const std::string& table) { return IntCell("SELECT COUNT(*) FROM " + table); }
  std::string Reason(uint64_t epoch) {
    return TextCell("SELECT rotation_reason FROM codex_context_epochs WHERE epoch=?",
                    {static_cast<int64_t>(epoch)});
  }
};

TEST_F(ContextEpochs, ReservationReusesOrRotates) {
  ContextEpoch first = Reserve("w1", "fp1");
  EXPECT_EQ(first.Epoch, 1u);
  EXPECT_EQ(first.State, "reserved");
  EXPECT_FALSE(first.CodexThreadID);
  EXPECT_EQ(Reserve("w1", "fp1", kKey, At(5)), first);
  const struct {
    const char* name;
    std::string worker, fingerprint;
    uint64_t epoch;
  } kCases[] = {
      {"another fingerprint", "w1", "fp2", 2},
      {"another worker", "w2", "fp2", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ContextEpoch next = Reserve(c.worker, c.fingerprint);
    EXPECT_EQ(next.Epoch, c.epoch);
    EXPECT_EQ(next.State, "reserved");
    EXPECT_EQ(Reason(c.epoch - 1), "worker or prompt fingerprint changed");
  }
  auto current = store().CurrentContextEpoch(Bg(), kKey);
  ASSERT_TRUE(current.ok() && *current);
  EXPECT_EQ((*current)->Epoch, 3u);
}

TEST_F(ContextEpochs, RestartCarriesTheThreadOver) {
  ContextEpoch first = Reserve("w1", "fp");
  StoreMessage("m1");
  auto committed = store().CommitContextEpoch(Bg(), "thread-1", "m1", At(1), first);
  ASSERT_TRUE(committed.ok() && *committed) << committed.status().message();
  ASSERT_TRUE(store().RotateLiveContextEpochsAfterRestart(Bg(), At(2)).ok());
  EXPECT_EQ(Reason(1), "Kelm runtime restarted");

  ContextEpoch carried = Reserve("w1", "fp", kKey, At(3));
  EXPECT_EQ(carried.Epoch, 2u);
  EXPECT_EQ(carried.State, "active");
  EXPECT_EQ(carried.CodexThreadID, "thread-1");
  EXPECT_EQ(carried.ProjectedThroughTransportID, "m1");

  // Only the same worker carries a thread over.
  ASSERT_TRUE(store().RotateLiveContextEpochsAfterRestart(Bg(), At(4)).ok());
  ContextEpoch fresh = Reserve("w2", "fp", kKey, At(5));
  EXPECT_EQ(fresh.Epoch, 3u);
  EXPECT_EQ(fresh.State, "reserved");
  EXPECT_FALSE(fresh.CodexThreadID);
}

TEST_F(ContextEpochs, FirstEpochAdoptsTheLastThreadOfItsFingerprint) {
  const ThreadContext other{"acct", "other", "main", ""};
  for (const ThreadContext& key : {kKey, other}) {
    Exec(
        "INSERT INTO codex_threads(account_id,chat_id,agent_id,delegation_target,"
        "codex_thread_id,prompt_fingerprint,updated_at) VALUES(?,?,?,'','kept','fp',?)",
        {key.Account, key.Chat, key.Agent, stamp(Now())});
  }
  ContextEpoch adopted = Reserve("w1", "fp");
  EXPECT_EQ(adopted.State, "active");
  EXPECT_EQ(adopted.CodexThreadID, "kept");
  EXPECT_FALSE(adopted.ProjectedThroughTransportID);
  ContextEpoch fresh = Reserve("w1", "another fp", other);
  EXPECT_EQ(fresh.State, "reserved");
  EXPECT_FALSE(fresh.CodexThreadID);
}

TEST_F(ContextEpochs, CommitBindsOnlyItsOwnLiveEpoch) {
  ContextEpoch epoch = Reserve("w1", "fp");
  EXPECT_TRUE(store().CommitContextEpoch(Bg(), "t", "not-stored", At(1), epoch).Is(ErrData));
  StoreMessage("m1");
  ASSERT_TRUE(*store().CommitContextEpoch(Bg(), "t", "m1", At(1), epoch));
  // Without a watermark the stored one stays; without a thread the key forgets its thread.
  ASSERT_TRUE(*store().CommitContextEpoch(Bg(), std::nullopt, std::nullopt, At(2), epoch));
  auto current = store().CurrentContextEpoch(Bg(), kKey);
  ASSERT_TRUE(current.ok() && *current);
  EXPECT_EQ((*current)->State, "active");
  EXPECT_FALSE((*current)->CodexThreadID);
  EXPECT_EQ((*current)->ProjectedThroughTransportID, "m1");
  EXPECT_EQ(Count("codex_threads"), 0);

  ASSERT_TRUE(*store().CommitContextEpoch(Bg(), "t", std::nullopt, At(3), epoch));
  ASSERT_TRUE(*store().RotateContextEpoch(Bg(), "context pressure threshold", At(4), kKey));
  auto stale = store().CommitContextEpoch(Bg(), "t2", std::nullopt, At(5), epoch);
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(*stale);
  EXPECT_EQ(TextCell("SELECT codex_thread_id FROM codex_threads"), "t");
  // Rotating a key without a live epoch is no error; an empty reason is accepted.
  auto nothing = store().RotateContextEpoch(Bg(), "", At(6), kKey);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(*nothing);
}

TEST_F(ContextEpochs, RefusesMalformedKeys) {
  const struct {
    const char* name;
    ThreadContext key;
  } kCases[] = {
      {"blank account", {" \t", "chat", "main", ""}},
      {"no agent", {"acct", "chat", "", ""}},
      {"long delegation target", {"acct", "chat", "main", std::string(4097, 'd')}},
      {"chat that is not UTF-8", {"acct", "\xff", "main", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store().CurrentContextEpoch(Bg(), c.key).Is(ErrData));
    EXPECT_TRUE(store().ReserveContextEpoch(Bg(), "w1", "fp", c.key, Now()).Is(ErrData));
    EXPECT_TRUE(store().RotateContextEpoch(Bg(), "why", Now(), c.key).Is(ErrData));
  }
  EXPECT_TRUE(store().ReserveContextEpoch(Bg(), " ", "fp", kKey, Now()).Is(ErrData));
  EXPECT_EQ(Count("codex_context_epochs"), 0);
}

}  // namespace
}  // namespace quorvel::corestore
