// The chat session catalog and its surface event log on the real encrypted database: create,
// reuse, rename and archive with their events, channel sessions, the idempotent append and
// the event pages with their resynchronisation texts.
#include "storage/corestore/chat/catalog.h"

#include <gtest/gtest.h>

#include "storage/corestore/chat/surface_events.h"
#include "storage/corestore/chat/surface_log.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Session;
using testutil::At;
using testutil::Bg;
using testutil::Now;

constexpr char kSession[] = "00000000-0000-4000-8000-0000000000a1";

class ChatCatalog : public testutil::JobStoreTest {
 protected:
  int64_t Events(const std::string& session, const std::string& kind) {
    return IntCell(
        "SELECT count(*) FROM runtime_events WHERE source='kelm.surface.v1' AND kind=? AND "
        "json_extract(payload_json,'$.session_id')=?",
        {kind, session});
  }

  // Appends an event of the "tool" family (not tied to the session's own revision) to
  // `session` in its own write transaction.
  base::Status AppendTool(const std::string& session, const std::string& id,
                          const std::string& state = "running") {
    return store().update(Bg(), [&](Session& s) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(ChatSession loaded, requiredChatSessionOn(s, session));
      return appendSurfaceOn(s, &loaded, id, "tool.started",
                             std::string("00000000-0000-4000-8000-0000000000f1"),
                             OwnedValue::Map{{"family", "tool"},
                                             {"run_id", "00000000-0000-4000-8000-0000000000f1"},
                                             {"call_id", "00000000-0000-4000-8000-0000000000f2"},
                                             {"name", "web.search"},
                                             {"state", state},
                                             {"summary", OwnedValue()}},
                             Now());
    });
  }
};

TEST_F(ChatCatalog, CreateReusesTheActiveSession) {
  auto first =
      store().CreateChatSession(Bg(), kSession, "main", std::string("Plans"), std::nullopt, Now());
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_FALSE(first->Reused);
  EXPECT_EQ(first->Session.AccountID, "local");
  EXPECT_EQ(first->Session.ConversationID, std::string("tui:") + kSession);
  EXPECT_EQ(first->Session.Revision, 1u);
  EXPECT_GT(first->Session.FirstEventSequence, 0u);
  EXPECT_EQ(first->Session.FirstEventSequence, first->Session.LastEventSequence);

  auto again = store().CreateChatSession(Bg(), kSession, "main", std::nullopt, std::nullopt, At(5));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Reused);
  EXPECT_EQ(again->Session, first->Session);
  EXPECT_EQ(IntCell("SELECT count(*) FROM chat_sessions"), 1);
  EXPECT_EQ(Events(kSession, "session.created"), 1);

  // The same identifier for another agent is the insert's own error.
  auto other =
      store().CreateChatSession(Bg(), kSession, "helper", std::nullopt, std::nullopt, Now());
  ASSERT_FALSE(other.ok());
  EXPECT_FALSE(other.Is(ErrChatSession));

  const struct {
    const char* name;
    std::string id;
    std::string agent;
    std::optional<std::string> title;
    std::optional<std::string> parent;
  } kRefused[] = {
      {"upper-case id", "00000000-0000-4000-8000-0000000000A2", "main", std::nullopt, std::nullopt},
      {"nil id", "00000000-0000-0000-0000-000000000000", "main", std::nullopt, std::nullopt},
      {"blank agent", "00000000-0000-4000-8000-0000000000a2", "  ", std::nullopt, std::nullopt},
      {"title of 513 bytes", "00000000-0000-4000-8000-0000000000a2", "main", std::string(513, 't'),
       std::nullopt},
      {"blank title", "00000000-0000-4000-8000-0000000000a2", "main", std::string("  "),
       std::nullopt},
      {"parent is itself", "00000000-0000-4000-8000-0000000000a2", "main", std::nullopt,
       std::string("00000000-0000-4000-8000-0000000000a2")},
      {"upper-case parent", "00000000-0000-4000-8000-0000000000a2", "main", std::nullopt,
       std::string("00000000-0000-4000-8000-0000000000A1")},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(store()
                    .CreateChatSession(Bg(), c.id, c.agent, c.title, c.parent, Now())
                    .Is(ErrChatSession));
  }
  EXPECT_TRUE(store()
                  .CreateChatSession(Bg(), "00000000-0000-4000-8000-0000000000a2", "main",
                                     std::string(512, 't'), std::string(kSession), Now())
                  .ok());
}

TEST_F(ChatCatalog, LocalSessionsAreNeverReused) {
  auto created = store().CreateLocalChatSession(Bg(), kSession, "main", Now());
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ(created->State, "active");
  auto again = store().CreateLocalChatSession(Bg(), kSession, "main", Now());
  ASSERT_FALSE(again.ok());
  EXPECT_FALSE(again.Is(ErrChatSession)) << again.status().message();
  EXPECT_EQ(Events(kSession, "session.created"), 1);
  // Its first event has the identifier derived from the session.
  EXPECT_EQ(TextCell("SELECT event_id FROM runtime_events WHERE kind='session.created'"),
            surfaceID(kSession, "session.created"));
  EXPECT_TRUE(
      store()
          .CreateLocalChatSession(Bg(), "00000000-0000-4000-8000-0000000000A3", "main", Now())
          .Is(ErrChatSession));
}

TEST_F(ChatCatalog, RenameAndArchiveAtTheExpectedRevision) {
  ASSERT_TRUE(store()
                  .CreateChatSession(Bg(), kSession, "main", std::string("t"), std::nullopt, Now())
                  .ok());
  auto renamed = store().RenameChatSession(Bg(), kSession, 1, std::nullopt, At(1));
  ASSERT_TRUE(renamed.ok()) << renamed.status().message();
  EXPECT_EQ(renamed->Revision, 2u);
  EXPECT_EQ(renamed->Title, std::nullopt);
  EXPECT_EQ(Events(kSession, "session.updated"), 1);

  auto archived = store().ArchiveChatSession(Bg(), kSession, 2, At(2));
  ASSERT_TRUE(archived.ok()) << archived.status().message();
  EXPECT_EQ(archived->State, "archived");
  EXPECT_EQ(archived->Revision, 3u);
  EXPECT_EQ(archived->SessionGeneration, 2u);
  EXPECT_EQ(archived->ArchivedAt, At(2));
  EXPECT_EQ(Events(kSession, "session.archived"), 1);

  auto again = store().ArchiveChatSession(Bg(), kSession, 3, At(3));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *archived);
  EXPECT_EQ(Events(kSession, "session.archived"), 1);

  auto stale = store().ArchiveChatSession(Bg(), kSession, 2, At(3));
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.Is(ErrChatRevisionConflict));
  EXPECT_EQ(stale.status().message(), "chat session revision conflict");
  EXPECT_TRUE(store()
                  .ArchiveChatSession(Bg(), "00000000-0000-4000-8000-0000000000ff", 1, Now())
                  .Is(ErrChatSessionMissing));
  EXPECT_TRUE(
      store().RenameChatSession(Bg(), kSession, 3, std::string(" "), Now()).Is(ErrChatSession));
  // Renaming an archived session is allowed.
  auto late = store().RenameChatSession(Bg(), kSession, 3, std::string("old"), At(4));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(late->State, "archived");
  EXPECT_EQ(late->Title, "old");

  // Listing: archived sessions only on request, latest update first.
  ASSERT_TRUE(store()
                  .CreateChatSession(Bg(), "00000000-0000-4000-8000-0000000000a2", "main",
                                     std::nullopt, std::nullopt, At(10))
                  .ok());
  auto active = store().ListChatSessions(Bg(), std::string("main"), false, 0);
  ASSERT_TRUE(active.ok());
  ASSERT_EQ(active->size(), 1u);
  auto all = store().ListChatSessions(Bg(), std::nullopt, true, 5000);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at(0).ID, "00000000-0000-4000-8000-0000000000a2");
}

TEST_F(ChatCatalog, ChannelSessions) {
  base::Status local = store().update(
      Bg(), [](Session& s) { return ensureChannelSessionOn(s, "local", "tui:x", "main", Now()); });
  EXPECT_TRUE(local.Is(ErrChatSession));

  auto first = store().EnsureConversationChatSession(Bg(), "tg", "42", "main", At(10));
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(first->UpdatedAt, At(10));
  EXPECT_EQ(Events(first->ID, "session.created"), 1);
  auto same = store().EnsureConversationChatSession(Bg(), "tg", "42", "main", At(10));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *first);
  auto earlier = store().EnsureConversationChatSession(Bg(), "tg", "42", "main", At(1));
  ASSERT_TRUE(earlier.ok());
  EXPECT_EQ(earlier->UpdatedAt, At(10));
  auto later = store().EnsureConversationChatSession(Bg(), "tg", "42", "main", At(20));
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->UpdatedAt, At(20));
  EXPECT_EQ(IntCell("SELECT count(*) FROM chat_sessions"), 1);
  auto found = store().ActiveChatSession(Bg(), "tg", "42", "main");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->ID, first->ID);
}

TEST_F(ChatCatalog, AppendIsIdempotentByIdentifier) {
  ASSERT_TRUE(store().CreateLocalChatSession(Bg(), kSession, "main", Now()).ok());
  const uint64_t first = (*store().ChatSession(Bg(), kSession))->FirstEventSequence;
  const std::string id = surfaceID(kSession, "tool.started:call");
  EXPECT_EQ(id, surfaceID(kSession, "tool.started:call"));
  EXPECT_EQ(id[14], '8');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);

  ASSERT_TRUE(AppendTool(kSession, id).ok());
  const int64_t rows = IntCell("SELECT count(*) FROM runtime_events");
  ASSERT_TRUE(AppendTool(kSession, id).ok());
  EXPECT_EQ(IntCell("SELECT count(*) FROM runtime_events"), rows);
  base::Status changed = AppendTool(kSession, id, "failed");
  EXPECT_TRUE(changed.Is(ErrChatSession)) << changed.message();

  auto session = store().ChatSession(Bg(), kSession);
  ASSERT_TRUE(session.ok() && session->has_value());
  EXPECT_EQ((*session)->FirstEventSequence, first);
  EXPECT_EQ(
      (*session)->LastEventSequence,
      static_cast<uint64_t>(IntCell("SELECT sequence FROM runtime_events WHERE event_id=?", {id})));

  // A "session" event repeated after the revision moved is still the same event.
  ASSERT_TRUE(store().RenameChatSession(Bg(), kSession, 1, std::string("x"), Now()).ok());
  base::Status repeated = store().update(Bg(), [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ChatSession loaded, requiredChatSessionOn(s, kSession));
    return appendSurfaceOn(s, &loaded, surfaceID(kSession, "session.created"), "session.created",
                           std::nullopt,
                           OwnedValue::Map{{"family", "session"},
                                           {"session_id", kSession},
                                           {"revision", loaded.Revision},
                                           {"agent_id", "main"},
                                           {"state", "active"}},
                           Now());
  });
  EXPECT_TRUE(repeated.ok()) << repeated.message();

  const struct {
    const char* name;
    std::string id;
    bool null_session;
  } kRefused[] = {
      {"upper-case id", "00000000-0000-4000-8000-0000000000AB", false},
      {"braced id", "{00000000-0000-4000-8000-0000000000ab}", false},
      {"no session", "00000000-0000-4000-8000-0000000000ab", true},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    base::Status s = store().update(Bg(), [&](Session& session) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(ChatSession loaded, requiredChatSessionOn(session, kSession));
      return appendSurfaceOn(session, c.null_session ? nullptr : &loaded, c.id, "tool.started",
                             std::nullopt, OwnedValue::Map{}, Now());
    });
    EXPECT_TRUE(s.Is(ErrChatSession));
  }
}

TEST_F(ChatCatalog, EventPages) {
  ASSERT_TRUE(store().CreateLocalChatSession(Bg(), kSession, "main", Now()).ok());
  // An empty session: no events, no resynchronisation.
  ASSERT_TRUE(store()
                  .CreateChatSession(Bg(), "00000000-0000-4000-8000-0000000000a2", "main",
                                     std::nullopt, std::nullopt, Now())
                  .ok());
  Exec("UPDATE chat_sessions SET first_event_sequence=0,last_event_sequence=0 WHERE session_id=?",
       {std::string("00000000-0000-4000-8000-0000000000a2")});
  Exec("DELETE FROM runtime_events WHERE json_extract(payload_json,'$.session_id')=?",
       {std::string("00000000-0000-4000-8000-0000000000a2")});
  auto empty = store().ChatSessionEventsAfter(Bg(), "00000000-0000-4000-8000-0000000000a2", 0, 10);
  ASSERT_TRUE(empty.ok()) << empty.status().message();
  EXPECT_TRUE(empty->Events.empty());
  EXPECT_FALSE(empty->SyncRequired);

  // Four more events: five in all; exactly limit + 1 of them after the cursor.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(AppendTool(kSession, *newUUID()).ok());
  auto session = **store().ChatSession(Bg(), kSession);
  auto page = store().ChatSessionEventsAfter(Bg(), kSession, 0, 4);
  ASSERT_TRUE(page.ok()) << page.status().message();
  ASSERT_EQ(page->Events.size(), 4u);
  EXPECT_TRUE(page->HasMore);
  EXPECT_EQ(page->After, 0u);
  EXPECT_EQ(page->Next, surfaceEventIdentity(page->Events.back()).first);
  auto rest = store().ChatSessionEventsAfter(Bg(), kSession, page->Next, 1000);
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->Events.size(), 1u);
  EXPECT_FALSE(rest->HasMore);
  EXPECT_EQ(rest->Next, session.LastEventSequence);
  auto one = store().ChatSessionEventsAfter(Bg(), kSession, 0, 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Events.size(), 1u);

  auto ahead = store().ChatSessionEventsAfter(Bg(), kSession, session.LastEventSequence + 1, 10);
  ASSERT_TRUE(ahead.ok());
  EXPECT_TRUE(ahead->Events.empty());
  EXPECT_EQ(ahead->SyncRequired, "cursor " + std::to_string(session.LastEventSequence + 1) +
                                     " is ahead of session event tip " +
                                     std::to_string(session.LastEventSequence));

  // Events lost from the log: the client must load a new snapshot.
  Exec("DELETE FROM runtime_events WHERE sequence=?",
       {static_cast<int64_t>(session.FirstEventSequence)});
  auto pruned = store().ChatSessionEventsAfter(Bg(), kSession, 0, 10);
  ASSERT_TRUE(pruned.ok());
  const uint64_t retained = surfaceEventIdentity(page->Events[1]).first;
  EXPECT_EQ(pruned->SyncRequired, "session events before retained sequence " +
                                      std::to_string(retained) +
                                      " are unavailable; bootstrap required");
  Exec("DELETE FROM runtime_events WHERE source='kelm.surface.v1'");
  auto gone = store().ChatSessionEventsAfter(Bg(), kSession, 0, 10);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->SyncRequired, "all replayable session events were pruned; bootstrap required");

  EXPECT_TRUE(store()
                  .ChatSessionEventsAfter(Bg(), "00000000-0000-4000-8000-0000000000ff", 0, 10)
                  .Is(ErrChatSessionMissing));
}

}  // namespace
}  // namespace quorvel::corestore
