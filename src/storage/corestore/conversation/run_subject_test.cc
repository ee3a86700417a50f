// The conversation run subject and the interactive lease check on the real encrypted store:
// the lease's edges (expiry exactly now, lane generations, configuration revisions, kinds,
// creation times) and the strict subject text.
#include "storage/corestore/conversation/run_subject.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"
#include "storage/corestore/testdata/run_fixture.h"

namespace quorvel::corestore {
namespace {

namespace v1 = experiment::runner::v1;
using testutil::At;
using testutil::Bg;
using testutil::Now;

class LeaseCheck : public testutil::RunJournalTest {
 protected:
  base::Status Check(const DurableJob& lease, int64_t revision, base::Time now,
                     std::string_view kind = "agent_turn") {
    return store().view(Bg(), [&](sqlcipher::Session& s) {
      return validateInteractiveLeaseOn(s, lease, revision, now, false, kind).status();
    });
  }
};

TEST_F(LeaseCheck, EdgesOfACurrentLease) {
  testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")});
  const DurableJob& lease = turn.lease;
  ASSERT_TRUE(Check(lease, turn.revision, At(59)).ok());
  DurableJob steer = lease;
  steer.Kind = "agent_steer";
  DurableJob other_token = lease;
  other_token.LeaseToken = *newUUID();
  const struct {
    const char* name;
    const DurableJob* lease;
    int64_t revision;
    base::Time now;
  } kCases[] = {
      {"a lease that expires exactly now", &lease, turn.revision, At(60)},
      {"configuration revision 0", &lease, 0, At(1)},
      {"a configuration revision that is not active", &lease, turn.revision + 1, At(1)},
      {"before the operation was created", &lease, turn.revision, At(-1)},
      {"another lease token", &other_token, turn.revision, At(1)},
      {"a job of another kind", &steer, turn.revision, At(1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Check(*c.lease, c.revision, c.now).Is(ErrRunJournal));
  }
  // Without a lane row the conversation is at generation 0: a turn of generation 0 passes,
  // one of generation 1 does not.
  Exec("DELETE FROM conversation_lanes");
  EXPECT_TRUE(Check(lease, turn.revision, At(1)).ok());
  Exec("UPDATE accepted_operations SET generation=1 WHERE id=?", {turn.operation});
  EXPECT_TRUE(Check(lease, turn.revision, At(1)).Is(ErrRunJournal));
  Exec(
      "INSERT INTO conversation_lanes(account_id,chat_id,next_sequence,generation,updated_at) "
      "VALUES('acct','chat',2,1,?)",
      {stamp(Now())});
  // The origin still names generation 0.
  EXPECT_TRUE(Check(lease, turn.revision, At(1)).Is(ErrRunJournal));
  Exec("UPDATE accepted_operations SET generation=0 WHERE id=?", {turn.operation});
  // A turn that names a request root it does not belong to has no sound lineage.
  Exec("UPDATE conversation_lanes SET generation=0");
  Exec("UPDATE accepted_operations SET principal_json=json_set(principal_json,"
       "'$.request_root_operation_id',?) WHERE id=?",
       {*newUUID(), turn.operation});
  EXPECT_TRUE(Check(lease, turn.revision, At(1)).Is(ErrRunJournal));
}

TEST_F(LeaseCheck, SubjectIsItsOwnJournalText) {
  testutil::Turn turn = AcceptTurn({testutil::Entry(v1::REASONING_PROVIDER_CODEX, "m1")});
  auto op = store().AcceptedOperation(Bg(), turn.operation);
  ASSERT_TRUE(op.ok() && *op);
  const std::string text = *conversationSubjectJSON({**op, config_sha_});
  ASSERT_TRUE(decodeConversationSubject(text).ok());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  auto upper = [](std::string id) {
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
  };
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"an upper-case operation identifier", with(turn.operation, upper(turn.operation))},
      {"a blank after a colon", with(R"("Kind":)", R"("Kind": )")},
      {"another kind", with(R"("Kind":"agent_turn")", R"("Kind":"agent_steer")")},
      {"another state", with(R"("State":"running")", R"("State":"cancelling")")},
      {"a participation message",
       with(R"(,"ConfigurationSHA256")", R"(,"ParticipationMessage":null,"ConfigurationSHA256")")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(decodeConversationSubject(c.text).Is(ErrRunJournal));
  }
}

}  // namespace
}  // namespace quorvel::corestore
