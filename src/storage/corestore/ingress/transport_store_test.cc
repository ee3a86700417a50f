// The store side of inbound channel traffic on a real encrypted store: redelivery retention
// and conflicts, caption recovery, participant-mute exclusions and quotes, lifecycle
// revision and the sentinel's records of revised messages.
#include <gtest/gtest.h>

#include <functional>

#include "storage/corestore/conversation/caption.h"
#include "storage/corestore/conversation/content_parts.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/ingress/ingress.h"
#include "storage/corestore/store.h"
#include "storage/corestore/testdata/turn_fixture.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using testutil::Bg;
using testutil::Now;
using Value = sqlcipher::Value;

constexpr std::string_view kMutedText = "permanently excluded by participant mute";

int64_t Micros(base::Time t) { return t.seconds * 1000000 + t.nanos / 1000; }

std::vector<std::string> ConflictFields(const base::Status& s) {
  if (s.ok()) return {"<ok>"};
  const transportTextConflict* c = s.error().As<transportTextConflict>();
  return c == nullptr ? std::vector<std::string>{"<no conflict>"} : c->fields;
}

class IngressStore : public testutil::TurnStoreTest {
 protected:
  // A Telegram message of "Ann" in chat `chat`.
  static MessageEnvelope Tg(const std::string& id, const std::string& text,
                            const std::string& chat = "42") {
    MessageEnvelope m = TelegramMessage(id, text, chat);
    m.SenderDisplay = "Ann";
    return m;
  }
  static ConversationTextEvent TgEvent(const MessageEnvelope& m, bool owner = true,
                                       bool activated = true, bool command = false,
                                       base::Time observed = Now()) {
    auto e = NormalizeConversationText("telegram", m, observed, owner, activated, command);
    EXPECT_TRUE(e.ok()) << e.status().message();
    return e.ok() ? *e : ConversationTextEvent();
  }
  // The event of `m` as a WhatsApp chat stores it: deletions that come without the message's
  // event are looked up as WhatsApp's.
  static ConversationTextEvent LcEvent(const MessageEnvelope& m) {
    auto e = NormalizeConversationText("whatsapp", m, Now(), true, true, false);
    EXPECT_TRUE(e.ok()) << e.status().message();
    return e.ok() ? *e : ConversationTextEvent();
  }
  // A WhatsApp group message of `sender` in group `group` of account "wa".
  static MessageEnvelope Group(const std::string& id, const std::string& sender,
                               const std::string& group = "g1") {
    MessageEnvelope m;
    m.AccountID = "wa";
    m.TransportID = id;
    m.ChatID = group;
    m.ChatKind = "group";
    m.SenderID = sender;
    m.Timestamp = Now();
    m.Text = "hi from " + sender;
    return m;
  }
  static ConversationTextEvent WaEvent(const MessageEnvelope& m) {
    auto e = NormalizeConversationText("whatsapp", m, Now(), false, false, false);
    EXPECT_TRUE(e.ok()) << e.status().message();
    return e.ok() ? *e : ConversationTextEvent();
  }

  void Ingest(const ConversationTextEvent& e, bool eligible = true) {
    auto w = store().IngestConversationText(Bg(), e, "live", eligible, Now());
    ASSERT_TRUE(w.ok()) << w.status().message();
  }
  void Mute(const std::string& group, const std::string& participant,
            std::optional<int64_t> expires = std::nullopt,
            const std::string& platform = "whatsapp") {
    Exec(
        "INSERT INTO group_participant_mutes(platform,account_id,group_id,participant_id,"
        "owner_id,started_at,expires_at) VALUES(?,'wa',?,?,'owner',1,?)",
        {platform, group, participant, expires ? Value(*expires) : Value()});
  }
  int64_t Version(const std::string& id) {
    return IntCell("SELECT content_version FROM conversation_events WHERE event_id=?", {id});
  }
};

// ---- retention and conflicts ----

TEST_F(IngressStore, RetentionCarriesTheFirstDeliveryAndNamesConflicts) {
  const MessageEnvelope first = Tg("r1", "hello");
  const ConversationTextEvent stored = TgEvent(first);
  Ingest(stored);
  const std::string digest = *stored.eventDigest();

  auto fresh = store().RetainTransportTextAdmission(Bg(), TgEvent(Tg("r2", "new")));
  ASSERT_TRUE(fresh.ok()) << fresh.status().message();
  EXPECT_FALSE(fresh->Existed);
  EXPECT_EQ(fresh->Event.id, TgEvent(Tg("r2", "new")).id);

  struct Case {
    const char* name;
    std::function<void(MessageEnvelope&, bool& owner, bool& activated, bool& command,
                       base::Time& observed)>
        change;
    std::vector<std::string> conflict;  // empty: recognised as the stored event
  };
  const std::vector<Case> cases = {
      {"observed later", [](auto&, bool&, bool&, bool&, base::Time& o) { o.seconds += 30; }, {}},
      {"not owner", [](auto&, bool& owner, bool&, bool&, auto&) { owner = false; }, {}},
      {"not activated", [](auto&, bool&, bool& a, bool&, auto&) { a = false; }, {}},
      {"mentioned",
       [](MessageEnvelope& m, bool&, bool&, bool&, auto&) { m.MentionedKelm = true; },
       {}},
      {"group chat",
       [](MessageEnvelope& m, bool&, bool&, bool&, auto&) { m.ChatKind = "group"; },
       {}},
      {"no display name",
       [](MessageEnvelope& m, bool&, bool&, bool&, auto&) { m.SenderDisplay.reset(); },
       {}},
      {"other text",
       [](MessageEnvelope& m, bool&, bool&, bool&, auto&) { m.Text = "changed"; },
       {"content_parts"}},
      {"other reply and text",
       [](MessageEnvelope& m, bool&, bool&, bool&, auto&) {
         m.Text = "changed";
         m.ReplyToTransportID = "r0";
       },
       {"relation", "content_parts"}},
      {"command only", [](auto&, bool&, bool&, bool& c, auto&) { c = true; }, {"activation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessageEnvelope m = first;
    bool owner = true, activated = true, command = false;
    base::Time observed = Now();
    c.change(m, owner, activated, command, observed);
    auto got =
        store().RetainTransportTextAdmission(Bg(), TgEvent(m, owner, activated, command, observed));
    if (!c.conflict.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.status().Is(ErrConversationEvent));
      EXPECT_EQ(got.status().message(), ErrConversationEvent.text());
      EXPECT_EQ(ConflictFields(got.status()), c.conflict);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_TRUE(got->Existed);
    EXPECT_EQ(*got->Event.eventDigest(), digest);
    EXPECT_EQ(got->Event.observed, Now());
    EXPECT_TRUE(got->Event.owner);
    EXPECT_TRUE(got->Event.activated);
    EXPECT_FALSE(got->Event.message.MentionedKelm);
    EXPECT_EQ(got->Event.message.ChatKind, "direct");
    EXPECT_EQ(got->Event.message.SenderDisplay, "Ann");
  }

  // A stored row that no longer rebuilds is named as such.
  Exec("UPDATE conversation_events SET mentions_json='{}' WHERE event_id=?", {stored.id});
  MessageEnvelope other = first;
  other.Text = "changed";
  EXPECT_EQ(ConflictFields(store().RetainTransportTextAdmission(Bg(), TgEvent(other)).status()),
            std::vector<std::string>{"stored_event"});
  // A corrupt sender row is refused as a whole.
  Exec("UPDATE conversation_events SET sender_json='[]' WHERE event_id=?", {stored.id});
  auto corrupt = store().RetainTransportTextAdmission(Bg(), TgEvent(first));
  EXPECT_TRUE(corrupt.status().Is(ErrConversationEvent));
  EXPECT_EQ(corrupt.status().error().As<transportTextConflict>(), nullptr);
}

std::string ImagePart(const std::string& caption) {
  std::string out =
      R"({"kind":"image","source":{"provider_media_id":"media-1","mime_type":"image/jpeg"},)"
      R"("caption":)";
  sourceString(caption, &out);
  return *normalizeContentPart(out + "}");
}

// A WhatsApp image message "m1" with `caption` and the native family `family`.
ConversationTextEvent Captioned(const std::string& transport, const std::string& caption,
                                const std::string& family, std::optional<bool> complete) {
  ConversationTextEvent e;
  e.id = *stableTextEventID(transport, "wa", "42", "m1");
  e.transport = transport;
  e.provider = "m1";
  e.message.AccountID = "wa";
  e.message.TransportID = "m1";
  e.message.ChatID = "42";
  e.message.ChatKind = "direct";
  e.message.SenderID = "+1555";
  e.message.Timestamp = Now();
  e.observed = Now();
  e.prepared = true;
  e.contentParts = std::vector<std::string>{ImagePart(caption)};
  e.message.Text = contentText(*e.contentParts);
  e.message.Media = canonicalEventMedia(e);
  e.providerFacts = std::map<std::string, std::string>{{"native_family", "\"" + family + "\""}};
  if (complete) (*e.providerFacts)["caption_text_complete"] = *complete ? "true" : "false";
  return e;
}

TEST_F(IngressStore, CaptionRecoveryCompletesACutWhatsAppCaptionOnce) {
  const std::string full(600, 'c');
  const std::string cut(512, 'c');
  const ConversationTextEvent stored = Captioned("whatsapp", cut, "image", std::nullopt);
  Ingest(stored);

  struct Case {
    const char* name;
    ConversationTextEvent incoming;
  };
  ConversationTextEvent telegram = Captioned("telegram", full, "image", true);
  telegram.id = stored.id;  // looked up as the stored event, but not WhatsApp's
  const std::vector<Case> unchanged = {
      {"telegram", telegram},
      {"audio family", Captioned("whatsapp", full, "audio", true)},
      {"no completion fact", Captioned("whatsapp", full, "image", std::nullopt)},
      {"completion false", Captioned("whatsapp", full, "image", false)},
  };
  for (const Case& c : unchanged) {
    SCOPED_TRACE(c.name);
    auto changed = store().RecoverTransportCaption(Bg(), c.incoming, Now());
    ASSERT_TRUE(changed.ok()) << changed.status().message();
    EXPECT_FALSE(*changed);
    EXPECT_EQ(Version(stored.id), 1);
  }

  const ConversationTextEvent complete = Captioned("whatsapp", full, "image", true);
  auto conflict = store().RetainTransportTextAdmission(Bg(), complete);
  EXPECT_EQ(ConflictFields(conflict.status()),
            (std::vector<std::string>{"provider_extensions", "content_parts"}));
  auto changed = store().RecoverTransportCaption(Bg(), complete, Now());
  ASSERT_TRUE(changed.ok()) << changed.status().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(Version(stored.id), 2);
  EXPECT_NE(
      TextCell("SELECT text FROM messages WHERE account_id='wa' AND transport_id='m1'").find(full),
      std::string::npos);
  auto retained = store().RetainTransportTextAdmission(Bg(), complete);
  ASSERT_TRUE(retained.ok()) << retained.status().message();
  EXPECT_TRUE(retained->Existed);
  // Recovered once: the stored event now carries the completion fact.
  EXPECT_FALSE(*store().RecoverTransportCaption(Bg(), complete, Now()));
  EXPECT_EQ(Version(stored.id), 2);

  EXPECT_TRUE(store()
                  .RecoverTransportCaption(Bg(), complete, base::Time::FromUnix(253402300800))
                  .status()
                  .Is(ErrConversationEvent));
}

TEST_F(IngressStore, AdmissionReads) {
  EXPECT_FALSE(*store().IsOutbound(Bg(), "tg", "out-1"));
  Exec("INSERT INTO outbound_messages(account_id,transport_id,created_at) VALUES('tg','out-1',?)",
       {stamp(Now())});
  EXPECT_TRUE(*store().IsOutbound(Bg(), "tg", "out-1"));
  EXPECT_FALSE(*store().IsOutbound(Bg(), "other", "out-1"));

  EXPECT_EQ(*store().ConversationNewMessageMode(Bg(), "tg", "42", "main"), "steer");
  Exec(
      "INSERT INTO chat_settings(account_id,chat_id,agent_id,new_message_mode) "
      "VALUES('tg','42','main','queue'),('tg','43','main','interrupt')");
  EXPECT_EQ(*store().ConversationNewMessageMode(Bg(), "tg", "42", "main"), "queue");
  EXPECT_TRUE(store().ConversationNewMessageMode(Bg(), "tg", "43", "main").status().Is(ErrData));

  struct Case {
    const char* name;
    std::string account;
    std::string principal;
    std::optional<std::string> transport;  // none: refused
  };
  const std::vector<Case> cases = {
      {"local", "local", "{}", "local_tui"},
      {"telegram", "tg", R"({"channel":"telegram"})", "telegram"},
      {"whatsapp", "wa", R"({"channel":"whatsapp","role":"owner"})", "whatsapp"},
      {"local channel elsewhere", "tg", R"({"channel":"local_tui"})", std::nullopt},
      {"no channel", "tg", R"({"role":"owner"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptedOperation op;
    op.AccountID = c.account;
    op.PrincipalJSON = c.principal;
    auto got = conversationOperationTransport(&op);
    if (c.transport) {
      EXPECT_EQ(got.ok() ? *got : got.status().message(), *c.transport);
    } else {
      EXPECT_TRUE(got.status().Is(ErrConversationEvent));
    }
  }
  EXPECT_TRUE(conversationOperationTransport(nullptr).status().Is(ErrConversationEvent));
}

// ---- participant mutes and quotes ----

TEST_F(IngressStore, MutedParticipantsMessagesStayExcluded) {
  Mute("g1", "+1666");
  const MessageEnvelope muted = Group("x1", "+1666");
  auto excluded = store().ExcludeMutedGroupMessage(Bg(), "whatsapp", muted, Now());
  ASSERT_TRUE(excluded.ok()) << excluded.status().message();
  EXPECT_TRUE(*excluded);
  EXPECT_EQ(IntCell("SELECT excluded_at FROM muted_message_exclusions WHERE transport_id='x1'"),
            Micros(Now()));
  EXPECT_TRUE(*store().GroupMessageExcluded(Bg(), "whatsapp", "wa", "g1", "x1"));
  EXPECT_FALSE(*store().GroupMessageExcluded(Bg(), "telegram", "wa", "g1", "x1"));

  // The mute ends; the message stays excluded, and storing it fails in the database.
  Exec("UPDATE group_participant_mutes SET expires_at=2");
  EXPECT_TRUE(*store().ExcludeMutedGroupMessage(Bg(), "whatsapp", muted, Now()));
  EXPECT_EQ(Count("muted_message_exclusions"), 1);
  auto stored = store().IngestConversationText(Bg(), WaEvent(muted), "live", true, Now());
  ASSERT_FALSE(stored.ok());
  EXPECT_NE(stored.status().message().find(kMutedText), std::string::npos);
  EXPECT_EQ(Count("messages"), 0);

  // What is not excluded.
  Mute("g1", "+1777", Micros(Now()));  // ends exactly now
  Mute("g1", "+1888");
  const MessageEnvelope earlier = Group("x3", "+1999");
  Ingest(WaEvent(earlier));
  Mute("g1", "+1999");
  MessageEnvelope direct = Group("x4", "+1888");
  direct.ChatKind = "direct";
  struct Case {
    const char* name;
    MessageEnvelope m;
  };
  for (const Case& c : std::vector<Case>{{"mute ending now", Group("x2", "+1777")},
                                         {"direct chat", direct},
                                         {"stored before the mute", earlier}}) {
    SCOPED_TRACE(c.name);
    auto got = store().ExcludeMutedGroupMessage(Bg(), "whatsapp", c.m, Now());
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_FALSE(*got);
  }
  EXPECT_EQ(Count("muted_message_exclusions"), 1);
}

TEST_F(IngressStore, QuotesOfExcludedMessagesAreStripped) {
  Mute("g1", "+1666");
  ASSERT_TRUE(*store().ExcludeMutedGroupMessage(Bg(), "whatsapp", Group("x1", "+1666"), Now()));

  // A reply to the excluded message loses its target and relation.
  MessageEnvelope reply = Group("r1", "+1555");
  reply.ReplyToTransportID = "x1";
  auto stripped = store().StripExcludedQuotes(Bg(), reply, WaEvent(reply), {}, Now());
  ASSERT_TRUE(stripped.ok()) << stripped.status().message();
  EXPECT_EQ(stripped->Message.ReplyToTransportID, std::nullopt);
  ASSERT_TRUE(stripped->Event.has_value());
  EXPECT_EQ(stripped->Event->relation(), std::nullopt);
  EXPECT_EQ(stripped->Event->message.Text, reply.Text);

  // A message whose only content was the excluded quoted image gets the placeholder.
  ConversationTextEvent image = WaEvent(Group("r2", "+1555"));
  image.contentParts = std::vector<std::string>{
      R"({"kind":"image","source":{"provider_media_id":"x1","mime_type":"image/jpeg"}})"};
  image.message.Media =
      MediaAttachment{"image", "image/jpeg", "x1", std::nullopt, std::nullopt, {}};
  image.message.ReplyToTransportID = "x1";
  auto placeholder = store().StripExcludedQuotes(Bg(), image.message, image, {}, Now());
  ASSERT_TRUE(placeholder.ok()) << placeholder.status().message();
  EXPECT_EQ(placeholder->Message.Media, std::nullopt);
  ASSERT_TRUE(placeholder->Event.has_value());
  EXPECT_EQ(*placeholder->Event->partsJSON(),
            R"([{"kind":"unknown_native","provider_type":"excluded_quote","description":)"
            R"("Quoted attachment excluded by participant mute"}])");
  EXPECT_EQ(placeholder->Message.Text,
            "[Unknown: excluded_quote] Quoted attachment excluded by participant mute");
  EXPECT_EQ(placeholder->Event->message.Text, placeholder->Message.Text);

  // With a mute active in the group, a quote of a message the store never saw is withheld,
  // unless the caller admitted it itself; nothing changes where nothing is withheld.
  MessageEnvelope unknown = Group("r3", "+1555");
  unknown.ReplyToTransportID = "never-seen";
  EXPECT_EQ(store()
                .StripExcludedQuotes(Bg(), unknown, std::nullopt, {}, Now())
                ->Message.ReplyToTransportID,
            std::nullopt);
  auto admitted = store().StripExcludedQuotes(Bg(), unknown, WaEvent(unknown),
                                              {AdmittedMessage{"wa", "g1", "never-seen"}}, Now());
  EXPECT_EQ(admitted->Message, unknown);
  EXPECT_EQ(admitted->Event->relation()->ProviderTarget->ProviderMessageID, "never-seen");
  MessageEnvelope quiet = unknown;
  quiet.ChatID = "g2";  // no mute there
  auto untouched = store().StripExcludedQuotes(Bg(), quiet, WaEvent(quiet), {}, Now());
  EXPECT_EQ(untouched->Message, quiet);
  EXPECT_EQ(*untouched->Event->eventDigest(), *WaEvent(quiet).eventDigest());
}

TEST_F(IngressStore, TransportQuoteHasMediaThroughItsAlias) {
  Ingest(WaEvent(Group("plain", "+1")));
  Exec(
      "INSERT INTO messages(account_id,transport_id,chat_id,chat_kind,sender_id,timestamp,"
      "reply_to_kelm,mentioned_kelm,from_me,media_kind) "
      "VALUES('wa','photo','g1','\"group\"','+1',?,0,0,0,'image')",
      {stamp(Now())});
  Exec("INSERT INTO message_transport_aliases VALUES('wa','g1','provider-photo','photo',?)",
       {stamp(Now())});
  struct Case {
    const char* target;
    bool media;
  };
  for (const Case& c : std::vector<Case>{
           {"photo", true}, {"provider-photo", true}, {"plain", false}, {"unknown", false}}) {
    SCOPED_TRACE(c.target);
    auto got = store().TransportQuoteHasMedia(Bg(), "wa", "g1", c.target);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.media);
  }
  EXPECT_FALSE(*store().TransportQuoteHasMedia(Bg(), "wa", "g2", "photo"));
}

TEST_F(IngressStore, QuoteRecoveryPermittedNeedsAllFourConditions) {
  // Each row uses its own group, prepared as the row says.
  struct Case {
    const char* name;
    std::function<void(const std::string& group, const std::string& target)> prepare;
    bool from_me;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"stored message",
       [&](const std::string& g, const std::string& t) { Ingest(WaEvent(Group(t, "+1", g))); },
       false, true},
      {"excluded",
       [&](const std::string& g, const std::string& t) {
         Exec("INSERT INTO muted_message_exclusions VALUES('telegram','wa',?,?,1)", {g, t});
       },
       false, false},
      {"hidden message of another participant",
       [&](const std::string& g, const std::string& t) {
         Ingest(WaEvent(Group(t, "+1", g)), false);
       },
       false, false},
      {"revoked",
       [&](const std::string& g, const std::string& t) {
         Ingest(WaEvent(Group(t, "+1", g)));
         Exec("UPDATE conversation_events SET lifecycle='revoked' WHERE chat_id=?", {g});
       },
       false, false},
      {"unknown while a mute applies",
       [&](const std::string& g, const std::string&) { Mute(g, "+9"); }, false, false},
      {"own unknown while a mute applies",
       [&](const std::string& g, const std::string&) { Mute(g, "+9"); }, true, true},
      {"unknown without a mute", [](const std::string&, const std::string&) {}, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages are unique by account and transport identifier: one target per row.
    const std::string group = "q" + std::to_string(n);
    const std::string target = "t" + std::to_string(n++);
    c.prepare(group, target);
    auto got = store().QuoteRecoveryPermitted(Bg(), "wa", group, target, c.from_me, Now());
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*got, c.allowed);
  }
}

TEST_F(IngressStore, QuotedHistoryMessageFallsBackToTheFrozenContext) {
  EXPECT_EQ(*store().QuotedHistoryMessage(Bg(), Tg("r0", "no reply"), Now()), std::nullopt);

  // A context-eligible quoted message is read from its row.
  Ingest(TgEvent(Tg("q1", "the quoted one")));
  MessageEnvelope reply = Tg("r1", "about that");
  reply.ReplyToTransportID = "q1";
  auto direct = store().QuotedHistoryMessage(Bg(), reply, Now());
  ASSERT_TRUE(direct.ok()) << direct.status().message();
  ASSERT_TRUE(direct->has_value());
  EXPECT_EQ((*direct)->Text, "the quoted one");
  EXPECT_EQ((*direct)->SenderDisplay, "Ann");

  // A quoted message stored out of context comes from the reply's frozen context, unless it
  // is another participant's hidden message.
  for (bool from_me : {true, false}) {
    SCOPED_TRACE(from_me ? "own hidden message" : "another participant's hidden message");
    const std::string chat = from_me ? "50" : "51";
    const std::string q = "q" + chat;
    MessageEnvelope quoted = Tg(q, "frozen text", chat);
    quoted.FromMe = from_me;
    Ingest(TgEvent(quoted, false, false), false);
    MessageEnvelope answer = Tg("r" + chat, "and this?", chat);
    answer.ReplyToTransportID = q;
    const std::string frozen = R"({"quoted_message":)" + *quoted.SourceValueJSON() + "}";
    auto accepted =
        store().AcceptConversationTextTurn(Bg(), TgEvent(answer), "live", true, Acceptance(answer),
                                           TurnJob(answer), frozen, config(), Now());
    ASSERT_TRUE(accepted.ok()) << accepted.status().message();
    auto got = store().QuotedHistoryMessage(Bg(), answer, Now());
    ASSERT_TRUE(got.ok()) << got.status().message();
    if (!from_me) {
      EXPECT_EQ(*got, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->TransportID, q);
    EXPECT_EQ((*got)->Text, "frozen text");
    EXPECT_TRUE((*got)->FromMe);
  }
}

// ---- lifecycle revision ----

TransportLifecycle Lifecycle(const std::string& id, const std::string& chat,
                             const std::string& target, const std::string& kind,
                             const std::string& details = "null") {
  return TransportLifecycle{id, "tg", chat, target, kind, std::nullopt, Now(), details};
}

TEST_F(IngressStore, LifecycleEffectsByKind) {
  struct Case {
    const char* name;
    std::string kind;
    std::string details;
    enum { kNone, kEdited, kVisible } normalized;
    bool stored_target;
    // Expected effects.
    std::optional<std::string> text;  // the messages row's text afterwards (none: unchanged)
    int64_t eligible;
    bool withdrawn;
    int64_t version;
    std::string lifecycle;
    int64_t records;
    std::string outcome;  // with "<E>" for the reaction's event identifier
  };
  const std::vector<Case> cases = {
      {"revoked", "revoked", "null", Case::kNone, true,
       "[Unknown: message_revoked] The provider reports that this message was revoked", 0, true, 2,
       "revoked", 2, R"({"state":"transitioned","content_version":2,"lifecycle":"revoked"})"},
      {"deleted", "deleted", "null", Case::kNone, true,
       "[Unknown: message_deleted] The provider reports that this message was deleted", 0, false, 2,
       "deleted", 2, R"({"state":"transitioned","content_version":2,"lifecycle":"deleted"})"},
      {"expired", "expired", "null", Case::kNone, true,
       "[Unknown: message_expired] The provider reports that this message was expired", 0, false, 2,
       "expired", 2, R"({"state":"transitioned","content_version":2,"lifecycle":"expired"})"},
      {"edited with event", "edited", R"({"text":"edited text"})", Case::kEdited, true,
       "edited text", 1, true, 2, "edited", 1, R"({"state":"revised","content_version":2})"},
      {"edited without event", "edited", R"({"text":"plain edit"})", Case::kNone, true,
       "plain edit", 1, true, 1, "visible", 1, R"({"state":"telemetry_only"})"},
      {"reaction", "reaction", R"({"emoji":"👍"})", Case::kVisible, true, std::nullopt, 1, false, 1,
       "visible", 1, R"({"state":"observed","event_id":"<E>"})"},
      {"other kind", "pinned", "null", Case::kNone, true, std::nullopt, 1, false, 1, "visible", 1,
       R"({"state":"telemetry_only"})"},
      {"deleted, never stored", "deleted", "null", Case::kNone, false, std::nullopt, -1, false, -1,
       "<null>", 1, R"({"state":"event_missing","reason":"normalized target is unavailable"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages are unique by account and transport identifier: one target per row.
    const std::string chat = "c" + std::to_string(n++);
    const std::string t = "m" + chat;
    const MessageEnvelope target = Tg(t, "original text", chat);
    const ConversationTextEvent event = LcEvent(target);
    if (c.stored_target) Ingest(event);
    Exec(
        "INSERT INTO transcripts(id,account_id,chat_id,transport_id,text,language,model,"
        "segments_json,content_hash,created_at) VALUES(?,'tg',?,?,'t',NULL,'m','[]','h',?)",
        {*newUUID(), chat, t, stamp(Now())});

    std::optional<ConversationTextEvent> normalized;
    if (c.normalized == Case::kEdited) {
      MessageEnvelope edited = target;
      edited.Text = "edited text";
      normalized = LcEvent(edited);
      normalized->lifecycle = "edited";
    } else if (c.normalized == Case::kVisible) {
      MessageEnvelope reaction = Tg("react" + chat, "👍", chat);
      reaction.ReplyToTransportID = t;
      normalized = LcEvent(reaction);
    }
    auto got =
        store().ApplyTransportLifecycle(Bg(), Lifecycle("l-" + chat, chat, t, c.kind, c.details),
                                        normalized ? &*normalized : nullptr, true, Now());
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_TRUE(got->Stored);
    std::string outcome = c.outcome;
    if (auto at = outcome.find("<E>"); at != std::string::npos) {
      outcome.replace(at, 3, normalized->id);
    }
    EXPECT_EQ(got->JSON(), R"({"stored":true,"event":")" + c.kind + R"(","target":")" + t +
                               R"(","normalized":)" + outcome + "}");
    const std::vector<Value> key = {chat, t};
    EXPECT_EQ(TextCell("SELECT text FROM messages WHERE chat_id=? AND transport_id=?", key),
              c.text ? *c.text : (c.stored_target ? "original text" : "<null>"));
    EXPECT_EQ(
        IntCell("SELECT context_eligible FROM messages WHERE chat_id=? AND transport_id=?", key),
        c.eligible);
    EXPECT_EQ(IntCell("SELECT COUNT(*) FROM transcripts WHERE chat_id=? AND transport_id=?", key),
              c.withdrawn ? 0 : 1);
    EXPECT_EQ(Version(event.id), c.version);
    EXPECT_EQ(TextCell("SELECT lifecycle FROM conversation_events WHERE event_id=?", {event.id}),
              c.lifecycle);
    EXPECT_EQ(IntCell("SELECT COUNT(*) FROM message_lifecycle_events WHERE chat_id=? AND "
                      "target_transport_id=?",
                      key),
              c.records);
    if (c.normalized == Case::kVisible) {
      EXPECT_EQ(IntCell("SELECT COUNT(*) FROM messages WHERE transport_id=?", {"react" + chat}), 1);
    }
  }
}

TEST_F(IngressStore, LifecycleRedeliveryAndDeletedTargets) {
  const MessageEnvelope target = Tg("m", "original text");
  const ConversationTextEvent event = LcEvent(target);
  Ingest(event);
  MessageEnvelope edited = target;
  edited.Text = "second version";
  ConversationTextEvent edit = LcEvent(edited);
  edit.lifecycle = "edited";
  const TransportLifecycle report = Lifecycle("e1", "42", "m", "edited", R"({"text":"x"})");

  auto first = store().ApplyTransportLifecycle(Bg(), report, &edit, true, Now());
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_TRUE(first->Stored);
  auto again = store().ApplyTransportLifecycle(Bg(), report, &edit, true, Now());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again->JSON(), R"({"stored":false,"event":"edited","target":"m","normalized":)"
                           R"({"state":"unchanged","content_version":2}})");
  // A new report of the same content: no new version.
  auto same = store().ApplyTransportLifecycle(Bg(), Lifecycle("e2", "42", "m", "edited"), &edit,
                                              true, Now());
  EXPECT_EQ(same->Normalized, R"({"state":"unchanged","content_version":2})");

  ASSERT_TRUE(store()
                  .ApplyTransportLifecycle(Bg(), Lifecycle("d1", "42", "m", "deleted"), nullptr,
                                           true, Now())
                  .ok());
  EXPECT_EQ(Version(event.id), 3);
  const std::string text = TextCell("SELECT text FROM messages WHERE transport_id='m'");

  // A new edit of the deleted event leaves nothing, not even its record.
  edited.Text = "third version";
  ConversationTextEvent late = LcEvent(edited);
  late.lifecycle = "edited";
  auto refused = store().ApplyTransportLifecycle(
      Bg(), Lifecycle("e3", "42", "m", "edited", R"({"text":"late"})"), &late, true, Now());
  EXPECT_TRUE(refused.status().Is(ErrConversationEvent));
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM message_lifecycle_events WHERE event_id='e3'"), 0);
  EXPECT_EQ(TextCell("SELECT text FROM messages WHERE transport_id='m'"), text);
  // The report first applied before the deletion changes nothing now.
  auto old = store().ApplyTransportLifecycle(Bg(), report, &edit, true, Now());
  EXPECT_EQ(old->Normalized, R"({"state":"unchanged","content_version":3})");
  // The same deletion again: transitioned with the stored state.
  auto deleted_again = store().ApplyTransportLifecycle(Bg(), Lifecycle("d2", "42", "m", "deleted"),
                                                       nullptr, true, Now());
  EXPECT_EQ(deleted_again->Normalized,
            R"({"state":"transitioned","content_version":3,"lifecycle":"deleted"})");
  EXPECT_EQ(Version(event.id), 3);

  // An edit that names another sender is refused.
  MessageEnvelope stranger = Tg("m2", "hi");
  Ingest(LcEvent(stranger));
  stranger.SenderID = "+1999";
  stranger.Text = "not yours";
  ConversationTextEvent forged = LcEvent(stranger);
  forged.lifecycle = "edited";
  EXPECT_TRUE(store()
                  .ApplyTransportLifecycle(Bg(), Lifecycle("e4", "42", "m2", "edited"), &forged,
                                           true, Now())
                  .status()
                  .Is(ErrConversationEvent));
  EXPECT_TRUE(store()
                  .ApplyTransportLifecycle(Bg(), Lifecycle("e5", "42", "m2", "edited"), nullptr,
                                           true, base::Time::FromUnix(253402300800))
                  .status()
                  .Is(ErrConversationEvent));
}

TEST_F(IngressStore, RevocationSupersedesTheMessagesQueuedTurn) {
  for (const std::string kind : {"revoked", "deleted", "expired"}) {
    SCOPED_TRACE(kind);
    const std::string chat = "t-" + kind;
    const MessageEnvelope m = Tg("m" + chat, "please answer", chat);
    auto accepted = store().AcceptConversationTextTurn(
        Bg(), LcEvent(m), "live", true, Acceptance(m), TurnJob(m), "{}", config(), Now());
    ASSERT_TRUE(accepted.ok()) << accepted.status().message();
    ASSERT_TRUE(accepted->Operation.has_value());
    auto applied = store().ApplyTransportLifecycle(
        Bg(), Lifecycle("l-" + chat, chat, m.TransportID, kind), nullptr, true, Now());
    ASSERT_TRUE(applied.ok()) << applied.status().message();
    const std::string op = accepted->Operation->ID;
    const std::string job = *accepted->Operation->JobID;
    if (kind == "revoked") {
      EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {op}), "superseded");
      EXPECT_EQ(TextCell("SELECT error FROM accepted_operations WHERE id=?", {op}),
                "source message revoked");
      EXPECT_EQ(JobState(job), "cancelled");
      EXPECT_EQ(TextCell("SELECT last_error FROM jobs WHERE id=?", {job}),
                "source message revoked");
    } else {
      EXPECT_EQ(TextCell("SELECT state FROM accepted_operations WHERE id=?", {op}), "queued");
      EXPECT_EQ(JobState(job), "queued");
    }
  }
}

// ---- the sentinel's records ----

constexpr std::string_view kContext = "11111111-2222-4333-8444-555555555555";
constexpr std::string_view kModeRevision = "66666666-7777-4888-8999-aaaaaaaaaaaa";

// A valid policy of the mode "aware", members in their order.
std::string Policy() {
  return R"({"schema_version":2,"ambient_attention":"delayed","learning_source":"disabled",)"
         R"("watch_delivery":"disabled","participation":"disabled",)"
         R"("zero_watch_behavior":"pause_ambient","latency_bound_ms":1000,)"
         R"("maximum_delay_ms":0,"microbatch_wait_ms":100,"maximum_batch_messages":10,)"
         R"("maximum_source_characters":4000,"topic_state_byte_limit":65536,)"
         R"("maximum_attempts":3,"inference_budget_microunits":0,)"
         R"("delivery_budget_microunits":0,"participation_minimum_interval_seconds":0,)"
         R"("participation_maximum_messages_per_hour":0,)"
         R"("participation_duplicate_window_seconds":0,)"
         R"("participation_relevance_threshold_millionths":0,)"
         R"("participation_confidence_threshold_millionths":0,"quiet_hours":null,)"
         R"("degraded_fallback":"no_ambient"})";
}

class SentinelReconciliation : public IngressStore {
 protected:
  void SetUp() override {
    IngressStore::SetUp();
    target_ = LcEvent(Tg("m", "original text"));
    Ingest(target_);
    Admit(Policy(), textSHA(Policy()));
  }
  // The sentinel's ledger row of message "m" with two active evidence rows.
  void Admit(const std::string& policy, const std::string& digest) {
    const std::string at = stamp(Now());
    Exec(
        "INSERT INTO sentinel_mode_revisions(context_id,revision,mode_revision_id,scope_kind,"
        "scope_id,canonical_mode,policy_digest,policy_json,effective_from_message_sequence,"
        "actor_id,created_at) VALUES(?,1,?,'chat','tg:42','aware',?,?,1,'owner',?)",
        {std::string(kContext), std::string(kModeRevision), digest, policy, at});
    Exec(
        "INSERT INTO sentinel_message_ledger(context_id,message_sequence,account_id,chat_id,"
        "transport_id,source_revision,message_digest,mode_revision_id,policy_digest,lane,"
        "lifecycle_state,admission_json,retention_due_at,admitted_at,updated_at) "
        "VALUES(?,7,'tg','42','m',0,?,?,?,'ambient','committed','{}','2099-01-01T00:00:00Z',?,?)",
        {std::string(kContext), std::string(64, 'a'), std::string(kModeRevision), digest, at, at});
    for (const char* ref : {"ev-1", "ev-2"}) {
      Exec(
          "INSERT INTO sentinel_evidence_index(evidence_ref,context_id,message_sequence,"
          "evidence_digest,structural_kind,modality,participant_refs_json,confidence_millionths,"
          "sensitivity,lifecycle_state,semantic_description,frame_json,observed_at,"
          "retention_due_at,updated_at) VALUES(?,?,7,?,NULL,'text','[\"p1\"]',900000,'normal',"
          "'active','a topic','{\"k\":1}',?,'2099-01-01T00:00:00Z',?)",
          {std::string(ref), std::string(kContext), std::string(64, 'b'), at, at});
    }
  }
  base::Result<LifecycleResult> Edit(const std::string& report, const std::string& text) {
    MessageEnvelope m = Tg("m", text);
    ConversationTextEvent edit = LcEvent(m);
    edit.lifecycle = "edited";
    return store().ApplyTransportLifecycle(Bg(), Lifecycle(report, "42", "m", "edited"), &edit,
                                           true, Now());
  }
  std::string Ledger(const std::string& column) {
    return TextCell("SELECT " + column + " FROM sentinel_message_ledger WHERE message_sequence=7");
  }

  ConversationTextEvent target_;
};

TEST_F(SentinelReconciliation, AnEditQueuesOneReconciliationJob) {
  auto edited = Edit("e1", "new text");
  ASSERT_TRUE(edited.ok()) << edited.status().message();
  EXPECT_EQ(Count("sentinel_jobs"), 1);
  const std::string digest = Ledger("message_digest");
  EXPECT_EQ(TextCell("SELECT idempotency_key FROM sentinel_jobs"),
            "sentinel-reconcile:" + std::string(kContext) + ":7:1:" + digest);
  EXPECT_EQ(TextCell("SELECT job_id FROM sentinel_jobs"),
            lifecycleSentinelID("kelm.sentinel.reconciliation-job.v1",
                                {std::string(kContext), "7", "1", digest}));
  EXPECT_EQ(IntCell("SELECT priority FROM sentinel_jobs"), 100);
  EXPECT_EQ(TextCell("SELECT lane||'/'||lifecycle_state FROM sentinel_jobs"),
            "reconciliation/queued");
  // A maximum delay of 0 leaves one millisecond until the deadline.
  EXPECT_EQ(TextCell("SELECT deadline_at FROM sentinel_jobs"),
            stamp(Now().Add(std::chrono::milliseconds(1))));
  EXPECT_EQ(TextCell("SELECT json_extract(payload_json,'$.message.text') FROM sentinel_jobs"),
            "new text");
  EXPECT_EQ(Ledger("lifecycle_state"), "admitted");
  EXPECT_EQ(Ledger("lane"), "reconciliation");
  EXPECT_EQ(IntCell("SELECT source_revision FROM sentinel_message_ledger"), 1);
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM sentinel_evidence_index WHERE "
                    "lifecycle_state='superseded'"),
            2);
  EXPECT_EQ(Count("sentinel_receipts_v2"), 0);
  EXPECT_EQ(TextCell("SELECT json_extract(state_json,'$.recent_corrections[0].kind') FROM "
                     "sentinel_topic_states"),
            "edited");
}

TEST_F(SentinelReconciliation, ADeletionWritesACancelledReceipt) {
  auto deleted = store().ApplyTransportLifecycle(Bg(), Lifecycle("d1", "42", "m", "deleted"),
                                                 nullptr, true, Now());
  ASSERT_TRUE(deleted.ok()) << deleted.status().message();
  EXPECT_EQ(Count("sentinel_jobs"), 0);
  EXPECT_EQ(Count("sentinel_receipts_v2"), 1);
  EXPECT_EQ(TextCell("SELECT disposition FROM sentinel_receipts_v2"), "cancelled");
  EXPECT_EQ(TextCell("SELECT json_extract(receipt_json,'$.reason') FROM sentinel_receipts_v2"),
            "source_deleted");
  EXPECT_EQ(TextCell("SELECT json_extract(receipt_json,'$.evidence_refs') FROM "
                     "sentinel_receipts_v2"),
            R"(["ev-1","ev-2"])");
  EXPECT_EQ(Ledger("lifecycle_state"), "committed");
  EXPECT_EQ(Ledger("message_digest"), textSHA("deleted:m:1"));
  EXPECT_EQ(IntCell("SELECT COUNT(*) FROM sentinel_evidence_index WHERE lifecycle_state='deleted' "
                    "AND frame_json='{}' AND semantic_description='source deletion tombstone'"),
            2);
  EXPECT_EQ(TextCell("SELECT json_extract(state_json,'$.recent_corrections[0].kind') FROM "
                     "sentinel_topic_states"),
            "deleted");
}

TEST_F(SentinelReconciliation, ABadPolicyRollsTheWholeRevisionBack) {
  struct Case {
    const char* name;
    std::string policy;
    std::string digest;
  };
  std::string short_policy = Policy();
  short_policy.replace(short_policy.find(R"(,"quiet_hours":null)"), 19, "");
  std::string summoned = Policy();  // "aware" rules broken: no latency bound
  summoned.replace(summoned.find(R"("latency_bound_ms":1000)"), 23, R"("latency_bound_ms":0)");
  const std::vector<Case> cases = {
      {"21 members", short_policy, textSHA(short_policy)},
      {"wrong digest", Policy(), std::string(64, 'c')},
      {"invalid for its mode", summoned, textSHA(summoned)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM sentinel_mode_revisions");
    Exec("DELETE FROM sentinel_message_ledger");
    Exec("DELETE FROM sentinel_evidence_index");
    Admit(c.policy, c.digest);
    auto refused = Edit("e-bad", "new text");
    EXPECT_TRUE(refused.status().Is(ErrData)) << refused.status().message();
    EXPECT_EQ(Version(target_.id), 1);
    EXPECT_EQ(Count("message_lifecycle_events"), 0);
    EXPECT_EQ(TextCell("SELECT text FROM messages WHERE transport_id='m'"), "original text");
  }
}

TEST_F(IngressStore, AnUnadmittedMessageChangesNoSentinelTable) {
  Ingest(LcEvent(Tg("m", "original text")));
  MessageEnvelope m = Tg("m", "new text");
  ConversationTextEvent edit = LcEvent(m);
  edit.lifecycle = "edited";
  ASSERT_TRUE(
      store()
          .ApplyTransportLifecycle(Bg(), Lifecycle("e1", "42", "m", "edited"), &edit, true, Now())
          .ok());
  for (const char* table : {"sentinel_jobs", "sentinel_receipts_v2", "sentinel_topic_states",
                            "sentinel_message_ledger"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
}

TEST(ValidateLifecycleSentinelPolicy, Modes) {
  auto members = [](const std::string& policy) {
    std::map<std::string, std::string> out;
    const auto parsed = rawObjectMembers(policy);
    for (const auto& [name, raw] : *parsed) out[name] = std::string(raw);
    return out;
  };
  auto with = [&](std::map<std::string, std::string> p,
                  std::initializer_list<std::pair<const char*, const char*>> changes) {
    for (const auto& [k, v] : changes) p[k] = v;
    return p;
  };
  const auto aware = members(Policy());
  struct Case {
    const char* name;
    std::map<std::string, std::string> policy;
    const char* mode;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"aware", aware, "aware", true},
      {"watch",
       with(aware,
            {{"ambient_attention", "\"watch_bound\""}, {"watch_delivery", "\"accepted_watches\""}}),
       "watch", true},
      {"summoned with ambient proposals",
       with(aware, {{"ambient_attention", "\"disabled\""},
                    {"learning_source", "\"ambient_proposals\""},
                    {"latency_bound_ms", "0"}}),
       "summoned", false},
      {"summoned", with(aware, {{"ambient_attention", "\"disabled\""}, {"latency_bound_ms", "0"}}),
       "summoned", true},
      {"schema version 1", with(aware, {{"schema_version", "1"}}), "aware", false},
      {"threshold above a million",
       with(aware, {{"participation_relevance_threshold_millionths", "1000001"}}), "aware", false},
      {"a fallback that is no text", with(aware, {{"degraded_fallback", "1"}}), "aware", false},
      {"unknown mode", aware, "loud", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status s = validateLifecycleSentinelPolicy(c.policy, c.mode);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!s.ok()) {
      EXPECT_TRUE(s.Is(ErrData));
    }
  }
}

TEST(LifecycleSentinelID, IsAnUnversionedUUIDTextOfLengthPrefixedParts) {
  const std::string id = lifecycleSentinelID("d", {"ab", "c"});
  EXPECT_TRUE(lowerUUID(id)) << id;
  // Length prefixes keep part boundaries apart.
  EXPECT_NE(id, lifecycleSentinelID("d", {"a", "bc"}));
  EXPECT_NE(id, lifecycleSentinelID("e", {"ab", "c"}));
  auto ordered = lifecycleOrderedJSON({{"b", "[1, 2]"}, {"a", "\"x\""}, {"unused", "1"}}, "b a z");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(*ordered, R"({"b":[1,2],"a":"x","z":null})");
}

}  // namespace
}  // namespace quorvel::corestore
