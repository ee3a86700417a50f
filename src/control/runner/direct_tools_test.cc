#include "control/runner/direct_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/runner/errors.h"
#include "runner/domain/canonical.h"

namespace quorvel::runner {
namespace {

// The descriptors of a request declaring `tools` as source JSON.
base::Result<std::vector<directToolDescriptor>> Declared(const std::vector<std::string>& tools) {
  v1::LegacyRunRequest request;
  for (const auto& t : tools) request.add_source_dynamic_tools(t);
  return directToolDescriptors(&request);
}

TEST(DirectToolDescriptors, ReadsDeclarationsInOrderAndRefusesBadOnes) {
  auto tools = Declared({
      R"({"name":"b.read","description":"Reads.","inputSchema":{"type":"object","b":1,"a":2}})",
      R"({"name":"a.write","description":7,"inputSchema":{},"extra":true})",
  });
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].Name, "b.read");
  EXPECT_EQ((*tools)[0].Description, "Reads.");
  EXPECT_EQ((*tools)[0].InputSchema, R"({"a":2,"b":1,"type":"object"})");
  EXPECT_EQ((*tools)[1].Description, "");
  EXPECT_EQ(directWireTools(*tools)[1],
            R"({"type":"function","function":{"name":"a.write","description":"","parameters":{}}})");

  EXPECT_TRUE(Declared({})->empty());
  EXPECT_TRUE(directToolDescriptors(nullptr).Is(ErrBinding));

  struct Case {
    const char* name;
    std::vector<std::string> tools;
  } cases[] = {
      {"duplicate name", {R"({"name":"x","inputSchema":{}})", R"({"name":"x","inputSchema":{}})"}},
      {"empty name", {R"({"name":"","inputSchema":{}})"}},
      {"schema an array", {R"({"name":"x","inputSchema":[]})"}},
      {"schema missing", {R"({"name":"x"})"}},
      {"not an object", {R"(["x"])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Declared(c.tools).Is(ErrBinding));
  }
  EXPECT_TRUE(Declared(std::vector<std::string>{"{"}).Is(domain::ErrInvalid));

  v1::LegacyRunRequest both;
  both.add_source_dynamic_tools(R"({"name":"x","inputSchema":{}})");
  both.add_dynamic_tools();
  EXPECT_TRUE(directToolDescriptors(&both).Is(ErrBinding));
}

TEST(DirectMessages, HaveTheChatCompletionsShapes) {
  provider::Completion c;
  c.Tools = {{"call-1", "t.a", R"({"q":"x"})"}, {"call-2", "t.b", "{}"}};
  EXPECT_EQ(directAssistantTools(c),
            R"({"role":"assistant","content":"","tool_calls":[{"id":"call-1","type":"function","function":{"name":"t.a","arguments":"{\"q\":\"x\"}"}},{"id":"call-2","type":"function","function":{"name":"t.b","arguments":"{}"}}]})");
  EXPECT_EQ(directToolMessage("call-1", true, R"( {"b":1,"a":[2]} )").value(),
            R"({"role":"tool","tool_call_id":"call-1","content":"{\"output\":{\"a\":[2],\"b\":1},\"success\":true}"})");
  EXPECT_FALSE(directToolMessage("call-1", true, "not json").ok());
}

// A model scripted per call, recording what it was sent.
struct ScriptedModel {
  explicit ScriptedModel(std::vector<provider::Completion> a) : answers(std::move(a)) {}
  std::vector<provider::Completion> answers;  // the last one repeats
  std::vector<std::vector<std::string>> messages;
  std::vector<size_t> tools;

  DirectComplete Complete() {
    return [this](const base::Context&, const std::vector<std::string>& m,
                  const std::vector<std::string>& wire) -> base::Result<provider::Completion> {
      messages.push_back(m);
      tools.push_back(wire.size());
      return answers[std::min(messages.size(), answers.size()) - 1];
    };
  }
};

provider::Completion Asking(const std::string& id, std::optional<uint64_t> usage = 5) {
  provider::Completion c;
  c.Tools = {{id, "t.echo", R"({"n":1})"}};
  c.UsageTokens = usage;
  return c;
}
provider::Completion Answer(std::optional<uint64_t> usage = 5) {
  provider::Completion c;
  c.Text = "done";
  c.UsageTokens = usage;
  return c;
}

struct DirectLocalToolLoop : ::testing::Test {
  base::Status gate_status;
  int gates = 0;
  int invoked = 0;
  DirectGate Gate() {
    return [this] {
      ++gates;
      return gate_status;
    };
  }
  DirectInvoke Invoke(std::string output = R"({"echo":1,"_quorvel_image":{"png_base64":"AA"}})") {
    return [this, output](const base::Context&,
                          const provider::ToolCall&) -> base::Result<DirectToolAnswer> {
      ++invoked;
      return DirectToolAnswer{true, output};
    };
  }
  std::vector<std::string> start = {R"({"role":"system","content":"s"})",
                                    R"({"role":"user","content":"u"})"};
  std::vector<std::string> wire = {R"({"type":"function"})"};
};

TEST_F(DirectLocalToolLoop, OneToolCallThenTheAnswer) {
  ScriptedModel model({Asking("c1"), Answer()});
  auto out = directLocalToolLoop(base::Context::Background(), start, wire, Gate(),
                                 model.Complete(), Invoke());
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->Final.Text, "done");
  EXPECT_EQ(out->ToolsUsed, std::vector<std::string>{"t.echo"});
  EXPECT_EQ(out->UsageTokens, 10u);
  EXPECT_EQ(invoked, 1);
  ASSERT_EQ(model.messages.size(), 2u);
  ASSERT_EQ(model.messages[1].size(), 4u);
  EXPECT_NE(model.messages[1][3].find(R"(\"visual_preview\":)"), std::string::npos);
  EXPECT_EQ(model.messages[1][3].find("png_base64"), std::string::npos);
  EXPECT_EQ(model.tools, (std::vector<size_t>{1, 1}));
  EXPECT_EQ(gates, 2 + 2 + 2);  // around two model calls and one tool call
}

TEST_F(DirectLocalToolLoop, EightCyclesThenTheLimitTextWithoutTools) {
  ScriptedModel model({Asking("c"), Asking("c"), Asking("c"), Asking("c"), Asking("c"),
                       Asking("c"), Asking("c"), Asking("c"), Answer()});
  auto out = directLocalToolLoop(base::Context::Background(), start, wire, Gate(),
                                 model.Complete(), Invoke());
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(model.messages.size(), 9u);
  EXPECT_EQ(model.tools.back(), 0u);
  EXPECT_EQ(model.messages.back().back(), directMessage("user", kDirectToolLimitText));
  EXPECT_EQ(invoked, 8);

  // Tool calls after the limit fail the attempt as an invalid response.
  ScriptedModel greedy({Asking("c")});
  invoked = 0;
  auto refused = directLocalToolLoop(base::Context::Background(), start, wire, Gate(),
                                     greedy.Complete(), Invoke());
  ASSERT_FALSE(refused.ok());
  const auto* failure = provider::OpenRouterFailureOf(refused.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->InvalidResponse);
  EXPECT_EQ(greedy.messages.size(), 9u);
  EXPECT_EQ(invoked, 8);
}

TEST_F(DirectLocalToolLoop, UsageUnknownOnceAnAnswerLacksItAndFailuresEndTheLoop) {
  ScriptedModel model({Asking("c1", std::nullopt), Answer(7)});
  auto out = directLocalToolLoop(base::Context::Background(), start, wire, Gate(),
                                 model.Complete(), Invoke());
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->UsageTokens.has_value());

  ScriptedModel big({Asking("c1", uint64_t{1} << 62), Answer(uint64_t{1} << 62)});
  EXPECT_FALSE(directLocalToolLoop(base::Context::Background(), start, wire, Gate(),
                                   big.Complete(), Invoke())
                   ->UsageTokens.has_value());

  // A tool output that is not JSON is never sent on.
  ScriptedModel asks({Asking("c1"), Answer()});
  EXPECT_FALSE(directLocalToolLoop(base::Context::Background(), start, wire, Gate(),
                                   asks.Complete(), Invoke("not json"))
                   .ok());
  EXPECT_EQ(asks.messages.size(), 1u);

  // A gate that closes ends the loop with its own error.
  gate_status = base::Status(ErrConversationRecovery);
  ScriptedModel never({Answer()});
  EXPECT_TRUE(directLocalToolLoop(base::Context::Background(), start, wire, Gate(),
                                  never.Complete(), Invoke())
                  .Is(ErrConversationRecovery));
  EXPECT_TRUE(never.messages.empty());
}

}  // namespace
}  // namespace quorvel::runner
