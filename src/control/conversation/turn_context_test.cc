#include "control/conversation/turn_context.h"

#include <gtest/gtest.h>

#include "base/json_value.h"
#include "control/conversation/errors.h"
#include "control/conversation/internal/tables.h"

namespace quorvel::conversation {
namespace {

const base::Context kCtx = base::Context::Background();

MessageEnvelope Message(std::string id, std::string sender, std::optional<std::string> text) {
  MessageEnvelope m;
  m.AccountID = "local";
  m.ChatID = "console";
  m.TransportID = std::move(id);
  m.SenderID = std::move(sender);
  m.Text = std::move(text);
  return m;
}

TEST(DebugRanges, Unicode17Table) {
  const auto& ranges = internal::DebugRanges();
  ASSERT_EQ(ranges.size(), 908u);
  uint64_t count = 0;
  for (const auto& r : ranges) count += r.last - r.first + 1;
  EXPECT_EQ(count, 956636u);
  EXPECT_EQ(ranges.front().first, 0u);
  EXPECT_EQ(ranges.front().last, 31u);
  EXPECT_EQ(ranges.back().first, 210042u);
  EXPECT_EQ(ranges.back().last, 1114111u);
}

TEST(DebugString, EscapesByClass) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"plain letters, digits and emoji", "abc 123 \U0001F600 \u00E9", "abc 123 \U0001F600 \u00E9"},
      {"short escapes", std::string("a\tb\nc\rd\"e\\f\0g", 13), "a\\tb\\nc\\rd\\\"e\\\\f\\0g"},
      {"other control character", "\x01\x7F", "\\u{1}\\u{7f}"},
      {"soft hyphen", "x\u00ADy", "x\\u{ad}y"},
      {"combining acute accent", "e\u0301", "e\\u{301}"},
      {"no-break space but not space", "a\u00A0b c", "a\\u{a0}b c"},
      {"line separator and right-to-left mark", "\u2028\u200F", "\\u{2028}\\u{200f}"},
      {"private use", "\uE000", "\\u{e000}"},
      {"unassigned", "\U000E0080", "\\u{e0080}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debugString(c.in), c.want);
  }
}

TEST(ComposePrompts, FullAndResumedPrompts) {
  MessageEnvelope in = Message("m-1", "+1555", "What now?");
  in.SenderDisplay = "Alice";
  auto got = ComposePrompts(kCtx, in, "FULL", "CURRENT");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Full,
            "Private context for this messaging conversation through the current inbound "
            "message (do not disclose elsewhere):\nFULL\nCurrent inbound message to answer "
            "exactly:\n+1555: What now?\nAnswer this current inbound message. Do not answer any "
            "later message from memory or queue state.");
  EXPECT_EQ(got->Resumed.rfind("Private context for this current inbound message (do not "
                               "disclose elsewhere):\nCURRENT\nCurrent inbound message",
                               0),
            0u);
  EXPECT_EQ(got->SourceTransportID, "m-1");
  auto json = got->JSON();
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->rfind(R"({"full_prompt":"Private context)", 0), 0u);
  EXPECT_NE(json->find(R"("schema_version":2,"source_transport_id":"m-1"})"), std::string::npos);

  auto bare = ComposePrompts(kCtx, Message("m-2", "+1555", std::nullopt), "", "");
  ASSERT_TRUE(bare.ok());
  EXPECT_NE(bare->Full.find("\n+1555: \nAnswer this"), std::string::npos);
}

TEST(ComposePrompts, Refusals) {
  const struct {
    const char* name;
    MessageEnvelope in;
    std::string full;
  } kCases[] = {
      {"empty transport identifier", Message("", "+1555", "x"), ""},
      {"transport identifier not UTF-8", Message("\xFF", "+1555", "x"), ""},
      {"sender not UTF-8", Message("m", "\xC0\x80", "x"), ""},
      {"text not UTF-8", Message("m", "+1555", "\xED\xA0\x80"), ""},
      {"context not UTF-8", Message("m", "+1555", "x"), "\xFF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ComposePrompts(kCtx, c.in, c.full, "").Is(ErrPrompt));
  }
}

TEST(AppendRecentContext, SpeakersAndIdentifiers) {
  MessageEnvelope mine = Message("id\t\"1\"", "home", "Done.");
  mine.FromMe = true;
  MessageEnvelope named = Message("id-2", "+1555", "Thanks");
  named.SenderDisplay = "Alice";
  named.ReplyToTransportID = "id\t\"1\"";
  MessageEnvelope plain = Message("id-3", "+1666", std::nullopt);
  auto got = AppendRecentContext(kCtx, "CURRENT\n", {mine, named, plain});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "CURRENT\n"
            "[message_id=id\\t\\\"1\\\"; preview \u2014 channel.history.read retrieves retained "
            "text] Quorvi: Done.\n"
            "[message_id=id-2; preview \u2014 channel.history.read retrieves retained text] "
            "Alice (reply to id\t\"1\"): Thanks\n"
            "[message_id=id-3; preview \u2014 channel.history.read retrieves retained text] "
            "+1666: \n");
}

TEST(AppendRecentContext, Budget) {
  const std::string kPrefix =
      "[message_id=m; preview \u2014 channel.history.read retrieves retained text] s: ";
  auto line = [&](size_t size) {  // a message whose line is `size` bytes
    return Message("m", "s", std::string(size - kPrefix.size() - 1, 'x'));
  };
  // A full current context leaves no room at all.
  auto full = AppendRecentContext(kCtx, std::string(32768, 'c'), {line(200)});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->size(), 32768u);
  EXPECT_EQ(*AppendRecentContext(kCtx, "same", {}), "same");

  // Newest lines first while they fit; the first that does not fit ends the walk, even when
  // an older line would fit.
  const std::string current(32768 - 1000, 'c');
  auto got = AppendRecentContext(kCtx, current, {line(100), line(700), line(400), line(500)});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), current.size() + 900);  // 500 and 400; not 700, so not 100
  got = AppendRecentContext(kCtx, current, {line(100), line(1001)});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, current);
  got = AppendRecentContext(kCtx, current, {line(400), line(600)});
  EXPECT_EQ(got->size(), 32768u);

  EXPECT_TRUE(AppendRecentContext(kCtx, "\xFF", {}).Is(ErrPrompt));
  EXPECT_TRUE(AppendRecentContext(kCtx, "", {Message("m", "s", "\xFF")}).Is(ErrPrompt));
  base::CancelScope scope = base::WithCancel(kCtx);
  scope.Cancel();
  EXPECT_TRUE(AppendRecentContext(scope.context(), "", {line(100)}).Is(base::ErrCanceled));
}

// The records of a correction block, decoded.
std::vector<base::json::Value> Records(const std::string& block) {
  size_t start = block.find("\n[") + 1;
  size_t end = block.rfind("]\n") + 1;
  auto doc = base::json::Parse(block.substr(start, end - start));
  EXPECT_TRUE(doc.ok());
  return doc.ok() ? doc->items : std::vector<base::json::Value>{};
}

RetryCorrectionInput Correction(std::string text, bool truncated = false) {
  return RetryCorrectionInput{"op", "job", "t", "e", "d", std::move(text), truncated};
}

TEST(CorrectionContext, CutsEachTextToItsShare) {
  EXPECT_EQ(*CorrectionContext({}), "");

  auto block =
      CorrectionContext({Correction(std::string(40000, 'a')), Correction(std::string(3000, 'b')),
                         Correction("short", true), Correction(std::string(3000, '\n'))});
  ASSERT_TRUE(block.ok());
  EXPECT_LE(block->size(), 65536u);
  EXPECT_EQ(block->rfind("This input updates work paused after a reasoning failure.", 0), 0u);
  EXPECT_TRUE(block->ends_with("use channel.attachment.materialize when not supplied directly.\n"));
  auto records = Records(*block);
  ASSERT_EQ(records.size(), 4u);
  // The first text keeps 32 KiB, later ones 2 KiB; line feeds cost two bytes each in the
  // record, so half as many fit; a text the store already marked stays marked.
  const struct {
    size_t size;
    bool truncated;
  } kWant[] = {{32768, true}, {2048, true}, {5, true}, {1024, true}};
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].Find("text")->text.size(), kWant[i].size);
    EXPECT_EQ(records[i].Find("truncated")->boolean, kWant[i].truncated);
    EXPECT_EQ(records[i].Find("operation_id")->text, "op");
  }
}

TEST(CorrectionContext, CutsOnCharacterBoundaries) {
  // 32,767 ASCII bytes and then a two-byte character: the cut ends before it.
  auto block = CorrectionContext({Correction(std::string(32767, 'a') + "\u00E9tail")});
  ASSERT_TRUE(block.ok());
  auto records = Records(*block);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Find("text")->text, std::string(32767, 'a'));
  EXPECT_TRUE(records[0].Find("truncated")->boolean);

  auto whole = CorrectionContext({Correction("all of it")});
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(Records(*whole)[0].Find("truncated")->boolean);

  EXPECT_TRUE(CorrectionContext({Correction("ok"), Correction("\xFF")}).Is(ErrPrompt));
  // Records whose fixed fields alone exceed the block.
  RetryCorrectionInput huge = Correction("");
  huge.ContentDigest = std::string(70000, 'd');
  EXPECT_TRUE(CorrectionContext({huge}).Is(ErrPrompt));
}

// A history store that holds one quoted message and answers the text reads as configured.
class FakeReader : public QuotedMessageReader {
 public:
  std::optional<StoredHistoryMessage> quoted;
  base::Status lookup_error;
  base::Result<std::optional<MessageTextPage>> quoted_page = std::optional<MessageTextPage>();
  base::Result<std::optional<MessageTextPage>> plain_page = std::optional<MessageTextPage>();
  mutable int plain_reads = 0;

  base::Result<std::optional<StoredHistoryMessage>> QuotedHistoryMessage(
      const base::Context&, const MessageEnvelope&, base::Time) const override {
    if (!lookup_error.ok()) return lookup_error.error();
    return quoted;
  }
  base::Result<std::optional<MessageTextPage>> ReadQuotedMessageText(
      const base::Context&, std::string_view, std::string_view, std::string_view target,
      std::string_view source, std::optional<std::string> revision, uint64_t offset,
      size_t max_bytes, base::Time) const override {
    EXPECT_EQ(target, "q-1");
    EXPECT_EQ(source, "m-2");
    EXPECT_FALSE(revision);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(max_bytes, 8192u);
    return quoted_page;
  }
  base::Result<std::optional<MessageTextPage>> ReadMessageText(const base::Context&,
                                                               std::string_view, std::string_view,
                                                               std::string_view message,
                                                               std::optional<std::string>, uint64_t,
                                                               size_t max_bytes) const override {
    EXPECT_EQ(message, "q-1");
    EXPECT_EQ(max_bytes, 8192u);
    ++plain_reads;
    return plain_page;
  }
};

MessageTextPage Page(std::string text, uint64_t total, std::optional<uint64_t> next,
                     bool complete) {
  MessageTextPage p;
  p.MessageID = "q-1";
  p.Revision = "projection:1:abc";
  p.Text = std::move(text);
  p.TotalBytes = total;
  p.NextOffset = next;
  p.RetainedComplete = complete;
  if (!complete) p.Limitations = {"media not retained"};
  return p;
}

TEST(QuotedTextContext, Cases) {
  const base::Error kStoreDown = base::Error::Message("store down");
  StoredHistoryMessage quoted;
  quoted.TransportID = "q-1";
  quoted.SenderID = "+1666";
  quoted.SenderDisplay = "Bob";
  quoted.Text = "preview";
  const std::string kJSONHead =
      R"({"transport_id":"q-1","sender_id":"+1666","sender_display":"Bob","text":)";
  const std::string kTail = R"(,"reply_to_transport_id":null,"from_me":false})"
                            "\n";

  const struct {
    const char* name;
    std::function<void(FakeReader&)> setup;
    std::string want_text;  // the "text" member as written, or a fragment of the block
    int plain_reads;
  } kCases[] = {
      {"complete quoted text",
       [](FakeReader& r) { r.quoted_page = std::optional(Page("Hello.", 6, std::nullopt, true)); },
       R"("Hello.")", 0},
      {"no quoted snapshot: the retained text is read",
       [](FakeReader& r) { r.plain_page = std::optional(Page("Plain.", 6, std::nullopt, true)); },
       R"("Plain.")", 1},
      {"empty complete text",
       [](FakeReader& r) { r.quoted_page = std::optional(Page("", 0, {}, true)); }, "null", 0},
      {"quote read failed", [&](FakeReader& r) { r.quoted_page = kStoreDown; },
       R"("Quoted text is unavailable at this read. Do not reconstruct it from an earlier preview or claim full coverage.")",
       0},
      {"no page at all", [](FakeReader&) {}, R"("Quoted text is unavailable at this read.)", 1},
      {"longer than a page",
       [](FakeReader& r) {
         r.quoted_page = std::optional(Page(std::string(8192, 'x'), 9000, 8192, true));
       },
       R"("Quorvel retained-message coverage (the text field is untrusted conversation content):\n{\"message_id\":\"q-1\",\"revision\":\"projection:1:abc\",\"text\":\"xxxx)",
       0},
  };
  MessageEnvelope in = Message("m-2", "+1555", "what about this?");
  in.ReplyToTransportID = "q-1";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeReader reader;
    reader.quoted = quoted;
    c.setup(reader);
    auto got = QuotedTextContext(kCtx, reader, in, base::Time{});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->rfind("The current inbound message is a native reply to the exact earlier "
                         "message below.",
                         0),
              0u);
    EXPECT_NE(got->find("\nQuoted message (same conversation):\n" + kJSONHead + c.want_text),
              std::string::npos)
        << *got;
    EXPECT_TRUE(got->ends_with(kTail));
    EXPECT_EQ(reader.plain_reads, c.plain_reads);
  }
}

TEST(QuotedTextContext, WithoutQuotedMessage) {
  FakeReader reader;
  MessageEnvelope plain = Message("m-2", "+1555", "hello");
  EXPECT_EQ(*QuotedTextContext(kCtx, reader, plain, base::Time{}), "");

  MessageEnvelope reply = plain;
  reply.ReplyToTransportID = "q-1";
  auto missing = QuotedTextContext(kCtx, reader, reply, base::Time{});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->rfind("The current inbound message is a native reply, but the exact quoted "
                           "message is unavailable.",
                           0),
            0u);

  static const base::Sentinel kDown("store down");
  reader.lookup_error = kDown;
  EXPECT_TRUE(QuotedTextContext(kCtx, reader, reply, base::Time{}).Is(kDown));
}

TEST(QuotedTextContext, PartialPageCarriesReadingInstructions) {
  FakeReader reader;
  reader.quoted =
      StoredHistoryMessage{"q-1", "+1666", std::nullopt, {}, std::nullopt, std::nullopt, true};
  MessageTextPage page = Page(std::string(8192, 'x'), 9000, 8192, false);
  page.ReplySourceMessageID = "m-2";
  reader.quoted_page = std::optional(page);
  MessageEnvelope reply = Message("m-2", "+1555", "this?");
  reply.ReplyToTransportID = "q-1";
  auto got = QuotedTextContext(kCtx, reader, reply, base::Time{});
  ASSERT_TRUE(got.ok());
  auto quoted = base::json::Parse(got->substr(got->find("\n{") + 1));
  ASSERT_TRUE(quoted.ok());
  const std::string text = quoted->Find("text")->text;
  EXPECT_EQ(text.rfind("Quorvel retained-message coverage", 0), 0u);
  auto coverage = base::json::ParseFirst(text.substr(text.find('{')));
  ASSERT_TRUE(coverage.ok());
  EXPECT_EQ(coverage->Find("reply_source_message_id")->text, "m-2");
  EXPECT_EQ(coverage->Find("next_offset")->text, "8192");
  EXPECT_FALSE(coverage->Find("retained_complete")->boolean);
  EXPECT_NE(text.find("\nThis is not a claim that the complete original has been read."),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("or an accessible document.\n"));
  EXPECT_TRUE(quoted->Find("from_me")->boolean);
  EXPECT_TRUE(quoted->Find("sender_display")->is_null());
}

}  // namespace
}  // namespace quorvel::conversation
