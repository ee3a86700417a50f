#include "control/toolruntime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>

#include "base/json_writer.h"
#include "base/sha256.h"
#include "control/configuration/types.h"
#include "control/policy/errors.h"
#include "control/toolregistry/errors.h"
#include "control/toolruntime/errors.h"

namespace quorvel::toolruntime {
namespace {

const base::Context kCtx = base::Context::Background();
const base::Time kNow = base::Time::FromUnix(1'900'000'000);
constexpr std::string_view kOp = "7f000000-0000-4000-8000-00000000000a";
constexpr std::string_view kRun = "7f000000-0000-4000-8000-0000000000ff";

constexpr std::string_view kSource = R"({
  "schema_version": 20,
  "primary_owner_id": "alice",
  "primary_agent_id": "main",
  "owners": {"alice": {"display_name": "Alice", "identities": {"wa": ["+15550001111"]}}},
  "accounts": {"wa": {}},
  "agents": {"main": {"display_name": "Main", "instructions": "i",
                      "runtime": {"codex": {"web_search": "live"}}}},
  "routing": {
    "sender_roles": {"wa": {"+15550002222": "trusted"}},
    "routes": {"group": {"account": "wa", "conversation": "g@g.us", "agent": "main",
                         "access": {"roles": ["trusted"]}}}
  }
})";

std::string Typed(std::string_view source) {
  auto typed = configuration::DecodeConfigurationType(kCtx, source);
  EXPECT_TRUE(typed.ok()) << (typed.ok() ? "" : typed.error().message());
  return typed.ok() ? *typed : std::string();
}

configuration::SavedConfiguration Saved(int64_t id, std::string json) {
  configuration::SavedConfiguration c;
  c.ID = id;
  c.SHA256 = base::Sha256Hex(json);
  c.JSON = std::move(json);
  return c;
}

// The store double: one leased agent turn and an effect ledger that keeps its records as
// the store's ledger does.
class FakeStore : public Store {
 public:
  struct Effect {
    std::string state;
    std::string output;
  };
  policy::ExecutionSnapshot snapshot;
  std::vector<std::string> addons;
  std::map<std::string, Effect> effects;

  base::Result<std::optional<policy::ExecutionSnapshot>> ReadExecutionSnapshot(
      const base::Context&, std::string_view) override {
    return std::optional<policy::ExecutionSnapshot>(snapshot);
  }
  base::Result<policy::ContinuationExecutionMaterial> ContinuationExecution(
      const base::Context&, const policy::DurableJob&, int64_t, base::Time) override {
    return policy::ErrAuthority;
  }
  base::Result<policy::SentinelParticipationMaterial> SentinelParticipationExecution(
      const base::Context&, const policy::DurableJob&, int64_t, base::Time) override {
    return policy::ErrAuthority;
  }
  base::Result<policy::TaskExecutionSnapshot> ReadTaskExecutionSnapshot(const base::Context&,
                                                                        std::string_view) override {
    return policy::TaskExecutionSnapshot();
  }
  base::Result<std::optional<policy::TaskEvent>> LatestTaskEvent(const base::Context&,
                                                                 std::string_view,
                                                                 std::string_view) override {
    return std::optional<policy::TaskEvent>();
  }
  base::Result<std::vector<policy::RuntimeEvent>> RuntimeEventsAfter(const base::Context&, int64_t,
                                                                     int) override {
    return std::vector<policy::RuntimeEvent>();
  }
  base::Result<std::vector<std::string>> AddonsForRun(const base::Context&, std::string_view,
                                                      std::string_view, base::Time) override {
    return addons;
  }
  base::Result<ToolEffectStart> ConversationToolEffect(const base::Context&,
                                                       std::string_view operation,
                                                       std::string_view path,
                                                       std::string_view args) override {
    ToolEffectStart s;
    s.Key =
        base::Sha256Hex(std::string(operation) + "|" + std::string(path) + "|" + std::string(args));
    s.ToolPath = std::string(path);
    s.ArgumentsJSON = std::string(args);
    return s;
  }
  base::Result<std::optional<std::string>> CompletedToolEffect(const base::Context&,
                                                               std::string_view key) override {
    auto it = effects.find(std::string(key));
    if (it != effects.end() && it->second.state == "completed") {
      return std::optional<std::string>(it->second.output);
    }
    return std::optional<std::string>();
  }
  base::Result<std::optional<std::string>> BeginToolEffect(const base::Context&, base::Time,
                                                           const ToolEffectStart& s) override {
    auto it = effects.find(s.Key);
    if (it == effects.end()) {
      effects[s.Key] = {"prepared", ""};
      return std::optional<std::string>();
    }
    if (it->second.state == "failed") {
      it->second.state = "prepared";
      return std::optional<std::string>();
    }
    if (it->second.state == "completed") return std::optional<std::string>(it->second.output);
    return ErrToolEffect;
  }
  base::Status Move(std::string_view key, const char* from, const char* to,
                    std::string output = "") {
    auto it = effects.find(std::string(key));
    if (it == effects.end() || it->second.state != from) return ErrToolEffect;
    it->second = {to, std::move(output)};
    return base::Status();
  }
  base::Status DispatchToolEffect(const base::Context&, std::string_view key,
                                  const policy::DurableJob&, int64_t, base::Time) override {
    return Move(key, "prepared", "dispatched");
  }
  base::Status CompleteToolEffect(const base::Context&, std::string_view key,
                                  std::string_view output, base::Time) override {
    return Move(key, "dispatched", "completed", std::string(output));
  }
  base::Status MarkToolEffectAmbiguous(const base::Context&, std::string_view key, std::string_view,
                                       base::Time) override {
    return Move(key, "dispatched", "ambiguous");
  }
  base::Status FailDispatchedToolEffect(const base::Context&, std::string_view key,
                                        std::string_view, base::Time) override {
    return Move(key, "dispatched", "failed");
  }
};

toolregistry::Descriptor Describe(std::string path, std::string risk, std::string hil = "") {
  toolregistry::Descriptor d;
  d.Path = std::move(path);
  d.Spec.Description = "tool " + d.Path;
  d.Spec.Risk = std::move(risk);
  d.Spec.HIL = std::move(hil);
  d.Spec.Executor = "control_plane";
  d.Spec.TimeoutMS = 5000;
  d.Spec.ImplementationDigest = base::Sha256Hex("implementation of " + d.Path);
  d.Spec.Idempotent = d.Spec.Risk == "read_only";
  if (!d.Spec.Idempotent) {
    d.Spec.Effect = toolregistry::Effect{
        "durable_before_adapter_call", "stable", "lookup", "retry", "ordinary", "short"};
  }
  d.Input = R"({"type":"object","properties":{"q":{"type":"string"}}})";
  d.Output = R"({"type":"object"})";
  return d;
}

Mounted Mount(toolregistry::Descriptor descriptor, Handler call) {
  Mounted m;
  m.Descriptor = std::move(descriptor);
  m.Call = std::move(call);
  return m;
}

base::Status Ok(const base::Context&, const Invocation&, std::string_view) {
  return base::Status();
}

class RuntimeTest : public ::testing::Test {
 public:
  void SetUp() override {
    lease_.ID = "job-1";
    lease_.Queue = "conversation";
    lease_.Kind = "agent_turn";
    lease_.State = "running";
    lease_.PayloadJSON = "{}";
    lease_.LeaseOwner = "w";
    lease_.LeaseToken = "t";
    lease_.LeaseExpiresAt = "2031-01-01T00:00:00Z";
    base::json::Writer origin;
    origin.BeginObject()
        .Key("agent_id")
        .String("main")
        .Key("account_id")
        .String("wa")
        .Key("chat_id")
        .String("g@g.us")
        .Key("operation_id")
        .String(kOp)
        .Key("owns_operation")
        .Bool(true)
        .Key("lane_sequence")
        .Uint(1)
        .Key("generation")
        .Uint(1)
        .EndObject();
    lease_.OriginJSON = origin.Take();
    policy::AcceptedOperation op;
    op.ID = std::string(kOp);
    op.Kind = "agent_turn";
    op.State = "running";
    op.AccountID = "wa";
    op.ChatID = "g@g.us";
    op.AgentID = "main";
    op.LaneSequence = 1;
    op.Generation = 1;
    op.PrincipalJSON =
        R"({"account_id":"wa","channel":"whatsapp","chat_id":"g@g.us","chat_kind":"group","sender_id":"+15550002222","role":"trusted","local_session":false,"origin":"interactive"})";
    op.ConfigRevision = 1;
    op.JobID = "job-1";
    store_.snapshot.Job = lease_;
    store_.snapshot.Operation = op;
    store_.snapshot.Root = op;
    store_.snapshot.Generation = 1;
    Activate(Saved(1, Typed(kSource)));
    input_.Operation = op;
    input_.Message = {"wa", "g@g.us", "+15550002222", "group"};
    input_.ConfigurationRevision = 1;
  }

  // Makes `saved` the store's active configuration and the running one.
  void Activate(const configuration::SavedConfiguration& saved) {
    store_.snapshot.Configuration = saved;
    auto running = configuration::Running::FromActive(saved.JSON, &saved);
    ASSERT_TRUE(running.ok());
    if (!config_runtime_) {
      config_runtime_ = configuration::Runtime::New(*running).value();
    } else {
      ASSERT_TRUE(config_runtime_->Publish(*running).ok());
    }
  }

  std::vector<Mounted> Mounts() {
    Mounted search = Mount(Describe("Web.search", "read_only"),
                           [this](const base::Context&, const Invocation& inv,
                                  std::string_view args) -> base::Result<std::string> {
                             ++calls_["Web.search"];
                             seen_args_ = std::string(args);
                             if (on_search_) return on_search_(inv);
                             return std::string(R"({"found":)") + std::string(args) + "}";
                           });
    Mounted checked = Mount(Describe("Web.fetch", "read_only"),
                            [this](const base::Context&, const Invocation&,
                                   std::string_view) -> base::Result<std::string> {
                              ++calls_["Web.fetch"];
                              return std::string("{}");
                            });
    checked.Validate = [](const base::Context&, const Invocation&, std::string_view args) {
      if (args.find("bad") != std::string_view::npos) {
        return base::Status(base::Error::Message("q must not be bad"));
      }
      return base::Status();
    };
    Mounted send =
        Mount(Describe("Workspace.note.send", "external_write", "not_required"),
              [this](const base::Context& ctx, const Invocation& inv,
                     std::string_view) -> base::Result<std::string> {
                ++calls_["Workspace.note.send"];
                if (on_send_) return on_send_(ctx, inv);
                return std::string(R"({"id":"m1","_quorvel_image":{"png_base64":"AA"}})");
              });
    send.Validate = Ok;
    send.Preflight = [this](const base::Context&, const Invocation&, std::string_view) {
      return preflight_;
    };
    Mounted remove = Mount(Describe("Workspace.note.delete", "destructive"),
                           [this](const base::Context&, const Invocation&,
                                  std::string_view) -> base::Result<std::string> {
                             ++calls_["Workspace.note.delete"];
                             return std::string("{}");
                           });
    remove.Validate = Ok;
    remove.Preflight = Ok;
    remove.Preview = [](const base::Context&, const Invocation&,
                        const Approval&) -> base::Result<ApprovalPreview> {
      return ApprovalPreview();
    };
    Mounted ping = Mount(Describe("Web.ping", "read_only"),
                         [](const base::Context&, const Invocation&,
                            std::string_view args) -> base::Result<std::string> {
                           return "{\"args\":" + std::string(args) + "}";
                         });
    ping.Descriptor.Input = R"({"type":"null"})";
    return {search, checked, send, remove, ping};
  }

  Config MakeConfig() {
    Config c;
    c.Store = &store_;
    c.Runtime = config_runtime_.get();
    c.CheckControl = [this](const base::Context&) {
      return control_ok_ ? base::Status() : base::Status(base::Error::Message("control lost"));
    };
    c.Mounts = Mounts();
    c.Clock = [] { return kNow; };
    return c;
  }

  std::unique_ptr<Runtime> Make() { return Runtime::New(MakeConfig()).value(); }

  base::Result<ToolAnswer> Call(const Runtime& rt, std::string_view name, std::string_view args,
                                const base::Context& ctx = kCtx) {
    return rt.InvokeConversationTool(ctx, input_, kRun, name, args);
  }

  FakeStore store_;
  std::unique_ptr<configuration::Runtime> config_runtime_;
  policy::DurableJob lease_;
  ExecutionInput input_;
  bool control_ok_ = true;
  base::Status preflight_;
  std::map<std::string, int> calls_;
  std::string seen_args_;
  std::function<base::Result<std::string>(const Invocation&)> on_search_;
  std::function<base::Result<std::string>(const base::Context&, const Invocation&)> on_send_;
};

TEST_F(RuntimeTest, NewChecksEachExecutionContract) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    const base::Sentinel& want;
  } kCases[] = {
      {"no store", [](Config& c) { c.Store = nullptr; }, ErrMount},
      {"no configuration runtime", [](Config& c) { c.Runtime = nullptr; }, ErrMount},
      {"no control check", [](Config& c) { c.CheckControl = nullptr; }, ErrMount},
      {"mount without call", [](Config& c) { c.Mounts[0].Call = nullptr; }, ErrMount},
      {"same path twice", [](Config& c) { c.Mounts.push_back(c.Mounts[0]); }, ErrMount},
      {"host bridge for another path",
       [](Config& c) { c.Mounts[0].Descriptor.Spec.Executor = "host_bridge"; }, ErrMount},
      {"runner executor", [](Config& c) { c.Mounts[0].Descriptor.Spec.Executor = "runner"; },
       ErrMount},
      {"timeout 0", [](Config& c) { c.Mounts[0].Descriptor.Spec.TimeoutMS = 0; }, ErrMount},
      {"destructive without preview", [](Config& c) { c.Mounts[3].Preview = nullptr; }, ErrMount},
      {"effectful without preflight", [](Config& c) { c.Mounts[2].Preflight = nullptr; }, ErrMount},
      {"read-only but approval required without validate",
       [](Config& c) { c.Mounts[0].Descriptor.Spec.HIL = "required"; }, ErrMount},
      {"descriptor without implementation digest",
       [](Config& c) { c.Mounts[0].Descriptor.Spec.ImplementationDigest = ""; },
       toolregistry::ErrRegistry},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = MakeConfig();
    c.change(config);
    auto got = Runtime::New(std::move(config));
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want));
  }
  // "not_required" needs no preview whatever the risk; read-only needs no hooks.
  Config config = MakeConfig();
  ASSERT_EQ(config.Mounts[2].Descriptor.Spec.HIL, "not_required");
  EXPECT_FALSE(config.Mounts[2].Preview);
  Mounted host = Mount(Describe("Host.files.read_text", "read_only"), config.Mounts[4].Call);
  host.Descriptor.Spec.Executor = "host_bridge";
  config.Mounts.push_back(host);
  EXPECT_TRUE(Runtime::New(std::move(config)).ok());
}

TEST_F(RuntimeTest, ArgumentsAreCheckedAndCanonical) {
  auto rt = Make();
  const struct {
    const char* name;
    const char* tool;
    std::string args;
    std::string want;
  } kCases[] = {
      {"array", "Web.search", "[1]",
       R"({"code":"invalid_tool_input","error":"tool arguments must be an object"})"},
      {"null", "Web.search", " null ",
       R"({"code":"invalid_tool_input","error":"tool arguments must be an object"})"},
      {"not JSON", "Web.search", "{",
       R"({"code":"invalid_tool_input","error":"tool arguments must be an object"})"},
      {"no canonical form", "Web.search", R"({"q":1e400})",
       R"({"code":"invalid_tool_input","error":"invalid tool arguments","input_hint":{"properties":{"q":{"type":"string"}},"truncated":false,"type":"object"},"tool":"Web.search"})"},
      {"validate fails", "Web.fetch", R"({"q":"bad"})",
       R"({"code":"invalid_tool_input","error":"q must not be bad","input_hint":{"properties":{"q":{"type":"string"}},"truncated":false,"type":"object"},"tool":"Web.fetch"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(*rt, c.tool, c.args);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_FALSE(answer->Success);
    EXPECT_EQ(answer->Output, c.want);
  }
  EXPECT_EQ(calls_["Web.search"], 0);
  EXPECT_EQ(calls_["Web.fetch"], 0);

  // Arguments reach the handler in canonical form; the output is canonical too.
  auto ok = Call(*rt, "Web__search", "{ \"q\" : \"x\", \"a\": [1, 2.50] }");
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->Success);
  EXPECT_EQ(seen_args_, R"({"a":[1,2.5],"q":"x"})");
  EXPECT_EQ(ok->Output, R"({"found":{"a":[1,2.5],"q":"x"}})");
  // A tool whose schema takes null accepts null.
  auto null_tool = Call(*rt, "Web.ping", "null");
  ASSERT_TRUE(null_tool.ok());
  EXPECT_TRUE(null_tool->Success);
  EXPECT_EQ(null_tool->Output, R"({"args":null})");
}

TEST_F(RuntimeTest, PreflightApprovalAndHandlerFailures) {
  auto rt = Make();
  preflight_ = base::Error::Message("mailbox offline");
  auto refused = Call(*rt, "Workspace.note.send", R"({"to":"x"})");
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->Output,
            R"({"code":"tool_failed","error":"mailbox offline","tool":"Workspace.note.send"})");
  EXPECT_TRUE(store_.effects.empty());  // no record before dispatch
  preflight_ = base::Status();

  // An approval-required call is pending, never dispatched.
  auto pending = Call(*rt, "Workspace.note.delete", R"({"id":"m1"})");
  ASSERT_TRUE(pending.ok());
  EXPECT_FALSE(pending->Success);
  EXPECT_NE(pending->Output.find(R"("code":"approval_required")"), std::string::npos);
  EXPECT_NE(pending->Output.find(R"("tool":"Workspace.note.delete")"), std::string::npos);
  EXPECT_EQ(calls_["Workspace.note.delete"], 0);
  auto view = rt->view(kCtx, kRun, input_);
  ASSERT_TRUE(view.ok());
  auto inv = rt->invocation(kCtx, input_, kRun, view->Paths());
  ASSERT_TRUE(inv.ok());
  auto core =
      rt->invokeMounted(kCtx, *inv, *view, view->Descriptor("Workspace.note.delete").value(), "{}");
  ASSERT_FALSE(core.ok());
  EXPECT_NE(core.error().As<ApprovalPending>(), nullptr);
  EXPECT_TRUE(store_.effects.empty());  // nothing was begun for it

  // The handler's own errors.
  on_search_ = [](const Invocation&) -> base::Result<std::string> {
    return base::Error::Message("index unavailable");
  };
  auto failed = Call(*rt, "Web.search", "{}");
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->Output,
            R"({"code":"tool_failed","error":"index unavailable","tool":"Web.search"})");
  on_search_ = [](const Invocation&) -> base::Result<std::string> {
    return NewInputError("q is required");
  };
  auto invalid = Call(*rt, "Web.search", "{}");
  ASSERT_TRUE(invalid.ok());
  EXPECT_NE(invalid->Output.find(R"("code":"invalid_tool_input","error":"q is required")"),
            std::string::npos);
  on_search_ = [](const Invocation&) -> base::Result<std::string> {
    return std::string("not json");
  };
  EXPECT_TRUE(Call(*rt, "Web.search", "{}").Is(ErrMount));
}

TEST_F(RuntimeTest, GuardedEffects) {
  auto rt = Make();
  // A failure that left no effect: the record is "failed" and the next call runs again.
  on_send_ = [](const base::Context&, const Invocation&) -> base::Result<std::string> {
    return NewDefinitelyNotApplied(base::Error::Message("smtp refused"));
  };
  auto unapplied = Call(*rt, "Workspace.note.send", R"({"to":"a"})");
  ASSERT_TRUE(unapplied.ok());
  EXPECT_EQ(unapplied->Output,
            R"({"code":"tool_failed","error":"smtp refused","tool":"Workspace.note.send"})");
  ASSERT_EQ(store_.effects.size(), 1u);
  EXPECT_EQ(store_.effects.begin()->second.state, "failed");

  // Success: completed, retained without previews; a repeat is answered from the ledger.
  on_send_ = nullptr;
  auto sent = Call(*rt, "Workspace.note.send", R"({"to":"a"})");
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent->Success);
  EXPECT_NE(sent->Output.find("_quorvel_image"), std::string::npos);  // the live caller's copy
  EXPECT_EQ(calls_["Workspace.note.send"], 2);
  EXPECT_EQ(store_.effects.begin()->second.state, "completed");
  auto repeated = Call(*rt, "Workspace.note.send", R"({"to":"a"})");
  ASSERT_TRUE(repeated.ok());
  EXPECT_TRUE(repeated->Success);
  EXPECT_EQ(calls_["Workspace.note.send"], 2);
  EXPECT_EQ(repeated->Output.find("_quorvel_image"), std::string::npos);
  EXPECT_NE(repeated->Output.find("preview_not_retained"), std::string::npos);

  // Any other failure may have taken effect: ambiguous, and the next call is refused.
  on_send_ = [](const base::Context&, const Invocation&) -> base::Result<std::string> {
    return base::Error::Message("connection reset");
  };
  auto ambiguous = Call(*rt, "Workspace.note.send", R"({"to":"b"})");
  ASSERT_TRUE(ambiguous.ok());
  EXPECT_EQ(
      ambiguous->Output,
      R"({"code":"tool_failed","error":"non-idempotent tool effect may have executed and requires reconciliation before retry: connection reset","tool":"Workspace.note.send"})");
  auto blocked = Call(*rt, "Workspace.note.send", R"({"to":"b"})");
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ(
      blocked->Output,
      R"({"code":"tool_failed","error":"tool effect requires exact retained identity and reconciliation","tool":"Workspace.note.send"})");
  EXPECT_EQ(calls_["Workspace.note.send"], 3);
}

TEST_F(RuntimeTest, MetaToolsAndNames) {
  auto rt = Make();
  const struct {
    const char* name;
    const char* tool;
    const char* args;
    bool success;
    const char* contains;
  } kCases[] = {
      {"call by canonical name", "tool__call", R"({"name":"Web.search","arguments":{"q":"x"}})",
       true, R"({"found":{"q":"x"}})"},
      {"call without arguments", "tool__call", R"({"name":"Web.search"})", false,
       "tool.call requires name and arguments"},
      {"call naming a meta tool resolves it as a tool", "tool__call",
       R"({"name":"tool__search","arguments":{"query":"x"}})", false,
       R"({"code":"tool_failed","error":"unknown tool"})"},
      {"search", "tool__search", R"({"query":"search","limit":50})", true,
       R"("name":"Web.search")"},
      {"search without query", "tool__search", R"({"limit":2})", false,
       "tool.search requires query"},
      {"search with a negative limit", "tool__search", R"({"query":"x","limit":-1})", false,
       "tool.search requires query"},
      {"describe", "tool__describe", R"({"name":"Web__search"})", true, "name_not_found"},
      {"describe by path", "tool__describe", R"({"name":"Web.search"})", true,
       R"("name":"Web.search")"},
      {"describe without name", "tool__describe", "{}", false, "tool.describe requires name"},
      {"batch", "tool__batch_call", R"({"calls":[]})", false, R"("code":"preflight_failed")"},
      {"unknown", "Mail.read", "{}", false, R"({"code":"tool_failed","error":"unknown tool"})"},
      {"unknown wire name", "Mail__read", "{}", false,
       R"({"code":"tool_failed","error":"unknown tool"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto answer = Call(*rt, c.tool, c.args);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->Success, c.success) << answer->Output;
    EXPECT_NE(answer->Output.find(c.contains), std::string::npos) << answer->Output;
  }
}

TEST_F(RuntimeTest, AuthorityIsCheckedAtEveryCall) {
  auto rt = Make();
  ASSERT_TRUE(Call(*rt, "Web.search", "{}")->Success);

  // A new revision activated during the turn: every later call of the turn fails.
  std::string demoted(kSource);
  demoted.replace(demoted.find(R"("+15550002222": "trusted")"), 25, R"("+15550002222": "member" )");
  Activate(Saved(2, Typed(demoted)));
  EXPECT_TRUE(Call(*rt, "Web.search", "{}").Is(policy::ErrAuthority));
  EXPECT_EQ(calls_["Web.search"], 1);
}

TEST_F(RuntimeTest, ControlAuthorityIsCheckedBeforeAndAfter) {
  auto rt = Make();
  control_ok_ = false;
  auto lost = Call(*rt, "Web.search", "{}");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "control lost");
  EXPECT_EQ(calls_["Web.search"], 0);

  // The control check after the handler withholds the output of a completed effect.
  control_ok_ = true;
  on_send_ = [this](const base::Context&, const Invocation&) -> base::Result<std::string> {
    control_ok_ = false;
    return std::string(R"({"id":"m2"})");
  };
  auto withheld = Call(*rt, "Workspace.note.send", R"({"to":"c"})");
  ASSERT_FALSE(withheld.ok());
  EXPECT_EQ(store_.effects.begin()->second.state, "completed");
}

TEST_F(RuntimeTest, HandlersRecheckTheCompletedInvocation) {
  auto rt = Make();
  base::Status before, after;
  on_search_ = [&](const Invocation& inv) -> base::Result<std::string> {
    before = inv.CheckCurrent(kCtx);
    std::string changed(kSource);
    changed.replace(changed.find(R"("roles": ["trusted"])"), 20, R"("roles": ["member"] )");
    Activate(Saved(2, Typed(changed)));
    after = inv.CheckCurrent(kCtx);
    EXPECT_EQ(inv.AgentID, "main");
    EXPECT_EQ(inv.Grants,
              (std::vector<std::string>{"Web.fetch", "Web.ping", "Web.search",
                                        "Workspace.note.delete", "Workspace.note.send"}));
    return std::string("{}");
  };
  ASSERT_TRUE(Call(*rt, "Web.search", "{}").ok());
  EXPECT_TRUE(before.ok()) << before.message();
  EXPECT_TRUE(after.Is(policy::ErrAuthority));
  EXPECT_TRUE(Invocation().CheckCurrent(kCtx).Is(policy::ErrAuthority));
}

TEST_F(RuntimeTest, EndedContextWhileTheHandlerRuns) {
  auto rt = Make();
  base::CancelScope turn = base::WithCancel(kCtx);
  on_send_ = [&](const base::Context& ctx, const Invocation&) -> base::Result<std::string> {
    turn.Cancel();
    EXPECT_FALSE(ctx.Err().ok());  // the handler's context ends with the caller's
    return base::Error(base::ErrCanceled);
  };
  auto answer = Call(*rt, "Workspace.note.send", R"({"to":"d"})", turn);
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().Is(base::ErrCanceled));
  // The outcome was still recorded.
  ASSERT_EQ(store_.effects.size(), 1u);
  EXPECT_EQ(store_.effects.begin()->second.state, "ambiguous");
}

}  // namespace
}  // namespace quorvel::toolruntime

namespace quorvel::toolruntime {
namespace {

TEST_F(RuntimeTest, ScopedApprovalIsDecidedByTheMount) {
  Config config = MakeConfig();
  Mounted& remove = config.Mounts[3];
  remove.Descriptor.Spec.HIL = "scoped";
  bool ask = false;
  remove.ApprovalRequired = [&](const base::Context&, const Invocation&,
                                std::string_view) -> base::Result<bool> { return ask; };
  auto rt = Runtime::New(std::move(config)).value();
  auto ran = Call(*rt, "Workspace.note.delete", R"({"id":"m1"})");
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->Success) << ran->Output;
  EXPECT_EQ(calls_["Workspace.note.delete"], 1);
  ask = true;
  auto pending = Call(*rt, "Workspace.note.delete", R"({"id":"m2"})");
  ASSERT_TRUE(pending.ok());
  EXPECT_NE(pending->Output.find(R"("code":"approval_required")"), std::string::npos);
  EXPECT_EQ(calls_["Workspace.note.delete"], 1);
}

}  // namespace
}  // namespace quorvel::toolruntime
