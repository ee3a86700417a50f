#include "storage/corestore/ingress/transport.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "storage/corestore/conversation/content_parts.h"
#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

using Json = nlohmann::ordered_json;

enum class Want { kOK, kEvent, kPending };

const base::Time kSent = base::Time::FromUnix(1741064767, 250000000);
const base::Time kObserved = base::Time::FromUnix(1741064768);

void Expect(const base::Status& s, Want want) {
  switch (want) {
    case Want::kOK:
      EXPECT_TRUE(s.ok()) << s.message();
      break;
    case Want::kEvent:
      EXPECT_TRUE(s.Is(ErrConversationEvent) && !s.Is(ErrPendingControl)) << s.message();
      break;
    case Want::kPending:
      EXPECT_TRUE(s.Is(ErrPendingControl)) << s.message();
      break;
  }
}

Json Message() {
  return {{"account_id", "wa"},        {"transport_id", "M1"},
          {"chat_id", "team@g.us"},    {"chat_kind", "group"},
          {"sender_id", "+1555"},      {"sender_display", "Ann"},
          {"timestamp", "2025-03-04T05:06:07.25Z"}, {"text", "hello there"}};
}

MessageEnvelope Envelope(const Json& message) {
  auto m = DecodeTransportMessage(message.dump());
  EXPECT_TRUE(m.ok()) << m.status().message();
  return m.ok() ? *m : MessageEnvelope();
}

// The event a transport posts for `message`: the canonical value the store derives.
Json EventFor(const Json& message, const std::string& transport = "whatsapp",
              const std::function<void(ConversationTextEvent&)>& change = nullptr) {
  MessageEnvelope m = Envelope(message);
  m.Media.reset();
  if (!m.Text) m.Text = "placeholder";
  auto e = NormalizeConversationText(transport, m, kObserved, false, false, false);
  EXPECT_TRUE(e.ok()) << e.status().message();
  if (!e.ok()) return Json();
  e->providerFacts.emplace();
  if (change) change(*e);
  auto value = e->ValueJSON();
  EXPECT_TRUE(value.ok()) << value.status().message();
  return value.ok() ? Json::parse(*value) : Json();
}

base::Result<TransportText> Decode(const Json& event, const Json& message) {
  return DecodeTransportText(event.dump(), Envelope(message));
}

Json ImagePart(const std::string& locator, const std::string& mime = "image/jpeg") {
  return {{"kind", "image"},
          {"source", {{"provider_media_id", locator}, {"mime_type", mime}}},
          {"caption", "look"}};
}

std::string Canonical(const Json& part) { return *normalizeContentPart(part.dump()); }

// ---- the transport message ----

TEST(DecodeTransportMessage, ReadsTheMessageObject) {
  Json message = Message();
  message["unknown"] = {{"x", 1}};
  message["chat_title"] = nullptr;
  message["reply_to_transport_id"] = "M0";
  message["from_me"] = true;
  message["media"] = {{"kind", "photo"}, {"locator", "L1"}, {"byte_len", 10},
                      {"related", {{{"kind", "photo"}, {"mime_type", nullptr}}}}};
  auto m = DecodeTransportMessage(message.dump());
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->AccountID, "wa");
  EXPECT_EQ(m->Timestamp, kSent);
  EXPECT_FALSE(m->ChatTitle);
  EXPECT_EQ(m->ReplyToTransportID, "M0");
  EXPECT_TRUE(m->FromMe);
  EXPECT_FALSE(m->MentionedKelm);
  ASSERT_TRUE(m->Media);
  EXPECT_EQ(m->Media->ByteLen, 10u);
  ASSERT_EQ(m->Media->Related.size(), 1u);
  EXPECT_FALSE(m->Media->Related[0].MIMEType);
}

TEST(DecodeTransportMessage, Refusals) {
  auto nested = [](int levels) {
    Json media = {{"kind", "photo"}};
    for (int i = 0; i < levels; ++i) media = {{"kind", "photo"}, {"related", {media}}};
    return media;
  };
  Json wide = {{"kind", "photo"}, {"related", Json::array()}};
  for (int i = 0; i < 17; ++i) wide["related"].push_back({{"kind", "photo"}});
  const struct {
    const char* name;
    std::function<std::string()> body;
    bool ok;
  } kCases[] = {
      {"account twice",
       [] {
         std::string s = Message().dump();
         return "{\"account_id\":\"x\"," + s.substr(1);
       },
       false},
      {"from_me null", [] { Json m = Message(); m["from_me"] = nullptr; return m.dump(); }, false},
      {"chat kind channel",
       [] { Json m = Message(); m["chat_kind"] = "channel"; return m.dump(); }, false},
      {"missing sender", [] { Json m = Message(); m.erase("sender_id"); return m.dump(); }, false},
      {"text as number", [] { Json m = Message(); m["text"] = 5; return m.dump(); }, false},
      {"timestamp without zone",
       [] { Json m = Message(); m["timestamp"] = "2025-03-04T05:06:07"; return m.dump(); }, false},
      {"timestamp in year 10000",
       [] { Json m = Message(); m["timestamp"] = "10000-01-01T00:00:00Z"; return m.dump(); },
       false},
      {"negative byte length",
       [] {
         Json m = Message();
         m["media"] = {{"kind", "photo"}, {"byte_len", -1}};
         return m.dump();
       },
       false},
      {"media related null",
       [] {
         Json m = Message();
         m["media"] = {{"kind", "photo"}, {"related", nullptr}};
         return m.dump();
       },
       false},
      {"16 levels below the top", [&] { Json m = Message(); m["media"] = nested(16); return m.dump(); },
       true},
      {"17 levels below the top", [&] { Json m = Message(); m["media"] = nested(17); return m.dump(); },
       false},
      {"17 related entries", [&] { Json m = Message(); m["media"] = wide; return m.dump(); }, false},
      {"not an object", [] { return std::string("[]"); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Expect(DecodeTransportMessage(c.body()).status(), c.ok ? Want::kOK : Want::kEvent);
  }
}

// ---- the text path ----

// Every event the store derives, posted back as the transport's event, is accepted byte for
// byte. A member the message decides, changed, is refused; a fact only the event carries
// (admission flags, mentions, extensions, the part's text), changed, is accepted and comes
// back exactly as posted. An observed time written with another offset is the same instant.
TEST(DecodeTransportText, AcceptsExactlyTheDerivedEvent) {
  Json reply = Message();
  reply["reply_to_transport_id"] = "M0";
  Json mentioned = Message();
  mentioned["mentioned_kelm"] = true;
  Json photo = Message();
  photo["media"] = {{"kind", "photo"}, {"locator", "L1"}, {"mime_type", "image/jpeg"}};
  photo.erase("text");
  const struct {
    const char* name;
    Json message;
    std::string transport;
    std::function<void(ConversationTextEvent&)> change;
  } kEvents[] = {
      {"plain", Message(), "whatsapp", nullptr},
      {"reply", reply, "whatsapp", nullptr},
      {"mention", mentioned, "whatsapp",
       [](ConversationTextEvent& e) {
         e.mentions = {"@bot"};
         e.message.MentionedKelm = true;
       }},
      {"telegram extension", Message(), "telegram",
       [](ConversationTextEvent& e) {
         (*e.providerFacts)["update_id"] = "5";
         (*e.providerFacts)["unmodeled_field_names"] = R"(["via_bot"])";
       }},
      {"rich parts", photo, "whatsapp",
       [](ConversationTextEvent& e) { e.contentParts = {{Canonical(ImagePart("L1"))}}; }},
  };
  const struct {
    const char* member;
    std::function<void(Json&)> change;
    bool accepted;
  } kChanges[] = {
      {"schema_version", [](Json& e) { e["schema_version"] = 2; }, false},
      {"event_id", [](Json& e) { e["event_id"] = "00000000-0000-8000-8000-000000000000"; }, false},
      {"account_id", [](Json& e) { e["account_id"] = "other"; }, false},
      {"chat_id", [](Json& e) { e["chat_id"] = "other"; }, false},
      {"transport_id", [](Json& e) { e["transport_id"] = e["transport_id"] == "telegram" ? "whatsapp" : "telegram"; },
       false},
      {"provider_message_id", [](Json& e) { e["provider_message_id"] = "M2"; }, false},
      {"sender.sender_id", [](Json& e) { e["sender"]["sender_id"] = "+1666"; }, false},
      {"sender.display_name", [](Json& e) { e["sender"]["display_name"] = "Bob"; }, false},
      {"sender.is_agent", [](Json& e) { e["sender"]["is_agent"] = true; }, false},
      {"provider_timestamp",
       [](Json& e) { e["provider_timestamp"] = "2025-03-04T05:06:07.250000001Z"; }, false},
      {"activation.direct_message", [](Json& e) { e["activation"]["direct_message"] = true; },
       false},
      {"activation.mentioned_agent",
       [](Json& e) { e["activation"]["mentioned_agent"] = !e["activation"]["mentioned_agent"]; },
       false},
      {"relation",
       [](Json& e) {
         e["relation"] = {{"kind", "reply"},
                          {"target_event_id", "00000000-0000-8000-8000-000000000000"},
                          {"provider_target", nullptr}};
       },
       false},
      {"blank part text", [](Json& e) { e["content_parts"][0]["text"] = " "; }, false},
      {"sender.is_owner", [](Json& e) { e["sender"]["is_owner"] = true; }, true},
      {"activation.activated", [](Json& e) { e["activation"]["activated"] = true; }, true},
      {"activation.command_only", [](Json& e) { e["activation"]["command_only"] = true; }, true},
      {"observed_at", [](Json& e) { e["observed_at"] = "2025-03-04T05:06:09Z"; }, true},
      {"mentions", [](Json& e) { e["mentions"].push_back("@other"); }, true},
      {"provider_extensions",
       [](Json& e) { e["provider_extensions"]["caption_text_complete"] = true; }, true},
  };
  for (const auto& ev : kEvents) {
    SCOPED_TRACE(ev.name);
    const Json event = EventFor(ev.message, ev.transport, ev.change);
    auto got = Decode(event, ev.message);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*CanonicalStoredJSON(*got->Event.ValueJSON()), *CanonicalStoredJSON(event.dump()));
    for (const auto& c : kChanges) {
      SCOPED_TRACE(c.member);
      Json changed = event;
      c.change(changed);
      got = Decode(changed, ev.message);
      if (!c.accepted) {
        Expect(got.status(), Want::kEvent);
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*CanonicalStoredJSON(*got->Event.ValueJSON()), *CanonicalStoredJSON(changed.dump()));
    }
    Json offset = event;
    offset["observed_at"] = "2025-03-04T07:06:08+02:00";
    got = Decode(offset, ev.message);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(*CanonicalStoredJSON(*got->Event.ValueJSON()), *CanonicalStoredJSON(event.dump()));
  }
}

TEST(DecodeTransportText, EdgeCases) {
  const Json message = Message();
  Json no_display = Message();
  no_display["sender_display"] = "  ";
  Json reply = Message();
  reply["reply_to_transport_id"] = "M0";
  const struct {
    const char* name;
    std::function<void(Json& event, Json& message)> change;
    Want want;
  } kCases[] = {
      {"unknown member", [](Json& e, Json&) { e["extra"] = 1; }, Want::kEvent},
      {"member twice", nullptr, Want::kEvent},  // built below
      {"provider_message_id null", [](Json& e, Json&) { e["provider_message_id"] = nullptr; },
       Want::kEvent},
      {"provider_timestamp absent", [](Json& e, Json&) { e.erase("provider_timestamp"); },
       Want::kEvent},
      {"mention null", [](Json& e, Json&) { e["mentions"] = {nullptr}; }, Want::kEvent},
      {"sender unknown member", [](Json& e, Json&) { e["sender"]["x"] = 1; }, Want::kEvent},
      {"lifecycle edited", [](Json& e, Json&) { e["lifecycle"] = "edited"; }, Want::kPending},
      {"transport local_tui", [](Json& e, Json&) { e["transport_id"] = "local_tui"; },
       Want::kPending},
      {"unknown part kind",
       [](Json& e, Json&) { e["content_parts"][0] = {{"kind", "hologram"}}; }, Want::kPending},
      {"unknown extension key", [](Json& e, Json&) { e["provider_extensions"]["spin"] = 1; },
       Want::kPending},
      {"update_id on whatsapp", [](Json& e, Json&) { e["provider_extensions"]["update_id"] = 5; },
       Want::kEvent},
      {"schema version 2", [](Json& e, Json&) { e["schema_version"] = 2; }, Want::kEvent},
      {"quote relation",
       [&](Json& e, Json& m) {
         m = reply;
         e = EventFor(reply);
         e["relation"]["kind"] = "quote";
       },
       Want::kEvent},
      {"reply relation without reply target",
       [&](Json& e, Json&) { e["relation"] = EventFor(reply)["relation"]; }, Want::kEvent},
      {"display name of a blank display",
       [&](Json& e, Json& m) {
         m = no_display;
         e = EventFor(no_display);
         e["sender"]["display_name"] = "Ann";
       },
       Want::kEvent},
      {"blank display without display name",
       [&](Json& e, Json& m) {
         m = no_display;
         e = EventFor(no_display);
       },
       Want::kOK},
      {"part with an entity takes the rich path",
       [](Json& e, Json&) {
         e["content_parts"][0]["entities"] = {{{"kind", "bold"}, {"offset_chars", 0},
                                               {"length_chars", 5}}};
       },
       Want::kOK},
      {"blob media part",
       [](Json& e, Json& m) {
         m["media"] = {{"kind", "photo"}, {"locator", "L1"}};
         e["content_parts"] = {{{"kind", "image"},
                                {"source", {{"blob_digest", std::string(64, 'a')},
                                            {"provider_media_id", "L1"},
                                            {"mime_type", "image/jpeg"}}}}};
       },
       Want::kPending},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json event = EventFor(message);
    Json m = message;
    if (c.change) {
      c.change(event, m);
      Expect(Decode(event, m).status(), c.want);
    } else {
      std::string twice = event.dump();
      twice = "{\"chat_id\":\"team@g.us\"," + twice.substr(1);
      Expect(DecodeTransportText(twice, Envelope(m)).status(), c.want);
    }
  }
}

TEST(DecodeTransportText, ProviderExtensions) {
  const std::string buffer = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const struct {
    const char* name;
    const char* key;
    Json value;
    bool telegram_ok;
    bool whatsapp_ok;
  } kCases[] = {
      {"update id", "update_id", 5, true, false},
      {"update id beyond 64 bits", "update_id", Json::parse("9223372036854775808"), false, false},
      {"native family", "native_family", "album", true, true},
      {"unknown family", "native_family", "hologram", false, false},
      {"caption complete null", "caption_text_complete", nullptr, false, false},
      {"no unmodeled names", "unmodeled_field_names", Json::array(), true, false},
      {"33 unmodeled names", "unmodeled_field_names", Json(std::vector<std::string>(33, "a")),
       false, false},
      {"unmodeled name of 1025 bytes", "unmodeled_field_names",
       Json(std::vector<std::string>{std::string(1025, 'a')}), false, false},
      {"no group member", "media_group_member_ids", Json::array(), false, false},
      {"late group member", "late_media_group_member",
       {{"buffer_id", buffer}, {"provider_group_id", "g1"}, {"other", 1}}, true, false},
      {"late group member with seal reason", "late_media_group_member",
       {{"buffer_id", buffer}, {"provider_group_id", "g1"}, {"seal_reason", "quiet"}}, false,
       false},
      {"upper-case buffer id", "late_media_group_member",
       {{"buffer_id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}, {"provider_group_id", "g1"}},
       false, false},
      {"degraded group, no reason", "media_group_degraded",
       {{"buffer_id", buffer}, {"seal_reason", nullptr}}, true, false},
      {"degraded group, unknown reason", "media_group_degraded",
       {{"buffer_id", buffer}, {"seal_reason", "bored"}}, false, false},
      {"album degraded", "media_album_degraded", {{"seal_reason", "quiet"}}, true, true},
  };
  for (const auto& c : kCases) {
    for (const std::string transport : {"telegram", "whatsapp"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + transport);
      Json event = EventFor(Message(), transport);
      event["provider_extensions"][c.key] = c.value;
      const bool ok = transport == "telegram" ? c.telegram_ok : c.whatsapp_ok;
      Expect(Decode(event, Message()).status(), ok ? Want::kOK : Want::kEvent);
    }
  }
}

TEST(DecodeTransportText, InlineQuotedMediaStaysWithTheQuote) {
  Json message = Message();
  message["reply_to_transport_id"] = "M0";
  message["media"] = {{"kind", "voice"}, {"locator", "M0"}};
  auto got = Decode(EventFor(message), message);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_FALSE(got->Event.contentParts);
  ASSERT_TRUE(got->Event.message.Media);
  EXPECT_EQ(got->Event.message.Media->Kind, "voice");
  ASSERT_TRUE(got->Message.Media);
  EXPECT_EQ(got->Message.Text, "hello there");

  // Media of the message itself is not quoted media.
  message["transport_id"] = "M0";
  EXPECT_FALSE(HasInlineQuotedMedia(Envelope(message)));
}

TEST(WithAdmission, ReplacesTheAdmissionFlagsOnly) {
  auto got = Decode(EventFor(Message()), Message());
  ASSERT_TRUE(got.ok());
  ConversationTextEvent event = got->Event;
  event.command = true;
  ConversationTextEvent admitted = event.WithAdmission(true, true);
  EXPECT_TRUE(admitted.owner);
  EXPECT_TRUE(admitted.activated);
  EXPECT_TRUE(admitted.command);
  EXPECT_EQ(admitted.id, event.id);
  EXPECT_NE(*admitted.eventDigest(), *event.eventDigest());
  EXPECT_EQ(*admitted.WithAdmission(false, false).eventDigest(), *event.eventDigest());
}

// ---- the rich path ----

TEST(DecodeTransportImage, MatchesPartsWithReportedMedia) {
  auto album_message = [](std::vector<std::string> locators) {
    Json m = Message();
    m.erase("text");
    m["media"] = {{"kind", "photo"}, {"locator", locators[0]}};
    for (size_t i = 1; i < locators.size(); ++i) {
      m["media"]["related"].push_back({{"kind", "Photo "}, {"locator", locators[i]}});
    }
    return m;
  };
  auto parts_event = [](const Json& parts) {
    Json e = EventFor(Message());
    e["content_parts"] = parts;
    return e;
  };
  Json poll = {{"kind", "poll"},
               {"poll_id", "p1"},
               {"question", "lunch?"},
               {"options", {{{"option_id", "a"}, {"label", "yes"}}}},
               {"state", "open"}};
  const struct {
    const char* name;
    Json message;
    Json parts;
    Want want;
  } kCases[] = {
      {"one photo", album_message({"L1"}), Json::array({ImagePart("L1")}), Want::kOK},
      {"wrong MIME family", album_message({"L1"}), {ImagePart("L1", "application/octet-stream")},
       Want::kEvent},
      {"media without an attachment part", album_message({"L1"}), Json::array({poll}), Want::kEvent},
      {"attachment part without media", Message(), Json::array({ImagePart("L1")}), Want::kEvent},
      {"album of three", album_message({"L1", "L2", "L3"}),
       {ImagePart("L1"), ImagePart("L2"), ImagePart("L3")}, Want::kOK},
      {"album swapped", album_message({"L1", "L2", "L3"}),
       {ImagePart("L1"), ImagePart("L3"), ImagePart("L2")}, Want::kEvent},
      {"reported size without part size",
       [&] {
         Json m = album_message({"L1"});
         m["media"]["byte_len"] = 100;
         return m;
       }(),
       Json::array({ImagePart("L1")}), Want::kEvent},
      {"129 parts", Message(), Json(std::vector<Json>(129, {{"kind", "text"}, {"text", "x"}})),
       Want::kEvent},
      {"17 media parts",
       album_message(std::vector<std::string>(17, "L1")),
       Json(std::vector<Json>(17, ImagePart("L1"))), Want::kEvent},
      {"unknown part among others", Message(),
       {{{"kind", "text"}, {"text", "x"}}, {{"kind", "hologram"}}}, Want::kPending},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Expect(Decode(parts_event(c.parts), c.message).status(), c.want);
  }

  // The returned message describes the parts: the reported kind becomes the part's.
  Json m = album_message({"L1"});
  auto got = Decode(parts_event(Json::array({ImagePart("L1")})), m);
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_TRUE(got->Message.Media);
  EXPECT_EQ(got->Message.Media->Kind, "image");
  EXPECT_EQ(got->Message.Media->MIMEType, "image/jpeg");
  EXPECT_EQ(got->Message.Text, "[Image] look");
  EXPECT_EQ(got->Event.message.Media, got->Message.Media);
  ASSERT_TRUE(got->Event.contentParts);
  EXPECT_EQ(got->Event.contentParts->size(), 1u);

  // Without a caption and without a text part the message has no text.
  Json bare = ImagePart("L1");
  bare.erase("caption");
  got = Decode(parts_event(Json::array({bare})), m);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_FALSE(got->Message.Text);
}

TEST(DecodeTransportImage, EventKeepsTheNormalisedSenderAndReplyTarget) {
  Json m = Message();
  m.erase("text");
  m["sender_display"] = " ";
  m["reply_to_transport_id"] = " M0 ";
  m["media"] = {{"kind", "photo"}, {"locator", "L1"}};
  Json event = EventFor(m);
  event["content_parts"] = Json::array({ImagePart("L1")});
  auto got = Decode(event, m);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_FALSE(got->Event.message.SenderDisplay);
  EXPECT_EQ(got->Event.message.ReplyToTransportID, "M0");
  EXPECT_EQ(got->Event.relation()->TargetEventID, event["relation"]["target_event_id"]);
  EXPECT_EQ(got->Message.ReplyToTransportID, " M0 ");
}

TEST(TransportAlbumFact, Rules) {
  const std::string buffer = "0f8fad5b-d9cb-469f-a165-70867728950e";
  Json album = {{"buffer_id", buffer},
                {"parent_message_id", "P1"},
                {"expected_member_count", 3},
                {"member_count", 2},
                {"member_ids", {"A", "B"}}};
  auto with = [&](const char* member, Json value) {
    Json a = album;
    a[member] = std::move(value);
    return a;
  };
  const struct {
    const char* name;
    const char* key;
    Json value;
    bool ok;
  } kCases[] = {
      {"album", "media_album", album, true},
      {"expected count null", "media_album", with("expected_member_count", nullptr), true},
      {"count 2 with three ids", "media_album", with("member_ids", {"A", "B", "C"}), false},
      {"repeated member id", "media_album", with("member_ids", {"A", "A"}), false},
      {"blank member id", "media_album", with("member_ids", {"A", " "}), false},
      {"count 11", "media_album", with("member_count", 11), false},
      {"expected count 0", "media_album", with("expected_member_count", 0), false},
      {"member count null", "media_album", with("member_count", nullptr), false},
      {"parent of 513 bytes", "media_album", with("parent_message_id", std::string(513, 'p')),
       false},
      {"unknown member", "media_album", with("x", 1), false},
      {"late member", "late_media_album_member", {{"buffer_id", buffer}, {"parent_message_id", "P1"}},
       true},
      {"late member with counts", "late_media_album_member", album, false},
      {"degraded", "media_album_degraded", {{"seal_reason", "max_members"}}, true},
      {"degraded with buffer", "media_album_degraded",
       {{"seal_reason", "quiet"}, {"buffer_id", buffer}}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = transportAlbumFact(c.key, c.value.dump());
    Expect(got.status(), c.ok ? Want::kOK : Want::kEvent);
    if (got.ok()) {
      EXPECT_EQ(*got, c.value.dump());
    }
  }
}

// ---- lifecycle reports ----

Json Lifecycle(const std::string& kind = "edited") {
  return {{"event_id", "L-1"},        {"account_id", "wa"},
          {"chat_id", "team@g.us"},  {"target_transport_id", "M1"},
          {"kind", kind},            {"timestamp", "2025-03-04T06:00:00+01:00"},
          {"details", {{"text", "new"}}}};
}

TransportLifecycle LifecycleRecord(const Json& l) {
  auto got = DecodeTransportLifecycle(l.dump());
  EXPECT_TRUE(got.ok()) << got.status().message();
  return got.ok() ? *got : TransportLifecycle();
}

TEST(DecodeTransportLifecycle, ReadsTheRecord) {
  Json l = Lifecycle("Edited");
  l["extra"] = 1;
  TransportLifecycle got = LifecycleRecord(l);
  EXPECT_EQ(got.Kind, "Edited");
  EXPECT_FALSE(got.ActorID);
  EXPECT_EQ(got.Timestamp, base::Time::FromUnix(1741064400));
  EXPECT_EQ(got.Details, R"({"text":"new"})");
  l["actor_id"] = nullptr;
  l["details"] = nullptr;
  got = LifecycleRecord(l);
  EXPECT_FALSE(got.ActorID);
  EXPECT_EQ(got.Details, "null");

  const struct {
    const char* name;
    std::function<void(Json&)> change;
  } kRefused[] = {
      {"kind of two spaces", [](Json& j) { j["kind"] = "  "; }},
      {"empty event id", [](Json& j) { j["event_id"] = ""; }},
      {"timestamp in year 10000", [](Json& j) { j["timestamp"] = "10000-01-01T00:00:00Z"; }},
      {"timestamp null", [](Json& j) { j["timestamp"] = nullptr; }},
      {"details missing", [](Json& j) { j.erase("details"); }},
      {"account as number", [](Json& j) { j["account_id"] = 1; }},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    Json j = Lifecycle();
    c.change(j);
    Expect(DecodeTransportLifecycle(j.dump()).status(), Want::kEvent);
  }
}

TEST(DecodeLifecycleEvent, EditsAndReactions) {
  const Json edited_message = [] {
    Json m = Message();
    m["text"] = "new";
    return m;
  }();
  Json edit = EventFor(edited_message);
  edit["lifecycle"] = "edited";

  // A reaction: a visible event of its own message pointing at the target.
  Json reaction_message = Message();
  reaction_message["transport_id"] = "R1";
  reaction_message["text"] = "👍";
  reaction_message["reply_to_transport_id"] = "M1";
  const Json reaction = EventFor(reaction_message);
  auto quoted = [&] {
    Json e = reaction;
    e["relation"]["kind"] = "quote";
    return e;
  };
  reaction_message.erase("reply_to_transport_id");

  const struct {
    const char* name;
    Json event;
    Json message;
    std::string kind;
    std::function<void(Json& event, Json& lifecycle)> change;
    Want want;
  } kCases[] = {
      {"edit", edit, edited_message, "edited", nullptr, Want::kOK},
      {"revoked state", edit, edited_message, "edited",
       [](Json& e, Json&) { e["lifecycle"] = "revoked"; }, Want::kEvent},
      {"edit of another message", edit, edited_message, "edited",
       [](Json&, Json& l) { l["target_transport_id"] = "M9"; }, Want::kEvent},
      {"edited state under a deletion", edit, edited_message, "deleted", nullptr, Want::kEvent},
      {"reaction", reaction, reaction_message, "reaction", nullptr, Want::kOK},
      {"quote reaction", quoted(), reaction_message, "reaction", nullptr, Want::kOK},
      {"activated reaction", reaction, reaction_message, "reaction",
       [](Json& e, Json&) { e["activation"]["activated"] = true; }, Want::kEvent},
      {"reaction without relation", reaction, reaction_message, "reaction",
       [](Json& e, Json&) { e.erase("relation"); }, Want::kEvent},
      {"thread relation", reaction, reaction_message, "reaction",
       [](Json& e, Json&) { e["relation"]["kind"] = "thread"; }, Want::kEvent},
      {"relation to another chat", reaction, reaction_message, "reaction",
       [](Json& e, Json&) { e["relation"]["provider_target"]["chat_id"] = "x"; }, Want::kEvent},
      {"relation to another message", reaction, reaction_message, "reaction",
       [](Json&, Json& l) { l["target_transport_id"] = "M9"; }, Want::kEvent},
      {"reaction removed", reaction, reaction_message, "reaction",
       [](Json& e, Json&) { e["provider_extensions"]["reaction_removed"] = true; }, Want::kOK},
      {"reaction removed on an edit", edit, edited_message, "edited",
       [](Json& e, Json&) { e["provider_extensions"]["reaction_removed"] = true; }, Want::kEvent},
      {"reaction removed null", reaction, reaction_message, "reaction",
       [](Json& e, Json&) { e["provider_extensions"]["reaction_removed"] = nullptr; },
       Want::kEvent},
      {"record of another chat", edit, edited_message, "edited",
       [](Json& e, Json& l) {
         l["chat_id"] = "other";
         e = Json::object();  // refused before the event is read further
         e["x"] = 1;
       },
       Want::kEvent},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json event = c.event;
    Json l = Lifecycle(c.kind);
    if (c.change) c.change(event, l);
    auto got = DecodeLifecycleEvent(event.dump(), Envelope(c.message), LifecycleRecord(l));
    Expect(got.status(), c.want);
    if (!got.ok()) continue;
    const std::string state = event["lifecycle"];
    EXPECT_EQ(got->Event.lifecycle, state);
    if (c.kind == "reaction") {
      ASSERT_TRUE(got->Event.relationOverride);
      EXPECT_EQ(got->Event.relationOverride->Kind, event["relation"]["kind"]);
      const bool removed = event["provider_extensions"].contains("reaction_removed");
      EXPECT_EQ(got->Event.providerFacts->count("reaction_removed"), removed ? 1u : 0u);
    } else {
      EXPECT_FALSE(got->Event.relationOverride);
    }
  }
}

TEST(DecodeHistoryEvent, TakesEveryStoredState) {
  for (const char* state : {"visible", "edited", "revoked", "deleted", "expired", "unknown"}) {
    SCOPED_TRACE(state);
    Json event = EventFor(Message());
    event["lifecycle"] = state;
    auto got = DecodeHistoryEvent(event.dump(), Envelope(Message()));
    const bool known = std::string(state) != "unknown";
    Expect(got.status(), known ? Want::kOK : Want::kEvent);
    if (got.ok()) {
      EXPECT_EQ(got->Event.lifecycle, state);
    }
  }
  // A deleted event in a lifecycle post is refused.
  Json event = EventFor(Message());
  event["lifecycle"] = "revoked";
  Expect(DecodeLifecycleEvent(event.dump(), Envelope(Message()),
                              LifecycleRecord(Lifecycle("revoked")))
             .status(),
         Want::kEvent);
}

}  // namespace
}  // namespace quorvel::corestore
