// Test support: the control service's own decoders applied to a request body exactly as the
// transport posts it, following the ingest and lifecycle endpoints' reading of the body
// (the members taken from the raw text, the message decoded first, then the event checked
// against it). A body these refuse would be answered 4xx and never become a turn.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json_value.h"
#include "control/operator/local_chat_decode.h"
#include "storage/corestore/conversation/text_event.h"
#include "storage/corestore/ingress/transport.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::telegramaccount::testsupport {

// The decoded event carries the stable identifier the control service computes from the
// message, and it is the one the transport wrote into the posted event `raw`.
inline void ExpectStableID(const corestore::ConversationTextEvent& event, std::string_view raw) {
  const corestore::MessageEnvelope& m = event.message;
  auto id = corestore::stableTextEventID("telegram", m.AccountID, m.ChatID, event.provider);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(event.EventID(), *id);
  EXPECT_EQ(event.Transport(), "telegram");
  auto posted = base::json::Parse(raw);
  ASSERT_TRUE(posted.ok());
  const base::json::Value* posted_id = posted->Find("event_id");
  ASSERT_NE(posted_id, nullptr);
  EXPECT_EQ(posted_id->text, *id);
}

// An ingest body ({"schema_version","event","message"}) through `DecodeTransportMessage` and
// `DecodeTransportText`.
inline void ExpectIngestDecodes(std::string_view body) {
  ASSERT_TRUE(corestore::sourceJSONValid(body));
  auto all = corestore::rawObjectMembers(body);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 3u);
  auto members = operator_::localObject(body, {"schema_version", "event", "message"});
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)["schema_version"], "1");
  auto message = corestore::DecodeTransportMessage((*members)["message"]);
  ASSERT_TRUE(message.ok()) << "message: " << message.error().message();
  auto text = corestore::DecodeTransportText((*members)["event"], std::move(*message));
  ASSERT_TRUE(text.ok()) << "event: " << text.error().message();
  ExpectStableID(text->Event, (*members)["event"]);
}

// A lifecycle body ({"schema_version","lifecycle","normalized"}) through
// `DecodeTransportLifecycle`, and its normalised event through `DecodeTransportMessage` and
// `DecodeLifecycleEvent`.
inline void ExpectLifecycleDecodes(std::string_view body) {
  ASSERT_TRUE(corestore::sourceJSONValid(body));
  auto members = operator_::localObject(body, {"schema_version", "lifecycle", "normalized"});
  ASSERT_TRUE(members.ok());
  EXPECT_EQ((*members)["schema_version"], "1");
  auto lifecycle = corestore::DecodeTransportLifecycle((*members)["lifecycle"]);
  ASSERT_TRUE(lifecycle.ok()) << "lifecycle: " << lifecycle.error().message();
  auto normalized =
      operator_::localObject((*members)["normalized"], {"schema_version", "event", "message"});
  ASSERT_TRUE(normalized.ok());
  EXPECT_EQ((*normalized)["schema_version"], "1");
  auto message = corestore::DecodeTransportMessage((*normalized)["message"]);
  ASSERT_TRUE(message.ok()) << "message: " << message.error().message();
  auto event = corestore::DecodeLifecycleEvent((*normalized)["event"], *message, *lifecycle);
  ASSERT_TRUE(event.ok()) << "event: " << event.error().message();
  ExpectStableID(event->Event, (*normalized)["event"]);
}

}  // namespace quorvel::telegramaccount::testsupport
