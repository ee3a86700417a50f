#include "cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "api_client.h"
#include "control/configuration/errors.h"
#include "control/configuration/policy.h"
#include "control/configuration/startup_secrets.h"
#include "envelope.h"
#include "failures.h"
#include "help.h"
#include "start.h"
#include "testing/http_server.h"

namespace quorvel::cli {
namespace {

using Words = std::vector<std::string>;

TEST(Parse, CommandLines) {
  const EnvMap env = {{"HOME", "/home/u"}};
  const struct {
    const char* name;
    Words words;
    bool ok;
  } kCases[] = {
      {"nothing", {}, false},
      {"status", {"service", "status"}, true},
      {"output anywhere", {"service", "status", "--output", "json"}, true},
      {"output joined", {"--output=json", "service", "status"}, false},
      {"output yaml", {"--output", "yaml", "service", "status"}, false},
      {"output last", {"service", "status", "--output"}, false},
      {"home root", {"--home", "/", "service", "status"}, false},
      {"home dotdot", {"--home=/tmp/..", "service", "status"}, false},
      {"home doubled root", {"-home", "//", "service", "status"}, false},
      {"other config", {"--config", "/x.yaml", "service", "status"}, false},
      {"own config",
       {"--config", "/home/u/.quorvel/config/quorvel.yaml", "service", "status"},
       true},
      {"retry role", {"service", "retry-role", "control"}, true},
      {"retry role alone", {"service", "retry-role"}, false},
      {"retry role flag", {"service", "retry-role", "--x"}, false},
      {"logs", {"service", "logs", "-n", "20", "-f"}, true},
      {"logs bad count", {"service", "logs", "--lines", "x"}, false},
      {"status extra word", {"service", "status", "now"}, false},
      {"install flags", {"service", "install", "--force", "--no-start=true"}, true},
      {"foreground",
       {"service", "foreground", "--no-runners", "--no-transport", "--no-worker"},
       true},
      {"supervisor database", {"internal", "supervisor", "--database", "/other.db"}, false},
      {"foreground leftover", {"service", "foreground", "extra"}, false},
      {"undefined global", {"--nope", "service", "status"}, false},
      {"global without value", {"--home"}, false},
      {"word of no family", {"frobnicate", "now"}, false},
      {"lone dash dash", {"--home", "/h", "--", "service", "status"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    options o;
    base::Status s = parse(c.words, env, "/work", &o);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!s.ok()) {
      EXPECT_TRUE(s.Is(errArguments));
    }
  }
}

TEST(Parse, DefaultsAndValues) {
  options o;
  ASSERT_TRUE(parse({"service", "logs", "-n", "20", "-f", "--output", "json"},
                    {{"QUORVEL_HOME", ""}}, "/work/dir", &o)
                  .ok());
  EXPECT_EQ(o.home, "/work/dir");  // an empty QUORVEL_HOME is the working directory
  EXPECT_EQ(o.logLines, 20u);
  EXPECT_TRUE(o.logFollow);
  EXPECT_EQ(o.output, "json");

  options f;
  ASSERT_TRUE(parse({"--home", "h", "service", "foreground", "--database-key=k", "--no-runners",
                     "--transport-token", "t"},
                    {}, "/srv", &f)
                  .ok());
  EXPECT_EQ(f.home, "/srv/h");
  EXPECT_EQ(f.database, "/srv/h/state/quorvel.db");
  EXPECT_EQ(f.key, std::optional<std::string>("k"));
  EXPECT_TRUE(f.runners);
  EXPECT_FALSE(f.worker);
  EXPECT_EQ(f.transport, "t");
  EXPECT_TRUE(f.supervisor);

  options n;
  ASSERT_TRUE(parse({"service", "status"}, {}, "/srv", &n).ok());
  EXPECT_EQ(n.home, "/srv");  // neither HOME nor QUORVEL_HOME: "."
}

TEST(Help, Lookup) {
  auto help = [](const Words& w, bool* handled) {
    std::ostringstream out;
    base::Status s = writeCommandHelp(w, out, handled);
    return std::make_pair(s, out.str());
  };
  const struct {
    const char* name;
    Words words;
    bool handled;
    const char* starts;  // the text printed, or null for none
  } kCases[] = {
      {"nothing", {}, false, nullptr},
      {"help", {"help"}, true, "Quorvel multi-agent messaging runtime"},
      {"-h", {"-h"}, true, "Quorvel multi-agent messaging runtime"},
      {"help service", {"help", "service"}, true, "Start, stop, inspect"},
      {"service help", {"service", "help"}, true, "Start, stop, inspect"},
      {"help service install", {"help", "service", "install"}, true, "Install"},
      {"service nonsense --help", {"service", "nonsense", "--help"}, false, nullptr},
      {"config apply my.yaml --help", {"config", "apply", "my.yaml", "--help"}, true, "Apply"},
      {"config apply help", {"config", "apply", "help"}, false, nullptr},
      {"send --text -h", {"send", "--text", "-h"}, false, nullptr},
      {"home then service --help", {"--home", "/srv/h", "service", "--help"}, true, "Start, stop"},
      {"output json --help", {"--output", "json", "--help"}, true, "Quorvel multi-agent"},
      {"version --help", {"--version", "--help"}, true, "Quorvel multi-agent"},
      {"undocumented option", {"--nope", "--help"}, false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bool handled = false;
    auto [status, text] = help(c.words, &handled);
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(handled, c.handled);
    if (c.starts) {
      EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
    } else {
      EXPECT_TRUE(text.empty());
    }
  }
  bool handled = false;
  auto [status, text] = help({"help", "service", "nonsense"}, &handled);
  EXPECT_TRUE(handled);
  EXPECT_TRUE(status.Is(errArguments));
}

TEST(Help, CatalogueInvariants) {
  auto doc = base::json::Parse(helpCatalogJSON);
  ASSERT_TRUE(doc.ok());
  const base::json::Value* nodes = doc->Find("nodes");
  ASSERT_NE(nodes, nullptr);
  EXPECT_EQ(nodes->members.size(), 183u);
  size_t with_children = 0;
  for (const auto& [path, node] : nodes->members) {
    SCOPED_TRACE(path);
    const auto* children = node.Find("children");
    if (!children->items.empty()) ++with_children;
    for (const auto& c : children->items) {
      EXPECT_NE(nodes->Find(path.empty() ? c.text : path + " " + c.text), nullptr);
    }
    const auto* flags = node.Find("flags");
    EXPECT_TRUE(flags->Find("--output")->boolean);
    EXPECT_FALSE(flags->Find("-h")->boolean);
    EXPECT_NE(node.Find("text")->text.find("[default: human] [possible values: human, json]"),
              std::string::npos);
  }
  EXPECT_EQ(with_children, 36u);
}

std::string Emit(const std::string& format, const std::string& command, const std::string& raw) {
  std::ostringstream out;
  auto v = base::json::Parse(raw);
  EXPECT_TRUE(v.ok());
  EXPECT_TRUE(cliEmit(out, format, command, *v).ok());
  return out.str();
}

TEST(Envelope, RedactsAndEscapes) {
  EXPECT_EQ(Emit("json", "x", "null"),
            R"({"command":"x","data":null,"ok":true,"schema":"kelm.cli.v1"})"
            "\n");
  EXPECT_EQ(Emit("human", "x", "null"), "Completed.\n");
  EXPECT_EQ(Emit("human", "x", R"({"session_token":{"a":1},"note":"n"})"),
            "Note: n\nSession token: [redacted]\n");
  EXPECT_EQ(
      Emit("json", "x", R"({"Cookies":[1],"t":"<&>"})"),
      R"({"command":"x","data":{"Cookies":"[redacted]","t":"\u003c\u0026\u003e"},"ok":true,"schema":"kelm.cli.v1"})"
      "\n");
  EXPECT_EQ(Emit("human", "x", R"([{"a":1}])"), "•\n  A: 1\n");
}

TEST(Envelope, Counts) {
  const struct {
    const char* literal;
    int64_t want;
  } kCases[] = {{"3", 3}, {"3.0", 0}, {"-4", 0}, {"0", 0}, {"99999999999999999999", INT64_MAX}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.literal);
    base::json::Value v = base::json::Value::Number(c.literal);
    EXPECT_EQ(cliCount(&v), c.want);
  }
}

TEST(Envelope, FixedLayouts) {
  EXPECT_EQ(Emit("human", "config status", R"({"runtime_matches_active":true})"),
            "Active config: none\n  Running process        in sync\n"
            "  Canonical YAML bundle  DRIFTED\n  Exact source bundle    DRIFTED\n"
            "  Restart snapshot       DRIFTED\n");
  std::string jobs;
  for (int i = 0; i < 9; ++i) jobs += std::string(i ? "," : "") + R"({"kind":"k","attempts":2})";
  std::string queue = Emit("human", "operations queue",
                           R"({"health":{"queued":1},"attention_jobs":[)" + jobs + "]}");
  EXPECT_NE(queue.find("  …and 1 more\n"), std::string::npos) << queue;
  EXPECT_NE(queue.find("  k: unknown (attempt 2)\n"), std::string::npos);
  EXPECT_EQ(
      Emit(
          "human", "capability status",
          R"({"capabilities":[{"capability_id":"b","implementations":[{"readiness":"degraded"},{"readiness":"ready"}]},)"
          R"({"capability_id":"a","implementations":[{"readiness":"setup_required"}]}]})"),
      "Quorvel capabilities: 1/2 ready (rollout scopes are not runtime gates)\n"
      "  a                                  setup required\n"
      "  b                                  ready\n");
}

TEST(Failures, FinalMapping) {
  auto final_line = [](const base::Status& s, int* code) {
    std::ostringstream err;
    *code = FinalStatus(s, err);
    return err.str();
  };
  int code = 0;
  EXPECT_EQ(final_line(base::Status(), &code), "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(
      final_line(base::Error::Join({base::Error(base::ErrCanceled), base::Error::Message("x")}),
                 &code),
      "");
  EXPECT_EQ(code, 0);
  EXPECT_EQ(final_line(errDoctorFailed, &code), "");
  EXPECT_EQ(code, 2);
  EXPECT_EQ(final_line(errArguments, &code),
            "Invalid arguments. Run quorvel --help for available commands.\n");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(
      final_line(cliFailure("operations queue", "request", HTTPFailure(404, "gone")), &code),
      "Quorvel operations queue failed at request: Control returned HTTP 404; the endpoint or "
      "requested resource was not found.\n");
  base::Status twice =
      cliFailure("cmd", "open_runtime", cliFailure("cmd", "request", base::Error::Message("x")));
  EXPECT_EQ(final_line(twice, &code),
            "Quorvel cmd failed at request: request refused; check the command inputs and service "
            "logs.\n");
  EXPECT_EQ(final_line(cliFailure("service status", "request",
                                  NoSupervisor("service status", "/h")),
                       &code),
            "no Supervisor is running for /h\n");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(final_line(NotAvailable("doctor"), &code), "doctor is not available in this build\n");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(final_line(base::Error::Message("secret detail"), &code),
            "Quorvel lifecycle startup or joined shutdown failed\n");
  EXPECT_EQ(code, 1);
}

TEST(APIClient, FlagsAndEndpoints) {
  std::map<std::string, bool> confirm = {{"confirm", true}};
  auto got = cliFlags({"svc", "--confirm", "yes"}, confirm);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->positional, Words{"svc"});
  EXPECT_EQ(got->values["confirm"], "yes");
  EXPECT_EQ(cliFlags({"--confirm=yes"}, confirm)->values["confirm"], "yes");
  for (const Words& w : {Words{"--confirm", "a", "--confirm", "b"}, Words{"--confirm"},
                         Words{"-c", "yes"}, Words{"--other", "x"}, Words{"--"}}) {
    EXPECT_TRUE(cliFlags(w, confirm).Is(errArguments));
  }
  std::map<std::string, bool> flag = {{"all", false}};
  EXPECT_EQ(cliFlags({"--all"}, flag)->values["all"], "true");
  EXPECT_TRUE(cliFlags({"--all=true"}, flag).Is(errArguments));

  EXPECT_EQ(*EndpointFromListen("0.0.0.0:8790"), "http://127.0.0.1:8790");
  EXPECT_EQ(*EndpointFromListen("[::]:8790"), "http://[::1]:8790");
  EXPECT_EQ(*EndpointFromListen("192.168.1.5:8790"), "http://192.168.1.5:8790");
  EXPECT_FALSE(EndpointFromListen("localhost:8790").ok());
  EXPECT_FALSE(EndpointFromListen("").ok());
}

TEST(APIClient, RefusesMalformedEndpointsBeforeConnecting) {
  apiArguments a;
  a.path = "/api/v1/x";
  for (const char* e : {"", "ftp://h/", "http://", "http://u@h/", "http://h/?q=1", "http://h/#f"}) {
    SCOPED_TRACE(e);
    EXPECT_TRUE(cliAPIRequest(base::Context::Background(), e, "", a).Is(errArguments));
  }
}

TEST(APIClient, RepliesAndLimits) {
  std::string body;
  int status = 200;
  std::string seen;
  testing::HTTPServer server([&](const std::string& head, const std::string&) {
    seen = head.substr(0, head.find("\r\n"));
    return testing::HTTPReply{status, body, "text/plain"};
  });
  apiArguments a;
  a.path = "/api/v1/queue";
  body = std::string(8388608 - 2, ' ') + "{}";
  auto got = cliAPIRequest(base::Context::Background(), server.URL() + "/control/", "", a);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(seen, "GET /control/api/v1/queue HTTP/1.1");
  EXPECT_TRUE(got->value.is_object());
  body += " ";
  got = cliAPIRequest(base::Context::Background(), server.URL(), "", a);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Control response exceeds limit");
  body = "internal trouble";
  status = 500;
  got = cliAPIRequest(base::Context::Background(), server.URL(), "", a);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 500);
  EXPECT_EQ(got->value.text, "internal trouble");
  body = "  ";
  got = cliAPIRequest(base::Context::Background(), server.URL(), "", a);
  EXPECT_TRUE(got->value.is_null());
}

TEST(SupervisorStart, ChildEnvironmentReplacesTheSecrets) {
  options o{};  // value-initialised: GCC 12 -O3 otherwise sees the empty key as maybe unset
  o.key = "newkey";
  o.transport = "tok";
  std::vector<std::string> env = {"QUORVEL_DB_KEY=a", "PATH=/bin", "QUORVEL_DB_KEY=b"};
  EXPECT_EQ(ChildEnvironment(env, o),
            (std::vector<std::string>{"PATH=/bin", "QUORVEL_DB_KEY=newkey",
                                      "QUORVEL_TRANSPORT_TOKEN=tok"}));
  options none;
  EXPECT_EQ(ChildEnvironment(env, none), env);
}

TEST(SupervisorStart, RefusalClassIsTheFirstMatchingRow) {
  const base::Error in_stage = base::Error(configuration::ErrConfigurationPolicy)
                                   .Wrap("Control startup preparation refused");
  const struct {
    const char* name;
    base::Status failure;
    const char* want;
  } kCases[] = {
      {"policy refusal inside a stage", in_stage, "configuration"},
      {"compiler refusal", base::Error(configuration::ErrConfigurationCompiler), "configuration"},
      {"derivation refusal", base::Error(configuration::ErrRuntimeDerivation), "configuration"},
      {"startup secrets", base::Error(configuration::ErrStartupSecrets), "secrets"},
      {"unsafe durable path", base::Error(configuration::ErrAdmissionUnsafePath), "durable_path"},
      {"deadline before configuration",
       base::Error::Join({base::Error(configuration::ErrConfigurationPolicy),
                          base::Error(base::ErrDeadlineExceeded)}),
       "deadline"},
      {"anything else", base::Error::Message("disk full"), "validation"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusalClass(c.failure), c.want);
  }
}

}  // namespace
}  // namespace quorvel::cli
