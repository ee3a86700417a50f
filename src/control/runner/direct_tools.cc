#include "control/runner/direct_tools.h"

#include <limits>
#include <set>
#include <utility>

#include "base/json_writer.h"
#include "control/runner/errors.h"
#include "control/toolimages/preview.h"
#include "runner/domain/provider_json.h"
#include "runner/domain/tools.h"

namespace quorvel::runner {

using base::Error;
using base::Result;
using domain::ProviderMap;
using domain::ProviderValue;

const std::string_view kDirectToolLimitText =
    "The tool-action limit for this turn has been reached. No further actions are available. "
    "Answer the original request using the observations and confirmed results already "
    "present. Give a useful partial answer when work is incomplete, cite inspected sources "
    "where relevant, and explain the specific limitation. Do not claim unconfirmed actions "
    "succeeded, repeat an action, or claim work will continue unless an earlier result "
    "confirmed a continuation. Return the required final answer format.";

Result<std::vector<directToolDescriptor>> directToolDescriptors(
    const v1::LegacyRunRequest* request) {
  if (request == nullptr ||
      (!request->dynamic_tools().empty() && !request->source_dynamic_tools().empty())) {
    return Error(ErrBinding);
  }
  std::vector<std::string> texts;
  for (const v1::StructuredValue& value : request->dynamic_tools()) {
    QUORVEL_ASSIGN_OR_RETURN(std::string text, domain::FullCodexStructuredJSON(&value));
    texts.push_back(std::move(text));
  }
  for (const std::string& text : request->source_dynamic_tools()) texts.push_back(text);

  std::vector<directToolDescriptor> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& text : texts) {
    QUORVEL_ASSIGN_OR_RETURN(ProviderValue parsed, domain::ParseNativeProviderJSON(text));
    const auto* object = std::get_if<ProviderMap>(&parsed.variant());
    if (object == nullptr) return Error(ErrBinding);
    auto name = object->find("name");
    auto schema = object->find("inputSchema");
    if (name == object->end() || schema == object->end()) return Error(ErrBinding);
    const auto* name_text = std::get_if<std::string>(&name->second.variant());
    if (name_text == nullptr || name_text->empty() || !seen.insert(*name_text).second ||
        !std::holds_alternative<ProviderMap>(schema->second.variant())) {
      return Error(ErrBinding);
    }
    directToolDescriptor tool;
    tool.Name = *name_text;
    if (auto description = object->find("description"); description != object->end()) {
      if (const auto* d = std::get_if<std::string>(&description->second.variant())) {
        tool.Description = *d;
      }
    }
    QUORVEL_ASSIGN_OR_RETURN(tool.InputSchema, domain::EncodeNativeProviderValue(schema->second));
    out.push_back(std::move(tool));
  }
  return out;
}

std::vector<std::string> directWireTools(const std::vector<directToolDescriptor>& tools) {
  std::vector<std::string> out;
  out.reserve(tools.size());
  for (const directToolDescriptor& tool : tools) {
    base::json::Writer w;
    w.BeginObject().Key("type").String("function").Key("function").BeginObject();
    w.Key("name").String(tool.Name).Key("description").String(tool.Description);
    w.Key("parameters").Raw(tool.InputSchema).EndObject().EndObject();
    out.push_back(w.Take());
  }
  return out;
}

std::string directMessage(std::string_view role, std::string_view content) {
  base::json::Writer w;
  w.BeginObject().Key("role").String(role).Key("content").String(content).EndObject();
  return w.Take();
}

std::string directAssistantTools(const provider::Completion& completion) {
  base::json::Writer w;
  w.BeginObject().Key("role").String("assistant").Key("content").String(completion.Text);
  w.Key("tool_calls").BeginArray();
  for (const provider::ToolCall& call : completion.Tools) {
    w.BeginObject().Key("id").String(call.ID).Key("type").String("function");
    w.Key("function").BeginObject().Key("name").String(call.Name);
    w.Key("arguments").String(call.Arguments).EndObject().EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

Result<std::string> directToolMessage(std::string_view id, bool success,
                                      std::string_view output) {
  QUORVEL_ASSIGN_OR_RETURN(std::string compact, domain::CanonicalNativeProviderJSON(output));
  base::json::Writer content;
  content.BeginObject().Key("output").Raw(compact).Key("success").Bool(success).EndObject();
  base::json::Writer w;
  w.BeginObject().Key("role").String("tool").Key("tool_call_id").String(id);
  w.Key("content").String(content.Take()).EndObject();
  return w.Take();
}

Result<DirectLoopResult> directLocalToolLoop(const base::Context& ctx,
                                             std::vector<std::string> messages,
                                             std::vector<std::string> wire,
                                             const DirectGate& gate,
                                             const DirectComplete& complete,
                                             const DirectInvoke& invoke) {
  DirectLoopResult out;
  out.UsageTokens = 0;
  for (int cycle = 0;; ++cycle) {
    if (cycle == kDirectToolCycles) {
      messages.push_back(directMessage("user", kDirectToolLimitText));
      wire.clear();
    }
    QUORVEL_RETURN_IF_ERROR(gate());
    QUORVEL_ASSIGN_OR_RETURN(provider::Completion completion, complete(ctx, messages, wire));
    if (out.UsageTokens.has_value()) {
      constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
      if (!completion.UsageTokens.has_value() || *completion.UsageTokens > kMax - *out.UsageTokens) {
        out.UsageTokens.reset();
      } else {
        *out.UsageTokens += *completion.UsageTokens;
      }
    }
    QUORVEL_RETURN_IF_ERROR(gate());
    if (completion.Tools.empty()) {
      out.Final = std::move(completion);
      return out;
    }
    if (cycle == kDirectToolCycles) return provider::invalidRouterResponse();
    messages.push_back(directAssistantTools(completion));
    for (const provider::ToolCall& call : completion.Tools) {
      QUORVEL_RETURN_IF_ERROR(gate());
      QUORVEL_ASSIGN_OR_RETURN(DirectToolAnswer answer, invoke(ctx, call));
      QUORVEL_RETURN_IF_ERROR(gate());
      QUORVEL_ASSIGN_OR_RETURN(std::string prepared,
                               toolimages::ForModel(call.Name, call.Arguments, answer.Output));
      QUORVEL_ASSIGN_OR_RETURN(std::string message,
                               directToolMessage(call.ID, answer.Success, prepared));
      out.ToolsUsed.push_back(call.Name);
      messages.push_back(std::move(message));
    }
  }
}

}  // namespace quorvel::runner
