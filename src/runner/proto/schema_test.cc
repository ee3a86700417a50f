// The compiled schema has exactly the shape the protocol fixes: declaration order, counts
// of every kind of field, oneofs, and that the registered descriptor is the embedded
// descriptor set without its source information.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/proto/descriptor_set.h"

namespace v1 = quorvel::experiment::runner::v1;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::FileDescriptorSet;

namespace {

const FileDescriptor* Schema() { return v1::Authority::descriptor()->file(); }

const char* const kMessages[] = {
    "GrokPrompt", "GrokImage", "GrokTool", "GrokStart", "GrokCallback", "GrokCallbackReply", 
    "GrokHostMessage", "GrokProgress", "GrokDelta", "GrokResult", "GrokCatalogModel", 
    "GrokFailure", "GrokRunnerMessage", "OpenRequest", "OpenResponse", "RenewRequest", 
    "RenewResponse", "ManagementContext", "PingRequest", "PingResponse", "ModelsRequest", 
    "ModelsResponse", "ModelCatalog", "ModelInfo", "CapabilitiesRequest", 
    "CapabilitiesResponse", "UsageRequest", "UsageResponse", "RateLimitsRequest", 
    "RateLimitsResponse", "AccountRequest", "AccountResponse", "ReadThreadRequest", 
    "ReadThreadResponse", "ProbeThreadRequest", "ProbeThreadResponse", "ForkThreadRequest", 
    "ForkThreadResponse", "NameThreadRequest", "NameThreadResponse", "ArchiveThreadRequest", 
    "ArchiveThreadResponse", "CallContext", "NegotiateRequest", "NegotiateResponse", 
    "Authority", "ThreadKey", "ProviderMessageRef", "MessageRelation", "ContextInputRef", 
    "StructuredValue", "StructuredArray", "StructuredEntry", "StructuredObject", 
    "InlineMaterial", "BlobMaterial", "RenderedMaterial", "StartCandidate", "ModelChainEntry", 
    "OpenRouterPolicy", "ReasoningChainPlan", "LocalImage", "Attachment", 
    "CandidateInlinePrompt", "ResolvedCandidateBlobPrompt", "Execution", "TraceEntry", 
    "StartRequest", "StartProjectionAck", "WatchRequest", "AcknowledgeRequest", 
    "AcknowledgeResponse", "Progress", "TextDelta", "TokenUsage", "Telemetry", 
    "ProviderSession", "RunArtifact", "NativeToolFailure", "TextResult", "RunRepresentation", 
    "Completed", "ObservedFailure", "Failed", "ControlRequest", "ControlAck", 
    "EnvironmentEntry", "ToolCall", "ToolResult", "PngObservation", "PreparedToolObservation", 
    "SubmitToolResultRequest", "ToolResultReceipt", "RunEvent", "ResponseAnchorCandidate", 
    "RunInputEvent", "SupersessionEdge", "ProvenanceRef", "ContextOmission", 
    "RunContextRevision", "ContextRevisionCandidate", "ProjectInputRequest", "InputProjected", 
    "InputRejected", "InputUnknown", "InputProjectionOutcome", "InputProjectionAck", 
    "ResponseAnchorOption", "SelectResponseAnchorRequest", "ResponseAnchorSelectionAck", 
    "NativeImageAuthority", "NativeImageRequest", "NativePrepareRequest", "NativePrepared", 
    "NativeOperation", "NativeDispatchRequest", "NativeDispatchReceipt", "NativeWatchRequest", 
    "NativeCancelRequest", "NativeCancelReceipt", "NativeAcknowledgeRequest", 
    "NativeAcknowledgeReceipt", "NativeStarted", "NativeProgress", "NativeCaptureHint", 
    "NativeCompleted", "NativeFailed", "NativeImageEvent", "LegacyExecutionDiscoverRequest", 
    "LegacyExecutionOffer", "LegacyRunRequest", "LegacyExecutionIdentity", 
    "LegacyExecutionPrepareRequest", "LegacyExecutionPrepared", "LegacyExecutionOperation", 
    "LegacyExecutionDispatchRequest", "LegacyExecutionDispatchReceipt", 
    "LegacyExecutionWatchRequest", "LegacyExecutionCancelRequest", 
    "LegacyExecutionCancelReceipt", "LegacyExecutionAcknowledgeRequest", 
    "LegacyExecutionAcknowledgeReceipt", "LegacyToolInvocation", "LegacyToolInvocationResult", 
    "LegacyExecutionToolCall", "LegacyExecutionSubmitToolResultRequest", 
    "LegacyExecutionToolReceipt", "ProviderFailure", "FullRunFailure", "LegacyExecutionFailed", 
    "LegacyExecutionStarted", "LegacyExecutionProgress", "LegacyExecutionTextDelta", 
    "LegacyExecutionEvent", "PrepareRunRequest", "RunPreparation", "PreparationFailure", 
    "PrepareRunResponse", "RunOperation", "DispatchRunRequest", "DispatchRunReceipt", 
    "FrozenRunTip", "NativeObservation", "ProviderObservation", "ProviderExecutionFailure", 
    "ProviderOutcome", "FinalizeRunRequest", "FinalizeRunReceipt", "AdmissionIntent", 
    "AdmissionTicket", "AdmissionStateRequest", "AdmissionState", "LegacyReserveRequest", 
    "LegacyInvocationOperation", "TerminalConsumption", "PredispatchCancellationConsumption", 
    "ConsumptionProof", "ConsumeRunRequest", "ConsumeExecutionRequest", "ConsumptionReceipt", 
    "NativeDiscoverRequest", "NativeOffer", "NativeReserveRequest", 
    "NativeInvocationOperation", "NativeTerminalDisposition", "NativeConsumptionProof", 
    "NativeConsumeRequest", "NativeConsumptionReceipt", "ConsumeInputProjectionRequest", 
    "InputProjectionConsumptionReceipt", "ManagementMutation", "ReserveMutationRequest", 
    "ManagementMutationOperation", "ManagementMutationAbortReceipt", "ManagementMutationError", 
    "ManagementMutationOutcome", "ManagementMutationTerminalProof", 
    "ManagementMutationConsumptionProof", "ConsumeMutationRequest", 
    "ManagementMutationConsumptionReceipt", };

const struct {
  const char* name;
  int values;
} kEnums[] = {
    {"GrokOperation", 6},           {"GrokCallbackKind", 4},
    {"GrokFailureReason", 4},       {"Profile", 10},
    {"Feature", 25},                {"InputDisposition", 6},
    {"SeparateTarget", 3},          {"RelationKind", 4},
    {"ReasoningEffort", 8},         {"ReasoningProvider", 5},
    {"ProviderDataCollection", 3},  {"FailureCode", 13},
    {"FailurePhase", 7},            {"ControlKind", 3},
    {"ToolResultDisposition", 3},   {"RunInputAdmissionState", 3},
    {"RunInputProjectionState", 7}, {"RunInputRoutedState", 7},
    {"RunInputRepresentationState", 4}, {"ContextRevisionLifecycle", 6},
    {"ProvenanceSourceKind", 7},    {"ResponseAnchorSelectionSource", 5},
    {"LegacyExecutionFeature", 14}, {"ProviderFailureKind", 11},
    {"ProviderFailureScope", 5},    {"RunRetryDisposition", 6},
    {"RunEffectStatus", 4},         {"NativeObservationKind", 4},
    {"NativeEffectDisposition", 4}, {"NativeCaptureDisposition", 4},
    {"ProjectionDisposition", 4},   {"ManagementMutationDisposition", 3},
};

TEST(Schema, FileIdentity) {
  const FileDescriptor* f = Schema();
  EXPECT_EQ(f->name(), v1::kSchemaFileName);
  EXPECT_EQ(f->package(), "quorvel.experiment.runner.v1");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(f->dependency_count(), 0);
  EXPECT_EQ(f->extension_count(), 0);
}

TEST(Schema, EnumerationsInOrderWithContiguousValues) {
  const FileDescriptor* f = Schema();
  ASSERT_EQ(f->enum_type_count(), 32);
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(kEnums[i].name);
    const auto* e = f->enum_type(i);
    EXPECT_EQ(e->name(), kEnums[i].name);
    ASSERT_EQ(e->value_count(), kEnums[i].values);
    for (int v = 0; v < e->value_count(); ++v) {
      EXPECT_EQ(e->value(v)->number(), v);
    }
    EXPECT_EQ(e->reserved_range_count(), 0);
    EXPECT_FALSE(e->options().allow_alias());
    EXPECT_NE(e->value(0)->name().find("UNSPECIFIED"), std::string::npos);
  }
}

TEST(Schema, MessagesInOrderAtTopLevel) {
  const FileDescriptor* f = Schema();
  ASSERT_EQ(f->message_type_count(), 200);
  for (int i = 0; i < 200; ++i) {
    const auto* m = f->message_type(i);
    EXPECT_EQ(m->name(), kMessages[i]) << "index " << i;
    EXPECT_EQ(m->nested_type_count(), 0) << m->name();
    EXPECT_EQ(m->enum_type_count(), 0) << m->name();
    EXPECT_EQ(m->extension_range_count(), 0) << m->name();
  }
}

TEST(Schema, FieldCountsByKind) {
  const FileDescriptor* f = Schema();
  std::map<std::string, int> by_type;
  int fields = 0, repeated = 0, optional = 0, real_oneof_messages = 0, optional_only = 0;
  std::vector<std::string> with_real_oneof;
  for (int i = 0; i < f->message_type_count(); ++i) {
    const auto* m = f->message_type(i);
    bool has_optional = false;
    for (int k = 0; k < m->field_count(); ++k) {
      const FieldDescriptor* fd = m->field(k);
      ++fields;
      ++by_type[fd->type_name()];
      if (fd->is_repeated()) ++repeated;
      if (fd->has_optional_keyword()) {
        ++optional;
        has_optional = true;
      }
      EXPECT_FALSE(fd->is_map()) << fd->full_name();
      EXPECT_FALSE(fd->has_default_value()) << fd->full_name();
      EXPECT_NE(fd->type(), FieldDescriptor::TYPE_GROUP) << fd->full_name();
    }
    int real = m->real_oneof_decl_count();
    EXPECT_LE(real, 1) << m->name();
    if (real == 1) {
      ++real_oneof_messages;
      with_real_oneof.push_back(m->name());
    } else if (has_optional) {
      ++optional_only;
    }
  }
  EXPECT_EQ(fields, 827);
  EXPECT_EQ(repeated, 49);
  EXPECT_EQ(optional, 58);
  EXPECT_EQ(real_oneof_messages, 19);
  EXPECT_EQ(optional_only, 33);
  const std::map<std::string, int> want = {
      {"string", 321}, {"message", 277}, {"uint64", 66}, {"enum", 49},
      {"bytes", 37},   {"bool", 37},     {"uint32", 32}, {"int64", 4},
      {"double", 2},   {"sint64", 1},    {"int32", 1},
  };
  EXPECT_EQ(by_type, want);
  const std::vector<std::string> want_oneof = {
      "GrokPrompt", "GrokHostMessage", "GrokRunnerMessage", "StructuredValue",
      "RenderedMaterial", "Attachment", "Execution", "RunEvent", "InputProjectionOutcome",
      "NativeImageEvent", "LegacyExecutionEvent", "PrepareRunResponse", "ProviderOutcome",
      "FinalizeRunReceipt", "ConsumptionProof", "NativeConsumptionProof",
      "ManagementMutation", "ManagementMutationOutcome",
      "ManagementMutationConsumptionProof"};
  std::vector<std::string> got = with_real_oneof;
  std::sort(got.begin(), got.end());
  std::vector<std::string> want_sorted = want_oneof;
  std::sort(want_sorted.begin(), want_sorted.end());
  EXPECT_EQ(got, want_sorted);
}

TEST(Schema, ServicesAndMethods) {
  const FileDescriptor* f = Schema();
  const std::vector<std::pair<std::string, int>> want = {
      {"GrokExecution", 1}, {"Session", 3},           {"TextRunner", 14},
      {"Management", 14},   {"NativeImageRunner", 9}, {"CodexExecution", 9}};
  ASSERT_EQ(f->service_count(), 6);
  int methods = 0;
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(f->service(i)->name(), want[i].first);
    EXPECT_EQ(f->service(i)->method_count(), want[i].second);
    methods += f->service(i)->method_count();
  }
  EXPECT_EQ(methods, 50);
  const auto* text = f->FindServiceByName("TextRunner");
  const auto* watch = text->FindMethodByName("WatchRun");
  EXPECT_TRUE(watch->server_streaming());
  EXPECT_FALSE(watch->client_streaming());
  const auto* execute = f->FindServiceByName("GrokExecution")->method(0);
  EXPECT_TRUE(execute->server_streaming() && execute->client_streaming());
  // Cancel and interrupt differ only by name.
  const auto* cancel = text->FindMethodByName("CancelRun");
  const auto* interrupt = text->FindMethodByName("InterruptRun");
  EXPECT_EQ(cancel->input_type(), interrupt->input_type());
  EXPECT_EQ(cancel->output_type(), interrupt->output_type());
}

TEST(Schema, RegisteredDescriptorIsTheEmbeddedSetWithoutSourceInfo) {
  FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromString(std::string(v1::EmbeddedDescriptorSet())));
  ASSERT_EQ(set.file_size(), 1);
  FileDescriptorProto embedded = set.file(0);
  EXPECT_EQ(embedded.name(), v1::kSchemaFileName);
  ASSERT_TRUE(embedded.has_source_code_info());
  EXPECT_GT(embedded.source_code_info().location_size(), 0);
  // The descriptor set records every field's JSON name; the C++ generator registers the
  // descriptor without them, so they are cleared before the comparison.
  bool every_field_has_json_name = true;
  embedded.clear_source_code_info();
  for (auto& m : *embedded.mutable_message_type()) {
    for (auto& fd : *m.mutable_field()) {
      every_field_has_json_name = every_field_has_json_name && fd.has_json_name();
      fd.clear_json_name();
    }
  }
  EXPECT_TRUE(every_field_has_json_name);
  FileDescriptorProto registered;
  Schema()->CopyTo(&registered);
  EXPECT_EQ(embedded.SerializeAsString(), registered.SerializeAsString());
}

TEST(Schema, PresenceConventions) {
  // Getters on absent messages give zero values.
  v1::StartRequest start;
  EXPECT_EQ(start.authority().run_id(), "");
  EXPECT_FALSE(start.has_authority());
  EXPECT_EQ(start.execution().effort(), v1::REASONING_EFFORT_UNSPECIFIED);
  EXPECT_EQ(start.candidate().proposed_input().content_part_ordinals_size(), 0);
  // An empty message as a oneof member is a set member.
  v1::RunEvent event;
  event.mutable_progress();
  EXPECT_EQ(event.event_case(), v1::RunEvent::kProgress);
  // An optional enum at 0 keeps its presence; a plain one does not survive the wire.
  v1::ContextInputRef ref;
  ref.set_separate_target(v1::SEPARATE_TARGET_UNSPECIFIED);
  ref.set_disposition(v1::INPUT_DISPOSITION_UNSPECIFIED);
  v1::ContextInputRef back;
  ASSERT_TRUE(back.ParseFromString(ref.SerializeAsString()));
  EXPECT_TRUE(back.has_separate_target());
  EXPECT_EQ(back.ByteSizeLong(), 2u);
  // The value table of ReasoningEffort.
  v1::ReasoningEffort effort = v1::REASONING_EFFORT_LOW;
  EXPECT_TRUE(v1::ReasoningEffort_Parse("REASONING_EFFORT_XHIGH", &effort));
  EXPECT_EQ(effort, v1::REASONING_EFFORT_XHIGH);
  EXPECT_FALSE(v1::ReasoningEffort_Parse("REASONING_EFFORT_EXTREME", &effort));
}

}  // namespace
