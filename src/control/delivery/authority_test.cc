// The authority check of queued deliveries against the real store and the running
// configuration: jobs of operations in every state and principal, chat-command replies,
// deliveries without an operation, and the quiet hours of every agent routed to the chat.
#include <gtest/gtest.h>

#include "control/delivery/testdata/lane_fixture.h"

namespace quorvel::delivery {
namespace {

using testutil::Bg;

// 10:00 UTC on Friday 2025-01-10 is 11:00 in Berlin: inside both agents' office windows,
// which let only owners through.
const std::string kOffice =
    R"({"quiet_hours":{"timezone":"Europe/Berlin","windows":[{"days":["fri"],"start":"09:00",)"
    R"("end":"17:00","allowed_roles":["owner"]}]}})";

class Authority : public testutil::LaneTest {
 public:
  Authority() : LaneTest(testutil::ConfigSource(kOffice, kOffice)) {}

  struct Job {
    std::string kind = "delivery";
    std::string account = "tg1";
    std::string chat = "100";
    std::string source = "100:7";
    std::string action = R"({"kind":"send_text","text":"hi","mentions":[],"reply_to":null,)"
                         R"("reply_to_sender":null})";
    std::string extra;  // more payload members, each with a leading comma
    std::string late;   // members added after enqueueing (the queue refuses some)
    std::optional<std::string> op;
    std::optional<std::string> agent = std::string("main");
  };

  // Queues and leases a job built as the queue would build it.
  corestore::DurableJob Leased(const Job& j) {
    corestore::JobOrigin origin;
    origin.AccountID = j.account;
    origin.ChatID = j.chat;
    origin.AgentID = j.agent;
    origin.OperationID = j.op;
    const std::string payload = R"({"account_id":")" + j.account + R"(","chat_id":")" + j.chat +
                                R"(","source_transport_id":")" + j.source + R"(","action":)" +
                                j.action + R"(,"delivery_class":"conversational")" + j.extra + "}";
    auto job = corestore::NewQueuedJob(j.kind, *corestore::CanonicalStoredJSON(payload),
                                       *origin.SourceJSON(), std::nullopt, Now());
    EXPECT_TRUE(job.ok());
    job->Queue = "delivery";
    EXPECT_TRUE(store_->EnqueueJobs(Bg(), {*job}).ok());
    if (!j.late.empty()) {
      std::string changed = job->PayloadJSON;
      changed.insert(changed.size() - 1, j.late);
      Exec("UPDATE jobs SET payload_json=? WHERE id=?",
           {*corestore::CanonicalStoredJSON(changed), job->ID});
    }
    auto leased = store_->LeaseDueJob(Bg(), Now(), std::string("delivery"), "control-delivery", 120);
    EXPECT_TRUE(leased.ok() && leased->has_value()) << (leased.ok() ? "none due" : leased.error().message());
    return leased.ok() && leased->has_value() ? **leased : corestore::DurableJob();
  }

  base::Status Check(const corestore::DurableJob& job) {
    auto parsed = parsePayload(&job);
    if (!parsed.ok()) return parsed.error();
    return Lane(*lane_).authority(Bg(), job, parsed->payload, parsed->action);
  }
};

std::string Principal(const std::string& origin, const std::string& role, const std::string& sender,
                      const std::string& chat = "100", const std::string& owner = "alice",
                      const std::string& kind = "direct") {
  return R"({"account_id":"tg1","channel":"telegram","chat_id":")" + chat + R"(","chat_kind":")" +
         kind + R"(","delegation_chain":[],"local_session":false,"origin":")" + origin +
         R"(",)" + (owner.empty() ? "" : R"("owner_id":")" + owner + R"(",)") + R"("role":")" +
         role + R"(","sender_id":")" + sender + R"("})";
}

TEST_F(Authority, DecidesEveryKindOfDelivery) {
  MakeLane();
  const std::string ambient =
      R"({"account_id":"tg1","channel":"telegram","chat_id":"100","chat_kind":"direct",)"
      R"("delegation_chain":[],"local_session":false,"origin":"sentinel","role":"member",)"
      R"("sender_id":"quorvel:ambient"})";
  const std::string scheduler =
      R"({"account_id":"tg1","chat_id":"900","chat_kind":"automation","delegation_chain":[],)"
      R"("local_session":false,"origin":"schedule","role":"member","sender_id":"scheduler"})";
  const std::string reply_origin =
      R"(,"control_reply_origin":{"agent_id":"main","account_id":"tg1","chat_id":"100",)"
      R"("transport_id":"100:7","sender_id":"100","chat_kind":"direct","channel":"telegram"})";
  const std::string member_origin =
      R"(,"control_reply_origin":{"agent_id":"main","account_id":"tg1","chat_id":"100",)"
      R"("transport_id":"100:7","sender_id":"200","chat_kind":"direct","channel":"telegram"})";
  const struct {
    const char* name;
    // The operation: kind, state, principal; no operation when the principal is empty.
    std::string op_kind = "agent_turn", op_state = "succeeded", principal;
    std::string op_chat = "100";
    std::function<void(Job&)> shape;
    std::string want;  // "" allowed, a reason, or "error: <message>"
  } kCases[] = {
      {"an owner's reply", "agent_turn", "succeeded", Principal("interactive", "owner", "100"), "100",
       nullptr, ""},
      {"a cancelled operation", "agent_turn", "cancelled", Principal("interactive", "owner", "100"),
       "100", nullptr, "operation_cancelled"},
      {"a superseded operation", "agent_turn", "superseded",
       Principal("interactive", "owner", "100"), "100", nullptr, "operation_cancelled"},
      {"a sender who is no longer an owner", "agent_turn", "succeeded",
       Principal("interactive", "owner", "999"), "100", nullptr, "authority_changed"},
      {"a background result in quiet hours", "agent_turn", "succeeded",
       Principal("background", "owner", "100"), "100", nullptr, "quiet_hours"},
      {"the ambient participant", "agent_turn", "succeeded", ambient, "100", nullptr,
       "sentinel_participation_changed"},
      {"a sentinel principal that is not the participant", "agent_turn", "succeeded",
       Principal("sentinel", "owner", "100"), "100", nullptr, "error: " + std::string(ErrAuthority.text())},
      {"a schedule, which carries no role, in quiet hours", "schedule", "succeeded", scheduler,
       "900", [](Job& j) { j.chat = "900"; j.source = "schedule:x"; }, "quiet_hours"},
      {"a delegation", "agent_turn", "succeeded", Principal("delegation", "owner", "100"), "100",
       nullptr, "error: " + std::string(ErrUnsupported.text())},
      {"an operation of another chat", "agent_turn", "succeeded",
       Principal("interactive", "owner", "100"), "300", nullptr,
       "error: " + std::string(ErrAuthority.text())},
      {"an owner's reply into a chat of two routed agents", "agent_turn", "succeeded",
       Principal("interactive", "owner", "100", "-500", "alice", "group"), "-500",
       [](Job& j) { j.chat = "-500"; j.source = "-500:7"; }, "quiet_hours"},
      {"a relay", "agent_turn", "succeeded", Principal("interactive", "owner", "100"), "100",
       [](Job& j) { j.source = "agent-relay:x"; },
       "error: Relay withheld before dispatch: source access, route, lifetime or verified bytes "
       "changed"},
      {"a configuration export", "agent_turn", "succeeded", Principal("interactive", "owner", "100"),
       "100", [](Job& j) { j.source = "config-export:x"; },
       "error: " + std::string(ErrAuthority.text())},
      {"an approval prompt", "agent_turn", "succeeded", Principal("interactive", "owner", "100"),
       "100",
       [](Job& j) {
         j.action = R"({"kind":"approval_prompt","text":"ok?",)"
                    R"("approval_id":"0b0b8c55-4a1c-4c59-9a55-0a9d0cbd2a11"})";
       },
       "approval_unavailable"},
      {"a notification", "", "", "", "100",
       [](Job& j) {
         j.late = R"(,"u7_notification_id":"0b0b8c55-4a1c-4c59-9a55-0a9d0cbd2a11",)"
                  R"("u7_notification_claim_id":"1b0b8c55-4a1c-4c59-9a55-0a9d0cbd2a11")";
         j.chat = "900";
       },
       "error: " + std::string(ErrAuthority.text())},
      {"no operation into a routed chat", "", "", "", "100", nullptr, "quiet_hours"},
      {"no operation into an unrouted chat", "", "", "", "100", [](Job& j) { j.chat = "900"; }, ""},
      {"a disabled account", "", "", "", "100", [](Job& j) { j.account = "old"; },
       "error: " + std::string(ErrUnsupported.text())},
      {"an unknown account", "", "", "", "100", [](Job& j) { j.account = "nope"; },
       "error: " + std::string(ErrUnsupported.text())},
      {"an owner's chat command reply", "", "", "", "100",
       [&](Job& j) {
         j.extra = reply_origin;
         j.agent = "main";
       },
       ""},
      {"a member's chat command reply in quiet hours", "", "", "", "100",
       [&](Job& j) {
         j.extra = member_origin;
         j.agent = "main";
       },
       "quiet_hours"},
      {"a file a chat command attached", "", "", "", "100",
       [&](Job& j) {
         j.extra = reply_origin;
         j.agent = "main";
         j.source = "100:7:artifact:0";
         j.action = R"({"kind":"send_file","path":"/x","artifact_digest":")" +
                    std::string(64, 'a') + R"("})";
       },
       "error: " + std::string(ErrAuthority.text())},
      {"a clean-up of a vanished reaction", "", "", "", "100",
       [](Job& j) {
         j.kind = "reaction_cleanup";
         j.action = R"({"kind":"react","message_id":"100:7","reaction":"","sender":null})";
         j.extra = R"(,"cleanup_of":"2b0b8c55-4a1c-4c59-9a55-0a9d0cbd2a11","cleanup_delay_seconds":0)";
       },
       "reaction cleanup no longer current"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Job j;
    std::optional<std::string> op;
    if (!c.principal.empty()) {
      op = AddOperation(c.principal, "tg1", c.op_chat, c.op_kind, c.op_state);
      j.op = op;
    } else {
      j.agent = std::nullopt;
    }
    if (c.shape) c.shape(j);
    corestore::DurableJob job = Leased(j);
    base::Status got = Check(job);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << got.message();
    } else if (c.want.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().As<Superseded>(), nullptr);
      EXPECT_EQ(got.message(), c.want.substr(7));
    } else {
      ASSERT_FALSE(got.ok());
      const Superseded* s = got.error().As<Superseded>();
      ASSERT_NE(s, nullptr) << got.message();
      EXPECT_EQ(s->Reason, c.want);
    }
    // Out of the way of the next case's lease.
    Exec("UPDATE jobs SET state='cancelled',lease_owner=NULL,lease_token=NULL WHERE id=?", {job.ID});
    if (op) Exec("UPDATE accepted_operations SET state='succeeded' WHERE id=?", {*op});
  }
}

TEST_F(Authority, TheDispatchBlockerAndTheLeaseComeFirst) {
  Config c = LaneConfig();
  std::string reason;
  c.DispatchBlocker = [&](const base::Context&, const corestore::DurableJob&) -> base::Result<std::string> {
    if (reason == "fail") return base::Error::Message("blocker failed");
    return reason;
  };
  MakeLane(std::move(c));
  Job j;
  j.op = AddOperation(Principal("interactive", "owner", "100"));
  corestore::DurableJob job = Leased(j);
  EXPECT_TRUE(Check(job).ok());
  reason = "clarification_no_longer_current";
  EXPECT_EQ(Check(job).error().As<Superseded>()->Reason, "clarification_no_longer_current");
  reason = "fail";
  EXPECT_EQ(Check(job).message(), "blocker failed");
  reason = "";
  control_ = false;
  EXPECT_EQ(Check(job).message(), "control lost");
  control_ = true;
  corestore::DurableJob foreign = job;
  foreign.LeaseToken = *corestore::newUUID();
  EXPECT_TRUE(Check(foreign).Is(ErrAuthority));
}

}  // namespace
}  // namespace quorvel::delivery
