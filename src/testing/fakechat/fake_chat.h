// Test support: a stand-in for a local OpenAI-compatible chat-completions server, on the
// system's HTTP server stack, listening on 127.0.0.1 (a given port or a free one).
//
// Every request is recorded and logged as one JSON line (method, path, headers, body).
// POST /v1/chat/completions is answered from a script of steps, one step per request in
// order, the last step repeating; without a script every answer is the default step (200
// with the content `kDefaultContent`). A step gives the status and either a raw body or the
// assistant's content and tool calls, optional usage, and may wait (a delay, or a hold
// until POST /fake/release) or close the connection after reading the request without
// answering. POST /fake/release releases every held request and answers
// {"released": <count>}.
//
// Thread-safe. Stopping (or destroying) the fake releases held requests and ends delays.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "httpserver/http.h"

namespace quorvel::fakechat {

// The content of the default answer.
inline constexpr char kDefaultContent[] =
    R"({"kind":"text","text":"Hello from the fake model.","reaction":"","reply_to_trigger":false})";

struct FakeToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// One scripted answer. JSON form (every member optional): {"status": 200, "body": "<raw
// answer body>", "content": "<text>" or null, "tool_calls": [{"id", "name",
// "arguments"}], "usage": {...}, "delay_ms": 0, "hold": false, "close": false}. Content
// defaults to `kDefaultContent`, or to null when tool calls are given.
struct FakeStep {
  int status = 200;
  std::optional<std::string> body;                       // sent verbatim when set
  std::optional<std::string> content = kDefaultContent;  // none: "content": null
  std::vector<FakeToolCall> tool_calls;
  std::optional<std::string> usage;  // a JSON value, sent as "usage"
  int64_t delay_ms = 0;
  bool hold = false;
  bool close = false;
};

// Reads a script: a JSON array of step objects (or one object). An error names the step and
// member at fault.
base::Result<std::vector<FakeStep>> ParseScript(std::string_view json);

// The answer body a step without a raw body gives, for a request naming `model`.
std::string AnswerBody(const FakeStep& step, std::string_view model, uint64_t number);

struct FakeRequest {
  std::string method;
  std::string path;
  httpserver::Headers headers;
  std::string body;
  // The first value of header `name` (any case), or none.
  std::optional<std::string> Header(std::string_view name) const;
};

class FakeChatCompletions {
 public:
  struct Options {
    int port = 0;  // 0: a free port
    std::vector<FakeStep> script;
    // Gets every log line (no newline); none: lines are not written anywhere.
    std::function<void(const std::string& line)> log;
  };

  // Listens and serves on its own thread. The listen error when the port is taken.
  static base::Result<std::unique_ptr<FakeChatCompletions>> Start(Options options);
  ~FakeChatCompletions();
  FakeChatCompletions(const FakeChatCompletions&) = delete;
  FakeChatCompletions& operator=(const FakeChatCompletions&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // Every request so far, in arrival order.
  std::vector<FakeRequest> Requests() const;
  // Requests to the chat-completions path so far.
  size_t Completions() const;
  // The most chat-completions requests read and not yet answered at one time so far. A
  // request counts until its answer is about to be written (or its connection dropped), so
  // a client's next request after reading an answer never overlaps it.
  size_t MaxInFlight() const;
  // Waits (at most `limit`) until `n` requests are held; false when they are not.
  bool WaitHeld(size_t n, std::chrono::milliseconds limit) const;
  // Releases every held request; returns how many.
  size_t Release();
  // Releases everything and stops serving; waits for the server's thread.
  void Stop();

 private:
  explicit FakeChatCompletions(Options options);
  void Handle(httpserver::Request& request, httpserver::ResponseWriter& response);
  void Log(const FakeRequest& request);

  Options options_;
  int port_ = 0;
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<FakeRequest> requests_;
  size_t completions_ = 0;
  size_t held_ = 0;
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 0;
  uint64_t release_generation_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvel::fakechat
