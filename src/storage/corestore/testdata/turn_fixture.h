// A created store with helpers to build the messages, events, acceptances and jobs of
// conversation turns as the local chat and the Telegram ingress build them, for the
// conversation turn store's tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "storage/corestore/conversation/turns.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore::testutil {

inline const std::string kLocalPrincipal =
    R"({"delegation_chain":[],"origin":"local_interactive","owner_id":"owner","role":"owner",)"
    R"("sender_id":"owner"})";
inline const std::string kTelegramPrincipal =
    R"({"channel":"telegram","delegation_chain":[],"origin":"interactive","owner_id":"+1555",)"
    R"("role":"owner","sender_id":"+1555"})";

class TurnStoreTest : public JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    auto active = store().ActiveConfiguration(Bg());
    ASSERT_TRUE(active.ok() && active->has_value());
    config_ = **active;
  }

  const Configuration& config() const { return config_; }

 public:
  // A text of the local chat: transport identifier the run identifier `run`.
  static MessageEnvelope LocalMessage(const std::string& run, const std::string& text,
                                      base::Time at = Now()) {
    MessageEnvelope m;
    m.AccountID = "local";
    m.TransportID = run;
    m.ChatID = "tui:s1";
    m.ChatKind = "direct";
    m.ChatTitle = "Quorvel terminal";
    m.SenderID = "owner";
    m.Timestamp = at;
    m.Text = text;
    return m;
  }

  // A text of a direct Telegram chat `chat` of account "tg".
  static MessageEnvelope TelegramMessage(const std::string& id, const std::string& text,
                                         const std::string& chat = "42",
                                         base::Time at = Now()) {
    MessageEnvelope m;
    m.AccountID = "tg";
    m.TransportID = id;
    m.ChatID = chat;
    m.ChatKind = "direct";
    m.SenderID = "+1555";
    m.Timestamp = at;
    m.Text = text;
    return m;
  }

  static ConversationTextEvent Event(const MessageEnvelope& m, base::Time observed = Now()) {
    auto e = NormalizeConversationText(m.AccountID == "local" ? "local_tui" : "telegram", m,
                                       observed, true, true, false);
    EXPECT_TRUE(e.ok()) << e.status().message();
    return e.ok() ? *e : ConversationTextEvent();
  }

 protected:
  OperationAcceptance Acceptance(const MessageEnvelope& m, const std::string& kind = "agent_turn") {
    OperationAcceptance a;
    a.ID = *newUUID();
    a.Kind = kind;
    a.AgentID = "main";
    a.PrincipalJSON = m.AccountID == "local" ? kLocalPrincipal : kTelegramPrincipal;
    a.AuthorityFingerprint = "fp";
    a.ConfigRevision = config_.ID;
    return a;
  }

 public:
  // The job of a turn as its caller builds it: the envelope's value form as payload, the
  // key "agent-turn:" account ":" provider identifier (the run identifier locally).
  static DurableJob TurnJob(const MessageEnvelope& m, const std::string& kind = "agent_turn",
                            base::Time now = Now()) {
    const std::string prefix = kind == "agent_steer" ? "agent-steer:" : "agent-turn:";
    JobOrigin origin;
    if (m.AccountID == "local") origin.RunID = m.TransportID;
    auto job = NewQueuedJob(kind, *m.SourceValueJSON(), *origin.SourceJSON(),
                            prefix + m.AccountID + ":" + m.TransportID, now);
    EXPECT_TRUE(job.ok()) << job.status().message();
    return job.ok() ? *job : DurableJob();
  }

 protected:
  // Accepts `m` as a plain turn with its own acceptance and job.
  base::Result<ConversationTurnAcceptance> AcceptTurn(const MessageEnvelope& m) {
    return store().AcceptConversationTextTurn(Bg(), Event(m), "live", true, Acceptance(m),
                                              TurnJob(m), "{}", config_, Now());
  }

  // Makes content version `version` of `event`, with `lifecycle`, its current one.
  void Revise(ConversationTextEvent event, int64_t version, const std::string& lifecycle) {
    event.lifecycle = lifecycle;
    base::Status s = store().update(Bg(), [&](sqlcipher::Session& session) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(conversationEventForms forms, conversationEventFormsOf(event));
      QUORVEL_RETURN_IF_ERROR(insertTextEventVersionOn(session, event, version, forms, Now()));
      return session
          .Exec("UPDATE conversation_events SET content_version=?,lifecycle=?,content_digest=?,"
                "event_digest=? WHERE event_id=?",
                {version, lifecycle, forms.partsDigest, forms.digest, event.id})
          .status();
    });
    ASSERT_TRUE(s.ok()) << s.message();
  }

  int64_t Count(const std::string& table) { return IntCell("SELECT COUNT(*) FROM " + table); }

  // Stages the canonical configuration `json` and makes it the active one.
  void UseConfiguration(const std::string& json) {
    auto staged = store().StageConfiguration(Bg(), json, "owner", std::nullopt, Now());
    ASSERT_TRUE(staged.ok()) << staged.status().message();
    auto active = store().ActivateConfigurationFenced(Bg(), staged->ID, config_.ID,
                                                      config_.JSON, Now());
    ASSERT_TRUE(active.ok()) << active.status().message();
    auto now_active = store().ActiveConfiguration(Bg());
    ASSERT_TRUE(now_active.ok() && now_active->has_value());
    config_ = **now_active;
  }

 private:
  Configuration config_;
};

}  // namespace quorvel::corestore::testutil
