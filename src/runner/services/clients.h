// Clients of the runner protocol services over one gRPC connection to a runner worker.
//
// Every call goes through the managed legacy codec (the strict codec of package wire): a
// request that the codec refuses is never sent, and a response or stream message that it
// refuses fails the call. No client retries, validates or changes messages; callers build
// and check them with the contract rules. A failed call gives no response, only the error:
// the codec's refusal, the caller context's own error when it had already ended before the
// call, or an error carrying the call's gRPC status (`RpcStatus`).
//
// One client object per service wraps one channel and holds nothing else; it may be used
// by several threads at once (calls are independent and the channel multiplexes them).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace grpc {
class ChannelInterface;
class ClientContext;
}  // namespace grpc

namespace quorvel::services {

namespace v1 = experiment::runner::v1;

// The gRPC status of a failed call, attached to its error.
struct RpcStatus {
  int code = 0;  // the gRPC status code (1 to 16)
  std::string message;
};

// A failed call's gRPC status code, or 0 when `error` carries none.
int StatusCodeOf(const base::Error& error);

// The clean end of a server stream.
extern const base::Sentinel ErrEndOfStream;  // "end of stream"

// The maximum sent and received message sizes of a worker connection.
inline constexpr int kMaxWorkerMessageBytes = 268435456;

// A channel to the runner worker listening on the Unix socket `socket_path` (an absolute
// path; anything else is refused), with the settings every worker connection has: no
// proxy, no transparent retries, messages up to 268,435,456 bytes in each direction, and
// no name resolution of the address. Transport security by the peer's process identity is
// the registration's (the channel itself carries no TLS).
base::Result<std::shared_ptr<grpc::ChannelInterface>> NewWorkerChannel(std::string_view socket_path);

// Extra settings of one call (metadata, wait-for-ready and the like), applied to its gRPC
// client context before the call starts.
using CallOptions = std::function<void(grpc::ClientContext&)>;

// The full method name "/quorvel.experiment.runner.v1.<service>/<method>".
std::string FullMethodName(std::string_view service, std::string_view method);

// The receiving side of one server-streaming call. Owned by one thread.
template <typename Response>
class ServerStream;

namespace internal {
class StreamCall;
base::Status Unary(grpc::ChannelInterface& channel, const std::string& method,
                   const base::Context& ctx, const google::protobuf::Message& request,
                   google::protobuf::Message* response, const CallOptions& options);
// The returned call is owned by the caller and released with CloseStream.
base::Result<StreamCall*> OpenStream(grpc::ChannelInterface& channel, const std::string& method,
                                     const base::Context& ctx,
                                     const google::protobuf::Message& request,
                                     const CallOptions& options);
base::Status Receive(StreamCall& call, google::protobuf::Message* response);
void CloseStream(StreamCall* call);
}  // namespace internal

template <typename Response>
class ServerStream {
 public:
  // Closing a stream that has not ended cancels the call.
  ServerStream(ServerStream&&) noexcept = default;
  ServerStream& operator=(ServerStream&&) noexcept = default;

  // The next message; `ErrEndOfStream` at the clean end, else the call's failure. After
  // either, every further call gives the same result.
  base::Result<Response> Recv() {
    Response r;
    QUORVEL_RETURN_IF_ERROR(internal::Receive(*call_, &r));
    return r;
  }

 private:
  template <typename Req, typename Resp>
  friend base::Result<ServerStream<Resp>> OpenServerStream(grpc::ChannelInterface&,
                                                           const std::string&,
                                                           const base::Context&, const Req&,
                                                           const CallOptions&);
  struct Closer {
    void operator()(internal::StreamCall* c) const { internal::CloseStream(c); }
  };
  explicit ServerStream(internal::StreamCall* call) : call_(call) {}
  std::unique_ptr<internal::StreamCall, Closer> call_;
};

// Opens one server-streaming call: sends the single request and closes the sending side.
template <typename Req, typename Resp>
base::Result<ServerStream<Resp>> OpenServerStream(grpc::ChannelInterface& channel,
                                                  const std::string& method,
                                                  const base::Context& ctx, const Req& request,
                                                  const CallOptions& options) {
  QUORVEL_ASSIGN_OR_RETURN(internal::StreamCall * call,
                           internal::OpenStream(channel, method, ctx, request, options));
  return ServerStream<Resp>(call);
}

#define QUORVEL_RUNNER_UNARY(Method, Request, Response)                                   \
  base::Result<v1::Response> Method(const base::Context& ctx, const v1::Request& request,  \
                                    const CallOptions& options = {}) const {               \
    v1::Response response;                                                                 \
    QUORVEL_RETURN_IF_ERROR(internal::Unary(*channel_, FullMethodName(kService, #Method),  \
                                            ctx, request, &response, options));            \
    return response;                                                                       \
  }
#define QUORVEL_RUNNER_STREAM(Method, Request, Response)                                   \
  base::Result<ServerStream<v1::Response>> Method(                                         \
      const base::Context& ctx, const v1::Request& request,                                \
      const CallOptions& options = {}) const {                                             \
    return OpenServerStream<v1::Request, v1::Response>(                                    \
        *channel_, FullMethodName(kService, #Method), ctx, request, options);               \
  }

// Opening and renewing a session (GetAdmissionState is not called by the control side).
class SessionClient {
 public:
  static constexpr std::string_view kService = "Session";
  explicit SessionClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : channel_(std::move(channel)) {}
  QUORVEL_RUNNER_UNARY(Open, OpenRequest, OpenResponse)
  QUORVEL_RUNNER_UNARY(Renew, RenewRequest, RenewResponse)

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

class TextRunnerClient {
 public:
  static constexpr std::string_view kService = "TextRunner";
  explicit TextRunnerClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : channel_(std::move(channel)) {}
  QUORVEL_RUNNER_UNARY(ConsumeInputProjection, ConsumeInputProjectionRequest,
                       InputProjectionConsumptionReceipt)
  QUORVEL_RUNNER_UNARY(ConsumeRun, ConsumeRunRequest, ConsumptionReceipt)
  QUORVEL_RUNNER_UNARY(Negotiate, NegotiateRequest, NegotiateResponse)
  QUORVEL_RUNNER_UNARY(StartRun, StartRequest, StartProjectionAck)
  QUORVEL_RUNNER_UNARY(PrepareRun, PrepareRunRequest, PrepareRunResponse)
  QUORVEL_RUNNER_UNARY(DispatchRun, DispatchRunRequest, DispatchRunReceipt)
  QUORVEL_RUNNER_UNARY(FinalizeRun, FinalizeRunRequest, FinalizeRunReceipt)
  QUORVEL_RUNNER_STREAM(WatchRun, WatchRequest, RunEvent)
  QUORVEL_RUNNER_UNARY(AcknowledgeEvents, AcknowledgeRequest, AcknowledgeResponse)
  QUORVEL_RUNNER_UNARY(CancelRun, ControlRequest, ControlAck)
  QUORVEL_RUNNER_UNARY(InterruptRun, ControlRequest, ControlAck)
  QUORVEL_RUNNER_UNARY(SubmitToolResult, SubmitToolResultRequest, ToolResultReceipt)
  QUORVEL_RUNNER_UNARY(ProjectInput, ProjectInputRequest, InputProjectionAck)
  QUORVEL_RUNNER_UNARY(SelectResponseAnchor, SelectResponseAnchorRequest,
                       ResponseAnchorSelectionAck)

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

class ManagementClient {
 public:
  static constexpr std::string_view kService = "Management";
  explicit ManagementClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : channel_(std::move(channel)) {}
  QUORVEL_RUNNER_UNARY(ReserveMutation, ReserveMutationRequest, AdmissionTicket)
  QUORVEL_RUNNER_UNARY(AbortReservedMutation, ManagementMutationOperation,
                       ManagementMutationAbortReceipt)
  QUORVEL_RUNNER_UNARY(ConsumeMutation, ConsumeMutationRequest,
                       ManagementMutationConsumptionReceipt)
  QUORVEL_RUNNER_UNARY(Ping, PingRequest, PingResponse)
  QUORVEL_RUNNER_UNARY(Models, ModelsRequest, ModelsResponse)
  QUORVEL_RUNNER_UNARY(Capabilities, CapabilitiesRequest, CapabilitiesResponse)
  QUORVEL_RUNNER_UNARY(Usage, UsageRequest, UsageResponse)
  QUORVEL_RUNNER_UNARY(RateLimits, RateLimitsRequest, RateLimitsResponse)
  QUORVEL_RUNNER_UNARY(Account, AccountRequest, AccountResponse)
  QUORVEL_RUNNER_UNARY(ReadThread, ReadThreadRequest, ReadThreadResponse)
  QUORVEL_RUNNER_UNARY(ProbeThread, ProbeThreadRequest, ProbeThreadResponse)
  QUORVEL_RUNNER_UNARY(ForkThread, ForkThreadRequest, ForkThreadResponse)
  QUORVEL_RUNNER_UNARY(NameThread, NameThreadRequest, NameThreadResponse)
  QUORVEL_RUNNER_UNARY(ArchiveThread, ArchiveThreadRequest, ArchiveThreadResponse)

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

class NativeImageRunnerClient {
 public:
  static constexpr std::string_view kService = "NativeImageRunner";
  explicit NativeImageRunnerClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : channel_(std::move(channel)) {}
  QUORVEL_RUNNER_UNARY(DiscoverNativeImage, NativeDiscoverRequest, NativeOffer)
  QUORVEL_RUNNER_UNARY(Capabilities, CapabilitiesRequest, CapabilitiesResponse)
  QUORVEL_RUNNER_UNARY(ReserveNativeImage, NativeReserveRequest, AdmissionTicket)
  QUORVEL_RUNNER_UNARY(ConsumeNativeImage, NativeConsumeRequest, NativeConsumptionReceipt)
  QUORVEL_RUNNER_UNARY(PrepareNativeImage, NativePrepareRequest, NativePrepared)
  QUORVEL_RUNNER_UNARY(DispatchNativeImage, NativeDispatchRequest, NativeDispatchReceipt)
  QUORVEL_RUNNER_STREAM(WatchNativeImage, NativeWatchRequest, NativeImageEvent)
  QUORVEL_RUNNER_UNARY(CancelNativeImage, NativeCancelRequest, NativeCancelReceipt)
  QUORVEL_RUNNER_UNARY(AcknowledgeNativeImageEvents, NativeAcknowledgeRequest,
                       NativeAcknowledgeReceipt)

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

class CodexExecutionClient {
 public:
  static constexpr std::string_view kService = "CodexExecution";
  explicit CodexExecutionClient(std::shared_ptr<grpc::ChannelInterface> channel)
      : channel_(std::move(channel)) {}
  QUORVEL_RUNNER_UNARY(ReserveExecution, LegacyReserveRequest, AdmissionTicket)
  QUORVEL_RUNNER_UNARY(ConsumeExecution, ConsumeExecutionRequest, ConsumptionReceipt)
  QUORVEL_RUNNER_UNARY(DiscoverExecution, LegacyExecutionDiscoverRequest, LegacyExecutionOffer)
  QUORVEL_RUNNER_UNARY(PrepareExecution, LegacyExecutionPrepareRequest, LegacyExecutionPrepared)
  QUORVEL_RUNNER_UNARY(DispatchExecution, LegacyExecutionDispatchRequest,
                       LegacyExecutionDispatchReceipt)
  QUORVEL_RUNNER_STREAM(WatchExecution, LegacyExecutionWatchRequest, LegacyExecutionEvent)
  QUORVEL_RUNNER_UNARY(CancelExecution, LegacyExecutionCancelRequest, LegacyExecutionCancelReceipt)
  QUORVEL_RUNNER_UNARY(SubmitExecutionToolResult, LegacyExecutionSubmitToolResultRequest,
                       LegacyExecutionToolReceipt)
  QUORVEL_RUNNER_UNARY(AcknowledgeExecutionEvents, LegacyExecutionAcknowledgeRequest,
                       LegacyExecutionAcknowledgeReceipt)

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
};

#undef QUORVEL_RUNNER_UNARY
#undef QUORVEL_RUNNER_STREAM

}  // namespace quorvel::services
