// Test support: a scripted stand-in for the control service's transport endpoints on
// 127.0.0.1. Every request is recorded (path, authorisation, body); the answer comes from
// the script, by default 202 with {} for the ingest-like endpoints, 200 with {} otherwise and
// {"groups":[]} for the ready request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "testing/http_server.h"

namespace quorvel::telegramaccount::testsupport {

struct Posted {
  std::string path;
  std::string authorization;
  std::string body;
  base::json::Value json() const {
    auto v = base::json::Parse(body);
    return v.ok() ? *v : base::json::Value();
  }
};

class ScriptedControl {
 public:
  // Returns the reply for a request; `seen` counts earlier requests to the same path.
  using Script = std::function<testing::HTTPReply(const Posted& request, int seen)>;

  ScriptedControl() {
    testing::HTTPServerOptions options;
    server_ = std::make_unique<testing::HTTPServer>(
        [this](const testing::HTTPRequest& r) { return Handle(r); }, options);
  }
  ~ScriptedControl() { server_.reset(); }

  std::string URL() const { return server_->URL(); }
  void SetScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  std::vector<Posted> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<Posted> To(const std::string& path) const {
    std::vector<Posted> out;
    for (auto& r : Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Waits (up to a minute) until `done` holds over the record.
  bool WaitFor(const std::function<bool(const std::vector<Posted>&)>& done) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return done(requests_); });
  }
  bool WaitCount(const std::string& path, size_t n) const {
    return WaitFor([&](const std::vector<Posted>& all) {
      size_t c = 0;
      for (auto& r : all) c += r.path == path;
      return c >= n;
    });
  }

 private:
  testing::HTTPReply Handle(const testing::HTTPRequest& r) {
    Posted p;
    size_t space = r.target.find('?');
    p.path = r.target.substr(0, space);
    p.authorization = r.Header("Authorization").value_or("");
    p.body = r.body;
    Script script;
    int seen = 0;
    {
      std::lock_guard lock(mu_);
      for (auto& q : requests_) seen += q.path == p.path;
      script = script_;
    }
    testing::HTTPReply reply = script ? script(p, seen) : Default(p);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(p);
    }
    cv_.notify_all();
    return reply;
  }

 public:
  static testing::HTTPReply Default(const Posted& p) {
    if (p.path == "/api/v1/transport/groups/ready") return {200, R"({"groups":[]})"};
    if (p.path == "/api/v1/transport/state") return {200, "{}"};
    return {202, "{}"};
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  std::vector<Posted> requests_;
  std::unique_ptr<testing::HTTPServer> server_;
};

}  // namespace quorvel::telegramaccount::testsupport
