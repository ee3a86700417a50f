#include "runner/services/clients.h"

#include <gtest/gtest.h>

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quorvel/experiment/runner/v1/runner.grpc.pb.h"
#include "testing/temp_dir.h"

namespace quorvel::services {
namespace {

// A worker that serves a few TextRunner methods with plain protobuf serialization, as a
// runner worker outside this system would.
class FakeTextRunner final : public v1::TextRunner::Service {
 public:
  grpc::Status StartRun(grpc::ServerContext*, const v1::StartRequest* request,
                        v1::StartProjectionAck* ack) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    last_start_ = *request;
    ack->set_schema_version(1);
    *ack->mutable_authority() = request->authority();
    ack->set_request_digest(request->request_digest());
    ack->set_projected_at("2025-01-02T03:04:05Z");
    return grpc::Status::OK;
  }
  grpc::Status WatchRun(grpc::ServerContext*, const v1::WatchRequest* request,
                        grpc::ServerWriter<v1::RunEvent>* writer) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++calls_;
    }
    for (uint64_t i = 1; i <= 3; ++i) {
      v1::RunEvent event;
      event.set_event_sequence(request->after_event_sequence() + i);
      event.mutable_progress()->set_message("step " + std::to_string(i));
      *event.mutable_progress()->mutable_authority() = request->authority();
      writer->Write(event);
    }
    if (request->after_event_sequence() == 99) {
      // A stream message the strict codec refuses: an undeclared enumeration number.
      v1::RunEvent bad;
      bad.set_event_sequence(103);
      bad.mutable_control_ack()->set_control(static_cast<v1::ControlKind>(7));
      writer->Write(bad);
    }
    return grpc::Status::OK;
  }
  grpc::Status CancelRun(grpc::ServerContext*, const v1::ControlRequest*,
                         v1::ControlAck* ack) override {
    ack->set_schema_version(1);
    ack->set_control(static_cast<v1::ControlKind>(7));  // undeclared
    return grpc::Status::OK;
  }
  grpc::Status InterruptRun(grpc::ServerContext*, const v1::ControlRequest*,
                            v1::ControlAck*) override {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no such run");
  }
  grpc::Status PrepareRun(grpc::ServerContext* context, const v1::PrepareRunRequest*,
                          v1::PrepareRunResponse*) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      hanging_ = true;
    }
    cv_.notify_all();
    // Hangs until the client gives up (bounded so that a broken test cannot hang).
    for (int i = 0; i < 1000 && !context->IsCancelled(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "gave up");
  }

  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  v1::StartRequest last_start() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_start_;
  }
  void WaitHanging() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return hanging_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool hanging_ = false;
  v1::StartRequest last_start_;
};

class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.Join("runner.sock");
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket_, grpc::InsecureServerCredentials());
    builder.RegisterService(&service_);
    builder.SetMaxReceiveMessageSize(kMaxWorkerMessageBytes);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto channel = NewWorkerChannel(socket_);
    ASSERT_TRUE(channel.ok());
    client_ = std::make_unique<TextRunnerClient>(*channel);
  }
  void TearDown() override {
    client_.reset();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  static v1::StartRequest Start() {
    v1::StartRequest start;
    start.set_schema_version(1);
    start.mutable_authority()->set_run_id("6f1c2c56-0c5e-4b8e-9a51-0d2c8c1f9a10");
    start.mutable_authority()->set_capability("kelm-run-v1.x.y");
    start.set_request_digest(std::string(64, 'a'));
    start.mutable_execution()->set_instructions("Answer briefly.");
    return start;
  }

  base::Context Deadline() {
    scope_ = std::make_unique<base::CancelScope>(
        base::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
    return scope_->context();
  }

  testing::TempDir dir_;
  std::string socket_;
  FakeTextRunner service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<TextRunnerClient> client_;
  std::unique_ptr<base::CancelScope> scope_;
};

TEST_F(ClientsTest, UnaryCallThroughTheCodec) {
  v1::StartRequest start = Start();
  auto ack = client_->StartRun(Deadline(), start);
  ASSERT_TRUE(ack.ok()) << ack.error().message();
  EXPECT_EQ(ack->request_digest(), start.request_digest());
  EXPECT_EQ(ack->authority().run_id(), start.authority().run_id());
  EXPECT_EQ(service_.last_start().SerializeAsString(), start.SerializeAsString());
}

TEST_F(ClientsTest, ServerStreamingCallThroughTheCodec) {
  v1::WatchRequest watch;
  watch.set_after_event_sequence(4);
  watch.mutable_authority()->set_run_id("r");
  auto stream = client_->WatchRun(Deadline(), watch);
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  for (uint64_t want = 5; want <= 7; ++want) {
    auto event = stream->Recv();
    ASSERT_TRUE(event.ok()) << event.error().message();
    EXPECT_EQ(event->event_sequence(), want);
    EXPECT_EQ(event->progress().authority().run_id(), "r");
  }
  auto end = stream->Recv();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(ErrEndOfStream));
  EXPECT_TRUE(stream->Recv().error().Is(ErrEndOfStream));
}

TEST_F(ClientsTest, RefusedRequestsAreNeverSent) {
  v1::StartRequest bad_text = Start();
  bad_text.mutable_execution()->set_instructions("\xff");
  v1::StartRequest too_big = Start();
  too_big.mutable_execution()->set_instructions(std::string(33554432, 'x'));
  for (const v1::StartRequest* r : {&bad_text, &too_big}) {
    auto ack = client_->StartRun(Deadline(), *r);
    ASSERT_FALSE(ack.ok());
    EXPECT_EQ(ack.error().message(), "invalid or unsupported preview protobuf envelope");
  }
  v1::WatchRequest watch;
  watch.mutable_authority()->set_run_id("\xc0\x80");
  auto stream = client_->WatchRun(Deadline(), watch);
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error().message(), "invalid or unsupported preview protobuf envelope");
  EXPECT_EQ(service_.calls(), 0);
}

TEST_F(ClientsTest, RefusedResponsesFailTheCall) {
  auto ack = client_->CancelRun(Deadline(), v1::ControlRequest());
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(ack.error().message(), "invalid or unsupported preview protobuf envelope");

  v1::WatchRequest watch;
  watch.set_after_event_sequence(99);
  auto stream = client_->WatchRun(Deadline(), watch);
  ASSERT_TRUE(stream.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream->Recv().ok());
  auto bad = stream->Recv();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid or unsupported preview protobuf envelope");
  EXPECT_FALSE(stream->Recv().ok());
}

TEST_F(ClientsTest, WorkerStatusPassesThrough) {
  auto ack = client_->InterruptRun(Deadline(), v1::ControlRequest());
  ASSERT_FALSE(ack.ok());
  EXPECT_EQ(StatusCodeOf(ack.error()), 9);
  ASSERT_NE(ack.error().As<RpcStatus>(), nullptr);
  EXPECT_EQ(ack.error().As<RpcStatus>()->message, "no such run");
}

TEST_F(ClientsTest, EndedContextsEndCalls) {
  auto scope = base::WithCancel(base::Context::Background());
  scope.Cancel();
  auto early = client_->StartRun(scope.context(), Start());
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().Is(base::ErrCanceled));
  EXPECT_EQ(service_.calls(), 0);

  // A worker that hangs: cancelling the caller's context ends the call.
  auto hang = base::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    service_.WaitHanging();
    hang.Cancel();
  });
  auto prepared = client_->PrepareRun(hang.context(), v1::PrepareRunRequest());
  canceller.join();
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(StatusCodeOf(prepared.error()), 1);  // cancelled
}

TEST(Channels, RefuseAnythingButAnAbsoluteSocketPath) {
  EXPECT_FALSE(NewWorkerChannel("runner.sock").ok());
  EXPECT_FALSE(NewWorkerChannel("").ok());
  EXPECT_FALSE(NewWorkerChannel(std::string("/tmp/a\0b", 8)).ok());
  EXPECT_TRUE(NewWorkerChannel("/run/quorvel/runner.sock").ok());
}

TEST(Channels, MethodNames) {
  EXPECT_EQ(FullMethodName(TextRunnerClient::kService, "StartRun"),
            "/quorvel.experiment.runner.v1.TextRunner/StartRun");
  EXPECT_NE(FullMethodName(ManagementClient::kService, "Capabilities"),
            FullMethodName(NativeImageRunnerClient::kService, "Capabilities"));
}

}  // namespace
}  // namespace quorvel::services
