// The chat surface contract's normaliser and tolerant readers: normal forms of every scalar,
// presence rules, strict objects and variants, the folded snapshot decoder and the snapshot
// rules.
#include "storage/corestore/chat/surface_contract.h"

#include <gtest/gtest.h>

#include <set>

#include "storage/corestore/chat/contract_tables.h"
#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

TEST(SurfaceContract, NormalisesToOneText) {
  const struct {
    const char* kind;
    const char* raw;
    const char* normal;
  } kCases[] = {
      {"activation", "{}",
       R"({"direct_message":false,"mentioned_agent":false,"command_only":false,"activated":false})"},
      {"activation", R"( {"activated":true} )",
       R"({"direct_message":false,"mentioned_agent":false,"command_only":false,"activated":true})"},
      // "?" given as null is left out; "~" absent is written as null, in its place.
      {"sender", R"({"display_name":null,"sender_id":"a"})",
       R"({"sender_id":"a","is_owner":false,"is_agent":false})"},
      {"run_failure",
       R"({"schema_version":1,"code":"unknown","phase":"delivery","safe_reason":"x","retry_disposition":"none","effect_status":"none","recorded_at":"2025-01-01T00:00:00Z"})",
       R"({"provider_failure":null,"schema_version":1,"code":"unknown","phase":"delivery","safe_reason":"x","retry_disposition":"none","effect_status":"none","recorded_at":"2025-01-01T00:00:00Z"})"},
      {"u16", "65535", "65535"},
      {"u64", "18446744073709551615", "18446744073709551615"},
      {"i64", "0", "0"},
      {"i64", "-9223372036854775808", "-9223372036854775808"},
      {"f64", "1", "1.0"},
      {"f64", "-2.50", "-2.5"},
      {"f64", "1e16", "1e+16"},
      {"b", "true", "true"},
      {"s", R"("a\u00e9\/")", "\"a\xC3\xA9/\""},
      {"id", R"("0F0E0D0C-0B0A-4908-8706-050403020100")",
       R"("0f0e0d0c-0b0a-4908-8706-050403020100")"},
      {"id", R"("{0f0e0d0c-0b0a-4908-8706-050403020100}")",
       R"("0f0e0d0c-0b0a-4908-8706-050403020100")"},
      {"id", R"("urn:uuid:0f0e0d0c-0b0a-4908-8706-050403020100")",
       R"("0f0e0d0c-0b0a-4908-8706-050403020100")"},
      {"time", R"("2025-03-04T07:06:07.5+02:00")", R"("2025-03-04T05:06:07.500Z")"},
      {"time", R"("2025-03-04T05:06:07Z")", R"("2025-03-04T05:06:07Z")"},
      {"time", R"("2025-03-04T05:06:07.000001Z")", R"("2025-03-04T05:06:07.000001Z")"},
      {"value", R"({"b":1,"a":[1e2]})", R"({"a":[100.0],"b":1})"},
      {"[u32]", " [ 1 , 2 ] ", "[1,2]"},
      {"[u32]", "[]", "[]"},
      {"event_kind", R"("run.started")", R"("run.started")"},
      {"context_parts",
       R"({"FFFFFFFF-0000-4000-8000-000000000000":[2],"{00000000-0000-4000-8000-000000000001}":[1]})",
       R"({"00000000-0000-4000-8000-000000000001":[1],"ffffffff-0000-4000-8000-000000000000":[2]})"},
      // The tag always leads a variant's normal text.
      {"run", R"({"run_id":"00000000-0000-4000-8000-000000000001","state":"queued"})",
       R"({"state":"queued","run_id":"00000000-0000-4000-8000-000000000001"})"},
      {"overlay", R"({"kind":"focused_surface","surface":"x"})",
       R"({"kind":"focused_surface","surface":"x","resource_id":null})"},
      // Unknown members of message metadata disappear.
      {"metadata",
       R"({"extra":1,"schema_version":1,"event_id":"00000000-0000-4000-8000-000000000001","account_id":"a","chat_id":"c","transport_id":"t","sender":{"sender_id":"s"},"observed_at":"2025-01-01T00:00:00+00:00","lifecycle":"visible","mentions":[],"activation":{},"provider_extensions":{}})",
       R"({"schema_version":1,"event_id":"00000000-0000-4000-8000-000000000001","account_id":"a","chat_id":"c","transport_id":"t","provider_message_id":null,"sender":{"sender_id":"s","is_owner":false,"is_agent":false},"observed_at":"2025-01-01T00:00:00Z","provider_timestamp":null,"lifecycle":"visible","mentions":[],"activation":{"direct_message":false,"mentioned_agent":false,"command_only":false,"activated":false},"provider_extensions":{}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.raw);
    auto normal = dtoNormalize(c.raw, c.kind);
    ASSERT_TRUE(normal.ok()) << normal.status().message();
    EXPECT_EQ(*normal, c.normal);
  }
}

TEST(SurfaceContract, Refuses) {
  const struct {
    const char* kind;
    const char* raw;
  } kCases[] = {
      {"u16", "65536"},
      {"u64", "1.0"},
      {"u64", "-1"},
      {"u64", "1e3"},
      {"u64", "18446744073709551616"},
      {"u32", R"("7")"},
      {"i64", "-0"},
      {"i64", "9223372036854775808"},
      {"f64", "1e400"},
      {"f64", R"("1.5")"},
      {"b", "1"},
      {"s", "null"},
      {"time", "null"},
      {"time", R"("2025-03-04T05:06:07")"},
      {"id", R"("not-a-uuid")"},
      {"relation_kind", R"("forward")"},
      {"event_kind", R"("run.exploded")"},
      {"[u32]", R"({"a":1})"},
      {"no_such_kind", "1"},
      // Objects: an unknown member, a repeated member, a missing one, an explicit null for
      // a required field even when it has a default.
      {"sender", R"({"sender_id":"a","nickname":"b"})"},
      {"sender", R"({"sender_id":"a","sender_id":"b"})"},
      {"sender", R"({"display_name":"b"})"},
      {"sender", R"({"sender_id":"a","is_owner":null})"},
      {"activation", "[]"},
      // Variants: an unknown tag, no tag, a member of another variant.
      {"run", R"({"state":"exploded"})"},
      {"run", R"({"run_id":"00000000-0000-4000-8000-000000000001"})"},
      {"run", R"({"state":"idle","run_id":"00000000-0000-4000-8000-000000000001"})"},
      {"context_parts", R"({"x":[1]})"},
      {"context_parts", R"({"00000000-0000-4000-8000-000000000001":[-1]})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.raw);
    auto normal = dtoNormalize(c.raw, c.kind);
    ASSERT_FALSE(normal.ok());
    EXPECT_TRUE(normal.Is(ErrChatSession)) << normal.status().message();
  }
  // A refused "value" keeps the canonical writer's own error through every enclosing level.
  auto nested = dtoNormalize(
      R"({"schema_version":1,"event_id":"00000000-0000-4000-8000-000000000001","account_id":"a","chat_id":"c","transport_id":"t","sender":{"sender_id":"s"},"observed_at":"2025-01-01T00:00:00Z","lifecycle":"visible","mentions":[],"activation":{},"provider_extensions":1e999})",
      "metadata");
  EXPECT_TRUE(nested.Is(errApprovalEncoding));
  EXPECT_FALSE(nested.Is(ErrChatSession));
}

TEST(SurfaceContract, EveryKindOfTheTablesResolves) {
  std::set<std::string> known = {"s",   "id",  "time", "u16",   "u32",           "u64",
                                 "i64", "f64", "b",    "value", "context_parts", "event_kind"};
  for (const auto& [name, fields] : chatcontract::kObjectKinds) known.emplace(name);
  for (const auto& [name, words] : chatcontract::kEnumerations) known.emplace(name);
  for (const auto& row : chatcontract::kVariants) known.emplace(row.kind);
  known.emplace("event_payload");
  auto check = [&](std::string_view owner, std::string_view specification) {
    for (const dtoField& field : dtoFields(specification)) {
      SCOPED_TRACE(std::string(owner) + "." + field.name);
      std::string kind = field.kind;
      while (!kind.empty() && (kind[0] == '?' || kind[0] == '~')) kind.erase(0, 1);
      if (kind.starts_with('[')) kind = kind.substr(1, kind.size() - 2);
      EXPECT_TRUE(known.count(kind)) << kind;
      if (!field.fallback.empty()) {
        EXPECT_TRUE(dtoNormalize(field.fallback, field.kind.substr(field.kind[0] == '?')).ok());
      }
    }
  };
  for (const auto& [name, fields] : chatcontract::kObjectKinds) check(name, fields);
  for (const auto& row : chatcontract::kVariants) check(row.variant, row.fields);
  size_t kinds = 0;
  for (const auto& family : chatcontract::kFamilies) {
    check(family.family, family.fields);
    kinds += dtoFields(family.kinds).size();
  }
  EXPECT_EQ(std::size(chatcontract::kFamilies), 17u);
  EXPECT_EQ(kinds, 89u);
}

TEST(SurfaceContract, FieldSpecifications) {
  const std::vector<dtoField> fields = dtoFields(" a:s\tb:[id]=[] c:?u64 d:b=x=y ");
  const std::vector<dtoField> want = {
      {"a", "s", ""}, {"b", "[id]", "[]"}, {"c", "?u64", ""}, {"d", "b", "x=y"}};
  EXPECT_EQ(fields, want);
  auto normal = dtoObject(R"({"c":null,"a":"x","z":1})", "a:s c:~u64", true);
  ASSERT_TRUE(normal.ok());
  EXPECT_EQ(*normal, R"({"a":"x","c":null})");
  EXPECT_TRUE(dtoObject(R"({"a":"x","z":1})", "a:s", false).Is(ErrChatSession));
}

// A snapshot that passes every rule; `queue` and `inputs` vary per case.
std::string Snapshot(const std::string& queue_generation, const std::string& queue,
                     const std::string& inputs, const std::string& extra = "") {
  return R"({"schema_version":1,"surface":{"schema_version":1,"session_id":"00000000-0000-4000-8000-000000000001","session_revision":3,"agent_id":"main","connection":"ready","run":{"state":"idle"},"composer":{"state":"idle"},"inputs":)" +
         inputs + R"(,"overlay":{"kind":"none"},"queue_generation":)" + queue_generation +
         R"(,"durable_event_cursor":0,"updated_at":"2025-01-01T00:00:00Z"},"queue":)" + queue +
         R"(,"draft":{"session_id":"00000000-0000-4000-8000-000000000001","agent_id":"main","text":"","revision":1},"agent":{"agent_id":"main","display_name":"Main","model":"m","branch_id":null,"records_revision":0,"files_generation":0})" +
         extra + "}";
}

std::string Input(const std::string& id, const std::string& status, bool resource) {
  return R"({"input_id":"00000000-0000-4000-8000-00000000000)" + id +
         R"(","run_id":"00000000-0000-4000-8000-000000000009","ordinal":1,"status":")" + status +
         "\"" +
         (resource ? R"(,"created_resource_id":"00000000-0000-4000-8000-000000000008")" : "") +
         R"(,"updated_at":"2025-01-01T00:00:00Z"})";
}

TEST(ChatSurfaceSnapshot, DecodesAndValidates) {
  const std::string item = R"({"item_id":"00000000-0000-4000-8000-000000000005","state":"q"})";
  const struct {
    const char* name;
    std::string snapshot;
    bool valid;
  } kCases[] = {
      {"empty queue at generation 0", Snapshot("0", "[]", "[]"), true},
      {"queue at generation 1", Snapshot("1", "[" + item + "]", "[]"), true},
      {"queue before the first generation", Snapshot("0", "[" + item + "]", "[]"), false},
      {"repeated queue item", Snapshot("1", "[" + item + "," + item + "]", "[]"), false},
      {"separated task with its resource",
       Snapshot("0", "[]", "[" + Input("1", "separated_task", true) + "]"), true},
      {"separated task without resource",
       Snapshot("0", "[]", "[" + Input("1", "separated_task", false) + "]"), false},
      {"queued input with a resource",
       Snapshot("0", "[]", "[" + Input("1", "queued_next_turn", true) + "]"), false},
      {"repeated input",
       Snapshot("0", "[]",
                "[" + Input("1", "admitted", false) + "," + Input("1", "failed", false) + "]"),
       false},
      {"blank setting key",
       Snapshot("0", "[]", "[]",
                R"(,"settings":[{"key":" ","effective_source":"x","revision":1}])"),
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Status s = ValidateChatSurfaceSnapshot(c.snapshot);
    EXPECT_EQ(s.ok(), c.valid) << s.message();
    if (!s.ok()) {
      EXPECT_TRUE(s.Is(ErrChatSession));
    }
  }
  // A member repeated within one object: the later one wins, where the normaliser alone
  // refuses the document.
  std::string repeated = Snapshot("0", "[]", "[]");
  repeated.replace(repeated.find(R"("model":"m")"), 11, R"("model":"old","model":"new")");
  EXPECT_TRUE(dtoNormalize(repeated, "bootstrap").Is(ErrChatSession));
  auto decoded = DecodeChatSurfaceSnapshot(repeated);
  ASSERT_TRUE(decoded.ok()) << decoded.status().message();
  EXPECT_NE(decoded->find(R"("model":"new")"), std::string::npos);
  EXPECT_EQ(decoded->find(R"("model":"old")"), std::string::npos);
  EXPECT_TRUE(DecodeChatSurfaceSnapshot("{\"a\":").Is(ErrChatSession));
}

TEST(TolerantReaders, NeverFail) {
  EXPECT_TRUE(dtoMap("[1]").empty());
  EXPECT_TRUE(dtoMap("{").empty());
  EXPECT_EQ(dtoMap(R"({"a":1,"a":{"b":2}})").at("a"), R"({"b":2})");
  for (const char* raw : {"1", "null", "", "{}", "\"x"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(dtoText(raw), "");
  }
  EXPECT_EQ(dtoText(R"("a\"b")"), "a\"b");
  EXPECT_TRUE(dtoItems("{}").empty());
  EXPECT_EQ(dtoItems(R"([1, {"a":[2]} ,"x"])"),
            (std::vector<std::string>{"1", R"({"a":[2]})", R"("x")"}));
  EXPECT_FALSE(dtoUnique({"{}", R"({"k":1})"}, "k"));  // both lack a text: equal
  EXPECT_TRUE(dtoUnique({R"({"k":"a"})", R"({"k":"b"})"}, "k"));
  EXPECT_FALSE(dtoUnique({R"({"k":"a"})", R"({"k":"a","x":1})"}, "k"));
}

}  // namespace
}  // namespace quorvel::corestore
