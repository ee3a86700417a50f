#include "testing/fakechat/fake_chat.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace quorvel::fakechat {

using base::Error;
using base::Result;

namespace {

Error ScriptError(size_t step, std::string_view member, std::string_view problem) {
  return Error::Message("fake chat script: step " + std::to_string(step + 1) + ": \"" +
                        std::string(member) + "\" " + std::string(problem));
}

Result<FakeStep> ParseStep(const nlohmann::json& j, size_t index) {
  if (!j.is_object()) return ScriptError(index, "step", "is not an object");
  FakeStep step;
  bool content_given = false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (key == "status") {
      if (!v.is_number_integer() || v.get<int64_t>() < 100 || v.get<int64_t>() > 999) {
        return ScriptError(index, key, "is not a status code");
      }
      step.status = v.get<int>();
    } else if (key == "body") {
      if (!v.is_string()) return ScriptError(index, key, "is not a string");
      step.body = v.get<std::string>();
    } else if (key == "content") {
      content_given = true;
      if (v.is_null()) {
        step.content.reset();
      } else if (v.is_string()) {
        step.content = v.get<std::string>();
      } else {
        return ScriptError(index, key, "is neither a string nor null");
      }
    } else if (key == "tool_calls") {
      if (!v.is_array()) return ScriptError(index, key, "is not an array");
      for (const auto& call : v) {
        if (!call.is_object()) return ScriptError(index, key, "holds a call that is no object");
        FakeToolCall c;
        for (const char* field : {"id", "name", "arguments"}) {
          auto f = call.find(field);
          if (f == call.end()) continue;
          if (!f->is_string()) return ScriptError(index, field, "is not a string");
          (field[0] == 'i' ? c.id : field[0] == 'n' ? c.name : c.arguments) =
              f->get<std::string>();
        }
        step.tool_calls.push_back(std::move(c));
      }
    } else if (key == "usage") {
      step.usage = v.dump();
    } else if (key == "delay_ms") {
      if (!v.is_number_unsigned()) return ScriptError(index, key, "is not a whole number");
      step.delay_ms = v.get<int64_t>();
    } else if (key == "hold" || key == "close") {
      if (!v.is_boolean()) return ScriptError(index, key, "is not a boolean");
      (key == "hold" ? step.hold : step.close) = v.get<bool>();
    } else {
      return ScriptError(index, key, "is not a step member");
    }
  }
  if (!content_given && !step.tool_calls.empty()) step.content.reset();
  return step;
}

}  // namespace

Result<std::vector<FakeStep>> ParseScript(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return Error::Message("fake chat script: not JSON");
  std::vector<FakeStep> steps;
  if (j.is_object()) j = nlohmann::json::array({j});
  if (!j.is_array()) return Error::Message("fake chat script: not an array of steps");
  for (size_t i = 0; i < j.size(); ++i) {
    QUORVEL_ASSIGN_OR_RETURN(FakeStep step, ParseStep(j[i], i));
    steps.push_back(std::move(step));
  }
  return steps;
}

std::string AnswerBody(const FakeStep& step, std::string_view model, uint64_t number) {
  base::json::Writer w;
  w.BeginObject().Key("id").String("fake-" + std::to_string(number));
  w.Key("object").String("chat.completion").Key("model").String(model);
  w.Key("choices").BeginArray().BeginObject().Key("index").Int(0);
  w.Key("message").BeginObject().Key("role").String("assistant").Key("content");
  if (step.content) {
    w.String(*step.content);
  } else {
    w.Null();
  }
  if (!step.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const FakeToolCall& c : step.tool_calls) {
      w.BeginObject().Key("id").String(c.id).Key("type").String("function");
      w.Key("function").BeginObject().Key("name").String(c.name);
      w.Key("arguments").String(c.arguments).EndObject().EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Key("finish_reason").String(step.tool_calls.empty() ? "stop" : "tool_calls");
  w.EndObject().EndArray();
  if (step.usage) w.Key("usage").Raw(*step.usage);
  w.EndObject();
  return w.Take();
}

std::optional<std::string> FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

FakeChatCompletions::FakeChatCompletions(Options options) : options_(std::move(options)) {}

Result<std::unique_ptr<FakeChatCompletions>> FakeChatCompletions::Start(Options options) {
  std::unique_ptr<FakeChatCompletions> fake(new FakeChatCompletions(std::move(options)));
  auto handler = [self = fake.get()](httpserver::Request& r, httpserver::ResponseWriter& w) {
    self->Handle(r, w);
  };
  QUORVEL_RETURN_IF_ERROR(fake->router_.Handle("POST /v1/chat/completions", handler));
  QUORVEL_RETURN_IF_ERROR(fake->router_.Handle("POST /fake/release", handler));
  QUORVEL_RETURN_IF_ERROR(fake->router_.Handle("/", handler));
  QUORVEL_ASSIGN_OR_RETURN(
      httpserver::Listener listener,
      httpserver::Listen("127.0.0.1:" + std::to_string(fake->options_.port)));
  const std::string& address = listener.Address();
  fake->port_ = std::stoi(address.substr(address.rfind(':') + 1));
  httpserver::Limits limits;
  limits.max_body_bytes = 64 << 20;
  limits.workers = 64;  // held requests each keep a worker
  fake->server_ = std::make_unique<httpserver::Server>(
      [self = fake.get()](httpserver::Request& r, httpserver::ResponseWriter& w) {
        self->router_.Serve(r, w);
      },
      limits);
  fake->thread_ = std::thread([self = fake.get(), l = std::move(listener)]() mutable {
    (void)self->server_->Serve(std::move(l), base::Context::Background());
  });
  return fake;
}

FakeChatCompletions::~FakeChatCompletions() { Stop(); }

std::string FakeChatCompletions::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeRequest> FakeChatCompletions::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeChatCompletions::Completions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return completions_;
}

size_t FakeChatCompletions::MaxInFlight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return max_in_flight_;
}

bool FakeChatCompletions::WaitHeld(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return held_ >= n; });
}

size_t FakeChatCompletions::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = held_;
  ++release_generation_;
  cv_.notify_all();
  return n;
}

void FakeChatCompletions::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    cv_.notify_all();
  }
  if (server_) {
    base::CancelScope ctx = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    (void)server_->Shutdown(ctx);
  }
  if (thread_.joinable()) thread_.join();
}

void FakeChatCompletions::Log(const FakeRequest& request) {
  if (!options_.log) return;
  base::json::Writer w;
  w.BeginObject().Key("event").String("request");
  w.Key("method").String(request.method).Key("path").String(request.path);
  w.Key("headers").BeginArray();
  for (const auto& [k, v] : request.headers) {
    w.BeginArray().String(k).String(base::json::ValidUTF8(v) ? v : "").EndArray();
  }
  w.EndArray();
  if (base::json::ValidUTF8(request.body)) {
    w.Key("body").String(request.body);
  } else {
    w.Key("body_base64").String(base::Base64Encode(request.body));
  }
  w.EndObject();
  options_.log(w.str());
}

void FakeChatCompletions::Handle(httpserver::Request& request,
                                 httpserver::ResponseWriter& response) {
  FakeRequest seen{request.method, request.path, request.headers, request.body};
  FakeStep step;
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(seen);
    Log(seen);  // under the lock, so lines come in arrival order
    if (request.path == "/fake/release") {
      size_t n = held_;
      ++release_generation_;
      cv_.notify_all();
      response.SetHeader("Content-Type", "application/json");
      response.Write(200, "{\"released\":" + std::to_string(n) + "}");
      return;
    }
    if (request.path != "/v1/chat/completions" || request.method != "POST") {
      response.Write(404, "{}");
      return;
    }
    number = ++completions_;
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    if (!options_.script.empty()) {
      step = options_.script[std::min<size_t>(number, options_.script.size()) - 1];
    }
  }
  auto answered = [this] {
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
  };
  if (step.close) {
    answered();
    return response.Drop();
  }
  if (step.hold) {
    std::unique_lock<std::mutex> lock(mu_);
    uint64_t generation = release_generation_;
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_ || release_generation_ != generation; });
    --held_;
  }
  if (step.delay_ms > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(step.delay_ms), [&] { return stopping_; });
  }
  std::string model;
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_object() && body.contains("model") && body["model"].is_string()) {
    model = body["model"].get<std::string>();
  }
  response.SetHeader("Content-Type", "application/json");
  answered();
  response.Write(step.status, step.body ? *step.body : AnswerBody(step, model, number));
}

}  // namespace quorvel::fakechat
