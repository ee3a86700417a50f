// Chat session rows and their sub-documents: what the reader admits, normalises and refuses.
#include "storage/corestore/chat/sessions.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Row;
using sqlcipher::Value;

// A valid row in the column order of the session reads.
Row GoodRow() {
  return Row{std::string("0F0E0D0C-0B0A-4908-8706-050403020100"),
             int64_t{1},
             std::string("local"),
             std::string("tui:x"),
             std::string("main"),
             Value(),
             std::string("active"),
             int64_t{2},
             int64_t{1},
             int64_t{0},
             int64_t{0},
             int64_t{0},
             std::string("{}"),
             std::string("[]"),
             std::string("[]"),
             std::string("[]"),
             int64_t{0},
             int64_t{0},
             Value(),
             std::string("2025-01-01T00:00:00+00:00"),
             std::string("2025-01-01T00:00:01.5+00:00"),
             Value()};
}

TEST(ChatSessionRow, ReadsAndRefuses) {
  auto good = parseChatSessionRow(GoodRow());
  ASSERT_TRUE(good.ok()) << good.status().message();
  EXPECT_EQ(good->ID, "0f0e0d0c-0b0a-4908-8706-050403020100");
  EXPECT_EQ(good->AgentID, "main");
  EXPECT_EQ(good->Title, std::nullopt);
  EXPECT_EQ(good->Revision, 2u);
  EXPECT_EQ(good->UpdatedAt, base::Time::FromUnix(1735689601, 500000000));

  const struct {
    const char* name;
    size_t column;
    Value value;
  } kCases[] = {
      {"schema version 2", 1, int64_t{2}},
      {"legacy state", 6, std::string("legacy_unresolved")},
      {"negative generation", 9, int64_t{-1}},
      {"blob in a text column", 2, sqlcipher::Bytes{"local"}},
      {"text not UTF-8", 3, std::string("\xFF")},
      {"queue that is an object", 13, std::string("{}")},
      {"parent that is no UUID", 18, std::string("parent")},
      {"snapshot not JSON", 12, std::string("{")},
      {"missing update time", 20, Value()},
      {"archive time not RFC 3339", 21, std::string("yesterday")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Row row = GoodRow();
    row[c.column] = c.value;
    EXPECT_TRUE(parseChatSessionRow(row).Is(ErrChatSession));
  }
  Row short_row = GoodRow();
  short_row.pop_back();
  EXPECT_TRUE(parseChatSessionRow(short_row).Is(ErrChatSession));
}

std::string QueueItem(const std::string& id, const std::string& state) {
  return R"({"item_id":")" + id + R"(","state":")" + state + R"(","payload":{"text":"x"}})";
}

std::string Queue(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    char id[48];  // room for any size_t, so no build type sees a truncation
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zx", i + 1);
    out += (i ? "," : "") + QueueItem(id, "queued");
  }
  return out + "]";
}

TEST(ChatSessionQueue, Rules) {
  const std::string upper = "0000000A-0000-4000-8000-00000000000B";
  const struct {
    const char* name;
    std::string queue;
    bool read;
  } kCases[] = {
      {"1,024 items", Queue(1024), true},
      {"1,025 items", Queue(1025), false},
      {"leased with white space", "[" + QueueItem(upper, " leased ") + "]", false},
      {"leased in another case", "[" + QueueItem(upper, "LEASED") + "]", true},
      {"ids differing in case only",
       "[" + QueueItem(upper, "a") + "," + QueueItem("0000000a-0000-4000-8000-00000000000b", "b") +
           "]",
       false},
      {"nil id", "[" + QueueItem("00000000-0000-0000-0000-000000000000", "a") + "]", false},
      {"blank state", "[" + QueueItem(upper, "  ") + "]", false},
      {"payload not an object", R"([{"item_id":")" + upper + R"(","state":"q","payload":[1]}])",
       false},
      {"unknown member", R"([{"item_id":")" + upper + R"(","state":"q","payload":{},"x":1}])",
       false},
      {"missing payload", R"([{"item_id":")" + upper + R"(","state":"q"}])", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto queue = decodeChatQueue(c.queue);
    EXPECT_EQ(queue.ok(), c.read) << queue.status().message();
    if (!queue.ok()) {
      EXPECT_TRUE(queue.Is(ErrChatSession));
    }
  }
  auto read = decodeChatQueue("[" + QueueItem(upper, " waiting") + "]");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->at(0).ID, "0000000a-0000-4000-8000-00000000000b");
  EXPECT_EQ(read->at(0).State, " waiting");
  EXPECT_EQ(read->at(0).PayloadJSON, R"({"text":"x"})");
}

TEST(ChatSessionPartialsAndLeases, Rules) {
  const std::string run = "00000000-0000-4000-8000-000000000001";
  auto partial = [&](const std::string& ordinal, const std::string& extra = "") {
    return R"([{"run_id":")" + run + R"(","stream_epoch":")" + run +
           R"(","accumulated_text":"he","through_ordinal":)" + ordinal +
           R"(,"updated_at":"2025-01-01T00:00:00Z")" + extra + "}]";
  };
  const struct {
    const char* name;
    std::string partials;
    bool read;
  } kCases[] = {
      {"plain", partial("7"), true},
      {"with replay",
       partial("7", R"(,"replay":[{"ordinal":1,"text":"h"},{"ordinal":2,"text":"e"}])"), true},
      {"quoted counter", partial("\"7\""), false},
      {"fractional counter", partial("7.0"), false},
      {"negative counter", partial("-1"), false},
      {"replay item without text", partial("7", R"(,"replay":[{"ordinal":1}])"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeChatPartials(c.partials).ok(), c.read);
  }
  auto replay = decodeChatPartials(kCases[1].partials);
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->at(0).Replay, (std::vector<ChatTextDelta>{{1, "h"}, {2, "e"}}));

  auto lease = [&](const std::string& state, const std::string& extra) {
    return R"([{"upload_id":")" + run +
           R"(","artifact_digest":"d","mime_type":"image/png","byte_size":3,"state":")" + state +
           R"(","staged_at":"2025-01-01T00:00:00Z","expires_at":"2025-01-01T01:00:00Z")" + extra +
           "}]";
  };
  auto leases = decodeChatAttachments(lease("staged", R"(,"display_name":null)"));
  ASSERT_TRUE(leases.ok()) << leases.status().message();
  EXPECT_EQ(leases->at(0).DisplayName, std::nullopt);
  EXPECT_EQ(leases->at(0).ConsumedByRunID, std::nullopt);
  EXPECT_TRUE(decodeChatAttachments(lease("leased", "")).Is(ErrChatSession));
  EXPECT_TRUE(
      decodeChatAttachments(lease("staged", R"(,"consumed_by_run_id":"x")")).Is(ErrChatSession));
}

}  // namespace
}  // namespace quorvel::corestore
