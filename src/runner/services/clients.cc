#include "runner/services/clients.h"

#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <optional>

#include "runner/wire/codec.h"

namespace quorvel::services {

// Messages as the generic stub sees them. A request is encoded by the codec before the call
// is made (a refused request is never handed to gRPC, so nothing is sent), and the stub
// only frames those bytes; a response is decoded by the codec, which keeps its own refusal
// so that the caller gets it rather than a bare transport status.
struct OutgoingMessage {
  std::shared_ptr<const std::string> bytes;
};
struct IncomingMessage {
  google::protobuf::Message* message = nullptr;
  std::optional<base::Error> codec_error;
};

}  // namespace quorvel::services

namespace grpc {

template <>
class SerializationTraits<quorvel::services::OutgoingMessage, void> {
 public:
  static Status Serialize(const quorvel::services::OutgoingMessage& msg, ByteBuffer* bb,
                          bool* own_buffer) {
    if (msg.bytes == nullptr) return Status(StatusCode::INTERNAL, "no encoded request");
    using Holder = std::shared_ptr<const std::string>;
    auto* owned = new Holder(msg.bytes);
    Slice slice(const_cast<char*>((*owned)->data()), (*owned)->size(),
                [](void* p) { delete static_cast<Holder*>(p); }, owned);
    ByteBuffer buffer(&slice, 1);
    bb->Swap(&buffer);
    *own_buffer = true;
    return Status::OK;
  }
  static Status Deserialize(ByteBuffer*, quorvel::services::OutgoingMessage*) {
    return Status(StatusCode::INTERNAL, "outgoing message cannot be received");
  }
};

template <>
class SerializationTraits<quorvel::services::IncomingMessage, void> {
 public:
  static Status Serialize(const quorvel::services::IncomingMessage&, ByteBuffer*, bool*) {
    return Status(StatusCode::INTERNAL, "incoming message cannot be sent");
  }
  static Status Deserialize(ByteBuffer* bb, quorvel::services::IncomingMessage* msg) {
    Slice slice;
    Status dumped = bb->DumpToSingleSlice(&slice);
    bb->Clear();
    if (!dumped.ok()) return dumped;
    std::string_view bytes(reinterpret_cast<const char*>(slice.begin()), slice.size());
    quorvel::base::Status s = quorvel::wire::ManagedLegacyCodec().Unmarshal(bytes, msg->message);
    if (!s.ok()) {
      msg->codec_error = s.error();
      return Status(StatusCode::INTERNAL, "grpc: error unmarshalling response: " + s.message());
    }
    return Status::OK;
  }
};

}  // namespace grpc

namespace quorvel::services {

const base::Sentinel ErrEndOfStream("end of stream");

namespace {

using Stub = grpc::TemplatedGenericStub<OutgoingMessage, IncomingMessage>;

base::Error FromStatus(const grpc::Status& status) {
  RpcStatus detail{static_cast<int>(status.error_code()), status.error_message()};
  std::string message = "rpc error: code = " + std::to_string(detail.code) +
                        " desc = " + detail.message;
  return base::Error::Typed(std::move(detail), std::move(message));
}

// Prepares the gRPC client context of a call from the caller's context: its deadline, and
// a hook that cancels the call when the caller's context ends.
class CallContext {
 public:
  CallContext(const base::Context& ctx, const CallOptions& options) {
    if (auto deadline = ctx.Deadline()) {
      auto left = *deadline - ctx.clock().Now();
      client_.set_deadline(std::chrono::system_clock::now() +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
    }
    if (options) options(client_);
    hook_ = base::AfterFunc(ctx, [this] { client_.TryCancel(); });
  }
  grpc::ClientContext& client() { return client_; }

 private:
  grpc::ClientContext client_;
  base::HookRegistration hook_;  // destroyed first: stops the hook before client_ goes
};

// Waits for the one outstanding operation of `cq`. The call's deadline and the caller's
// cancellation hook bound the wait.
bool Await(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  if (!cq.Next(&tag, &ok)) return false;
  return ok;
}

void Drain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace

int StatusCodeOf(const base::Error& error) {
  const RpcStatus* s = error.As<RpcStatus>();
  return s != nullptr ? s->code : 0;
}

std::string FullMethodName(std::string_view service, std::string_view method) {
  std::string out = "/quorvel.experiment.runner.v1.";
  out.append(service);
  out.push_back('/');
  out.append(method);
  return out;
}

base::Result<std::shared_ptr<grpc::ChannelInterface>> NewWorkerChannel(
    std::string_view socket_path) {
  if (socket_path.empty() || socket_path.front() != '/' ||
      socket_path.find('\0') != std::string_view::npos) {
    return base::Error::Message("runner worker socket must be an absolute Unix socket path");
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxWorkerMessageBytes);
  args.SetMaxSendMessageSize(kMaxWorkerMessageBytes);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  std::string target = "unix:" + std::string(socket_path);
  std::shared_ptr<grpc::ChannelInterface> channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  return channel;
}

namespace internal {

base::Status Unary(grpc::ChannelInterface& channel, const std::string& method,
                   const base::Context& ctx, const google::protobuf::Message& request,
                   google::protobuf::Message* response, const CallOptions& options) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, wire::ManagedLegacyCodec().Marshal(request));
  OutgoingMessage out{std::make_shared<const std::string>(std::move(bytes))};
  IncomingMessage in{response, std::nullopt};
  CallContext call(ctx, options);
  Stub stub(std::shared_ptr<grpc::ChannelInterface>(&channel, [](grpc::ChannelInterface*) {}));
  grpc::CompletionQueue cq;
  grpc::Status status;
  auto rpc = stub.PrepareUnaryCall(&call.client(), method, out, &cq);
  rpc->StartCall();
  rpc->Finish(&in, &status, &status);
  Await(cq);
  Drain(cq);
  if (in.codec_error) return *in.codec_error;
  if (!status.ok()) return FromStatus(status);
  return base::Status::Ok();
}

// One server-streaming call on its own completion queue; one operation at a time.
class StreamCall {
 public:
  StreamCall(grpc::ChannelInterface& channel, const base::Context& ctx, const CallOptions& options)
      : channel_(&channel, [](grpc::ChannelInterface*) {}), call_(ctx, options) {}

  base::Status Open(const std::string& method, std::string request) {
    Stub stub(channel_);
    rw_ = stub.PrepareCall(&call_.client(), method, &cq_);
    rw_->StartCall(this);
    if (!Await(cq_)) return Finish();
    OutgoingMessage out{std::make_shared<const std::string>(std::move(request))};
    rw_->Write(out, this);
    if (!Await(cq_)) return Finish();
    rw_->WritesDone(this);
    if (!Await(cq_)) return Finish();
    return base::Status::Ok();
  }

  base::Status Receive(google::protobuf::Message* response) {
    if (end_) return *end_;
    IncomingMessage in{response, std::nullopt};
    rw_->Read(&in, this);
    if (Await(cq_) && !in.codec_error) return base::Status::Ok();
    if (in.codec_error) {
      call_.client().TryCancel();
      Finish().IgnoreError();
      end_ = *in.codec_error;
      return *end_;
    }
    return Finish();
  }

  ~StreamCall() {
    if (rw_ && !finished_) {
      call_.client().TryCancel();
      Finish().IgnoreError();
    }
    Drain(cq_);
  }

 private:
  // Collects the call's status once; every later call gives the same end.
  base::Status Finish() {
    if (end_) return *end_;
    if (rw_ && !finished_) {
      finished_ = true;
      rw_->Finish(&status_, this);
      Await(cq_);
    }
    end_ = status_.ok() ? base::Error(ErrEndOfStream) : FromStatus(status_);
    return *end_;
  }

  std::shared_ptr<grpc::ChannelInterface> channel_;
  CallContext call_;
  grpc::CompletionQueue cq_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<OutgoingMessage, IncomingMessage>> rw_;
  grpc::Status status_;
  bool finished_ = false;
  std::optional<base::Error> end_;
};

base::Result<StreamCall*> OpenStream(grpc::ChannelInterface& channel, const std::string& method,
                                     const base::Context& ctx,
                                     const google::protobuf::Message& request,
                                     const CallOptions& options) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  // A request the codec refuses is never sent: the stream is not even opened.
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, wire::ManagedLegacyCodec().Marshal(request));
  auto call = std::make_unique<StreamCall>(channel, ctx, options);
  QUORVEL_RETURN_IF_ERROR(call->Open(method, std::move(bytes)));
  return call.release();
}

base::Status Receive(StreamCall& call, google::protobuf::Message* response) {
  return call.Receive(response);
}

void CloseStream(StreamCall* call) { delete call; }

}  // namespace internal
}  // namespace quorvel::services
