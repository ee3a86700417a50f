// Test support: our own small stand-in for the Telegram Bot API on 127.0.0.1 (an ephemeral
// port), with the origin "http://127.0.0.1:PORT".
//
// It serves POST /bot<token>/<method> for the JSON methods and the uploads (JSON bodies and
// multipart forms) and GET /file/bot<token>/<path> for downloads, on keep-alive connections.
// Bots are registered by token with the user getMe answers; an unknown token gets 401.
// getUpdates behaves as Telegram's: an offset drops older updates for good, at most `limit`
// come back in order, filtered by `allowed_updates`, and with nothing to give the request
// waits for an update or its timeout (which a test may cap). Sends and edits answer a message
// with a fresh integer message_id; deletions, reactions, commands, webhook removal, chat
// actions and callback answers answer true; getChatMember, getFile and downloads answer what
// the test scripted.
//
// Every request is recorded as it arrives; tests read or wait on the record. Faults apply to
// the next N calls of one method: a read request closed without an answer, the second
// request of a connection dropped, a request held until released, or a given answer. The
// listener can be stopped and resumed while open connections (a held long poll) carry on.
//
// Thread-safe. The destructor releases held requests and stops the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "testing/http_server.h"

namespace quorvel::testing {

// The name under which downloads are recorded and faulted.
inline constexpr char kBotAPIDownload[] = "download";

// One field of a recorded call: a member of a JSON body or a part of a multipart form.
struct BotAPIField {
  std::string name;
  std::string value;  // JSON: the member's raw JSON text; form: the part's bytes
  std::optional<std::string> filename;      // form parts that carry one
  std::optional<std::string> content_type;  // form parts that carry one
};

struct BotAPICall {
  uint64_t arrival = 0;  // 1, 2, ... in the order requests arrived
  std::chrono::system_clock::time_point at;  // when it arrived
  std::string method;    // the Bot API method, or kBotAPIDownload
  std::string token;
  std::string path;  // downloads: the file path
  std::string content_type;
  std::string body;
  std::vector<BotAPIField> fields;  // in the order sent
  uint64_t connection = 0;          // 1, 2, ... in the order connections were accepted
  int sequence = 0;                 // 1 for the first request on its connection
  bool answered = false;            // an answer was written back
};

struct BotAPIFault {
  enum class Kind {
    kReadAndClose,  // read the request, close the connection without answering
    kDropSecond,    // answer a connection's first request as usual, drop any later one
    kHold,          // leave the request unanswered until `ReleaseHeld`, then answer it
    kReply,         // answer `status` with `body` and `headers`
  };
  Kind kind = Kind::kReply;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeBotAPI {
 public:
  FakeBotAPI();
  ~FakeBotAPI();
  FakeBotAPI(const FakeBotAPI&) = delete;
  FakeBotAPI& operator=(const FakeBotAPI&) = delete;

  std::string Origin() const { return server_->URL(); }

  // Registers a bot; `user` is the raw JSON getMe answers and messages carry as "from".
  void AddBot(const std::string& token, std::string user);
  // Queues an update as raw JSON, malformed ones included. Its "update_id" is read from the
  // text when `id` is not given; an update without a readable one is never dropped by an
  // offset.
  void EnqueueUpdate(std::string raw, std::optional<int64_t> id = std::nullopt);
  // The longest a getUpdates request waits for an update, whatever its timeout.
  void SetPollCap(std::chrono::milliseconds cap);
  // The raw "result" of every later successful call of `method` (getChatMember, getFile).
  void SetResult(const std::string& method, std::string raw_result);
  // The bytes a download of `path` answers.
  void AddFile(const std::string& path, std::string bytes);
  // `fault` for the next `count` calls of `method` (or kBotAPIDownload).
  void InjectFault(const std::string& method, int count, BotAPIFault fault);
  // Lets every held request go on to its answer, and answers every waiting getUpdates at
  // once with what it has.
  void ReleaseHeld();
  // Called with every call as it is recorded (under the fake's lock: it must not call
  // back into the fake).
  void SetRecorder(std::function<void(const BotAPICall&)> recorder);
  // New connections are refused until `ResumeListening`; open ones carry on.
  void StopListening() { server_->StopListening(); }
  void ResumeListening() { server_->ResumeListening(); }

  std::vector<BotAPICall> Calls() const;
  // The record once it holds at least `n` calls, or the context's error.
  base::Result<std::vector<BotAPICall>> WaitCalls(const base::Context& ctx, size_t n) const;

 private:
  struct Update {
    std::optional<int64_t> id;
    std::vector<std::string> kinds;  // the update's member names
    std::string raw;
  };
  HTTPReply Handle(const HTTPRequest& request);
  // The answer of a call without a fault. REQUIRES: lock held on mu_.
  HTTPReply Answer(std::unique_lock<std::mutex>& lock, const BotAPICall& call);
  HTTPReply Updates(std::unique_lock<std::mutex>& lock, const BotAPICall& call);
  void MarkAnswered(uint64_t arrival);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, std::string> bots_;  // token -> user JSON
  std::deque<Update> updates_;
  std::chrono::milliseconds poll_cap_{std::chrono::minutes(1)};
  std::map<std::string, std::string> results_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<std::pair<int, BotAPIFault>>> faults_;
  uint64_t released_ = 0;  // generation of `ReleaseHeld`
  int64_t next_message_ = 1000;
  std::vector<BotAPICall> calls_;
  std::function<void(const BotAPICall&)> recorder_;
  std::unique_ptr<HTTPServer> server_;  // last: its threads use everything above
};

}  // namespace quorvel::testing
