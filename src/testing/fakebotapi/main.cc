// fake-telegram-bot-api [--token <T>]... [--log <file>]
//
// The fake Telegram Bot API of the tests (testing/fake_bot_api.h) as a program, for tests
// and for trying the service without Telegram. It serves the Bot API on one free port of
// 127.0.0.1 and a control API on another, printing "port=<n>" and then "control_port=<n>"
// before either takes a request. Each --token registers a bot; with --log every Bot API call
// is appended to the file as one JSON line as it arrives. It runs until SIGTERM or SIGINT.
//
// The control API stays up while the Bot API listener is stopped:
//   POST /fake/messages {"token", "chat_id", "from_id", "text"[, "chat_type", "message_id"]}
//     queues a text message update (a private chat unless "chat_type" says otherwise) and
//     answers {"update_id", "message_id"};
//   POST /fake/updates {"token", "update"} queues the raw update (its "update_id" is kept;
//     one is given when it has none) and answers {"update_id"};
//   GET /fake/calls[?method=M] answers the recorded calls (of method M) in arrival order,
//     each with its arrival time in Unix milliseconds ("at_ms") and its "params";
//   POST /fake/faults {"kind"[, "method", "count", "status", "body"]}: the next "count"
//     (default 1) calls of "method" are read and closed ("read_close"), held until released
//     ("hold") or answered "status" with "body" ("reply"); "stop_listening" and
//     "resume_listening" act at once on the Bot API listener;
//   POST /fake/release answers every held call and every waiting long poll at once.
// Exit codes: 0 after a signal, 2 for bad arguments or an unwritable log.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "testing/fake_bot_api.h"
#include "testing/http_server.h"

namespace {

using quorvel::testing::BotAPICall;
using quorvel::testing::BotAPIFault;
using quorvel::testing::FakeBotAPI;
using quorvel::testing::HTTPReply;
using quorvel::testing::HTTPRequest;
using Json = nlohmann::json;

int Usage() {
  std::fprintf(stderr, "usage: fake-telegram-bot-api [--token <T>]... [--log <file>]\n");
  return 2;
}

// A call as the control API and the log show it; the bot token is left out.
Json CallJSON(const BotAPICall& call) {
  Json params = Json::object();
  const bool json_body = call.content_type.rfind("application/json", 0) == 0;
  for (const auto& f : call.fields) {
    Json value = json_body ? Json::parse(f.value, nullptr, false) : Json(f.value);
    if (value.is_discarded()) value = f.value;
    params[f.name] = value;
  }
  const int64_t at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            call.at.time_since_epoch())
                            .count();
  Json out = {{"arrival", call.arrival},       {"at_ms", at_ms}, {"method", call.method},
              {"connection", call.connection}, {"sequence", call.sequence},
              {"answered", call.answered},     {"params", params}};
  if (!call.path.empty()) out["path"] = call.path;
  return out;
}

HTTPReply Answer(int status, const Json& body) { return HTTPReply{status, body.dump()}; }

// The query value of `name` in a request target (no percent decoding: method names need none).
std::string Query(const std::string& target, const std::string& name) {
  size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t at = 0;
  while (at <= rest.size()) {
    size_t end = rest.find('&', at);
    if (end == std::string::npos) end = rest.size();
    std::string pair = rest.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

class Control {
 public:
  Control(FakeBotAPI& fake, std::set<std::string> tokens) : fake_(fake), tokens_(std::move(tokens)) {}

  HTTPReply Handle(const HTTPRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method == "GET" && path == "/fake/calls") return Calls(Query(r.target, "method"));
    if (r.method != "POST") return Answer(404, {{"error", "not found"}});
    if (path == "/fake/release") {
      fake_.ReleaseHeld();
      return Answer(200, {{"released", true}});
    }
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Answer(400, {{"error", "the body is not a JSON object"}});
    if (path == "/fake/messages") return Message(body);
    if (path == "/fake/updates") return Update(body);
    if (path == "/fake/faults") return Fault(body);
    return Answer(404, {{"error", "not found"}});
  }

 private:
  HTTPReply Calls(const std::string& method) {
    Json out = Json::array();
    for (const BotAPICall& call : fake_.Calls()) {
      if (method.empty() || call.method == method) out.push_back(CallJSON(call));
    }
    return Answer(200, out);
  }

  bool KnownToken(const Json& body) {
    auto t = body.find("token");
    return t != body.end() && t->is_string() && tokens_.count(t->get<std::string>()) > 0;
  }

  HTTPReply Message(const Json& body) {
    if (!KnownToken(body)) return Answer(400, {{"error", "\"token\" names no registered bot"}});
    for (const char* key : {"chat_id", "from_id"}) {
      if (!body.contains(key) || !body[key].is_number_integer()) {
        return Answer(400, {{"error", std::string("\"") + key + "\" must be an integer"}});
      }
    }
    if (!body.contains("text") || !body["text"].is_string()) {
      return Answer(400, {{"error", "\"text\" must be a string"}});
    }
    std::string type = body.value("chat_type", std::string("private"));
    std::lock_guard<std::mutex> lock(mu_);
    int64_t message = next_message_++;
    if (body.contains("message_id")) {
      if (!body["message_id"].is_number_integer()) {
        return Answer(400, {{"error", "\"message_id\" must be an integer"}});
      }
      message = body["message_id"].get<int64_t>();
    }
    const int64_t update = next_update_++;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    Json chat = {{"id", body["chat_id"]}, {"type", type}};
    if (type != "private") chat["title"] = "Group";
    Json raw = {{"update_id", update},
                {"message",
                 {{"message_id", message},
                  {"date", now},
                  {"chat", chat},
                  {"from", {{"id", body["from_id"]}, {"is_bot", false}, {"first_name", "User"}}},
                  {"text", body["text"]}}}};
    fake_.EnqueueUpdate(raw.dump(), update);
    return Answer(200, {{"update_id", update}, {"message_id", message}});
  }

  HTTPReply Update(const Json& body) {
    if (!KnownToken(body)) return Answer(400, {{"error", "\"token\" names no registered bot"}});
    auto u = body.find("update");
    if (u == body.end() || !u->is_object()) {
      return Answer(400, {{"error", "\"update\" must be an object"}});
    }
    Json raw = *u;
    std::lock_guard<std::mutex> lock(mu_);
    if (!raw.contains("update_id")) raw["update_id"] = next_update_;
    int64_t id = 0;
    if (raw["update_id"].is_number_integer()) {
      id = raw["update_id"].get<int64_t>();
      next_update_ = std::max(next_update_, id + 1);
    }
    fake_.EnqueueUpdate(raw.dump());
    return Answer(200, {{"update_id", raw["update_id"]}});
  }

  HTTPReply Fault(const Json& body) {
    const std::string kind = body.value("kind", std::string());
    if (kind == "stop_listening") {
      fake_.StopListening();
      return Answer(200, {{"listening", false}});
    }
    if (kind == "resume_listening") {
      fake_.ResumeListening();
      return Answer(200, {{"listening", true}});
    }
    const std::string method = body.value("method", std::string());
    if (method.empty()) return Answer(400, {{"error", "\"method\" is required"}});
    const Json count = body.value("count", Json(1));
    if (!count.is_number_integer() || count.get<int64_t>() < 1) {
      return Answer(400, {{"error", "\"count\" must be a positive integer"}});
    }
    BotAPIFault fault;
    if (kind == "read_close") {
      fault.kind = BotAPIFault::Kind::kReadAndClose;
    } else if (kind == "hold") {
      fault.kind = BotAPIFault::Kind::kHold;
    } else if (kind == "reply") {
      fault.kind = BotAPIFault::Kind::kReply;
      const Json status = body.value("status", Json(200));
      if (!status.is_number_integer()) return Answer(400, {{"error", "\"status\" must be an integer"}});
      fault.status = status.get<int>();
      const Json answer = body.value("body", Json(""));
      fault.body = answer.is_string() ? answer.get<std::string>() : answer.dump();
    } else {
      return Answer(400, {{"error", "\"kind\" is not a known fault"}});
    }
    fake_.InjectFault(method, count.get<int>(), fault);
    return Answer(200, {{"method", method}, {"kind", kind}, {"count", count}});
  }

  FakeBotAPI& fake_;
  const std::set<std::string> tokens_;
  std::mutex mu_;
  int64_t next_update_ = 100001;
  int64_t next_message_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> tokens;
  std::string log_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--token") {
      tokens.insert(value);
    } else if (arg == "--log") {
      log_path = value;
    } else {
      return Usage();
    }
  }
  std::unique_ptr<std::ofstream> log;
  if (!log_path.empty()) {
    log = std::make_unique<std::ofstream>(log_path, std::ios::app | std::ios::binary);
    if (!*log) {
      std::fprintf(stderr, "fake-telegram-bot-api: cannot write the log %s\n", log_path.c_str());
      return 2;
    }
  }
  // Signals are taken by sigwait below, never by the servers' threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  FakeBotAPI fake;
  int64_t bot_id = 7000000001;
  for (const std::string& token : tokens) {
    Json user = {{"id", bot_id++}, {"is_bot", true}, {"first_name", "Fake Bot"},
                 {"username", "fake_bot"}};
    fake.AddBot(token, user.dump());
  }
  if (log) {
    std::ofstream* out = log.get();
    fake.SetRecorder([out](const BotAPICall& call) {
      *out << CallJSON(call).dump() << '\n';
      out->flush();
    });
  }
  Control control(fake, tokens);
  quorvel::testing::HTTPServerOptions options;
  quorvel::testing::HTTPServer server(
      [&control](const HTTPRequest& r) { return control.Handle(r); }, options);
  const std::string origin = fake.Origin();
  std::printf("port=%s\ncontrol_port=%d\n", origin.substr(origin.rfind(':') + 1).c_str(),
              server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  fake.ReleaseHeld();
  return 0;
}
