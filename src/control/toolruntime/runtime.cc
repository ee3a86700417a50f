#include "control/toolruntime/runtime.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "control/policy/errors.h"
#include "control/policy/lease.h"
#include "control/toolregistry/errors.h"
#include "control/toolruntime/errors.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::toolruntime {

using base::json::Reader;
using base::json::Token;

const policy::AcceptedOperation& Invocation::Operation() const {
  return operation_ ? *operation_ : Input.Operation;
}

int64_t Invocation::ConfigurationRevision() const {
  if (ScheduleInput) return ScheduleInput->ConfigurationRevision;
  if (TaskInput) return TaskInput->ConfigurationRevision;
  return Input.ConfigurationRevision;
}

std::pair<std::string, std::string> Invocation::ConversationScope() const {
  return {Operation().AccountID, Operation().ChatID};
}

base::Status Invocation::CheckCurrent(const base::Context& ctx) const {
  if (!checkCurrent_) return policy::ErrAuthority;
  return checkCurrent_(ctx);
}

base::Status Invocation::ApprovedBatchCall(const base::Context& ctx, std::string_view tool_path,
                                           std::string_view arguments) const {
  if (!approvedBatchCall_) return ErrApprovalRejected;
  return approvedBatchCall_(ctx, tool_path, arguments);
}

namespace {

bool Effectful(const toolregistry::Spec& s) {
  return s.Risk != "read_only" || s.HIL == "required" || s.HIL == "scoped";
}

bool PreviewNeeded(const toolregistry::Spec& s) {
  if (s.HIL == "required" || s.HIL == "scoped") return true;
  return s.HIL != "not_required" &&
         (s.Risk == "reversible_write" || s.Risk == "external_write" || s.Risk == "destructive");
}

// The members of a JSON object text by name (a repeated name keeps the last value); nullopt
// when the text is not exactly one JSON object.
std::optional<std::map<std::string, std::string, std::less<>>> ObjectMembers(
    std::string_view text) {
  Reader r(text);
  if (r.Next() != Token::kBeginObject) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return std::nullopt;
    std::string key = r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
    std::string_view value;
    if (!r.SkipValue(r.Next(), &value)) return std::nullopt;
    out.insert_or_assign(std::move(key), std::string(value));
  }
  if (r.Next() != Token::kEnd) return std::nullopt;
  return out;
}

std::optional<std::string> StringValue(const std::string* raw) {
  if (raw == nullptr) return std::nullopt;
  Reader r(*raw);
  if (r.Next() != Token::kString) return std::nullopt;
  std::string_view text = r.text();
  bool escaped = r.escaped();
  if (r.Next() != Token::kEnd) return std::nullopt;
  return escaped ? base::json::Unescape(text) : std::string(text);
}

const std::string* Find(const std::map<std::string, std::string, std::less<>>& m,
                        std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

std::string_view Trim(std::string_view s) {
  size_t start = s.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(" \t\r\n");
  return s.substr(start, end - start + 1);
}

// A tool whose input schema is {"type":"null", ...} takes no argument object.
bool NullSchema(const toolregistry::Descriptor& d) {
  auto members = ObjectMembers(d.Input);
  if (!members) return false;
  auto type = StringValue(Find(*members, "type"));
  return type && *type == "null";
}

// The model's view of the tool's input schema: the schema with "truncated": false, when it
// is at most 24,576 bytes and an object.
std::optional<std::string> InputHint(const toolregistry::Descriptor& d) {
  if (d.Input.empty() || d.Input.size() > 24'576) return std::nullopt;
  auto members = ObjectMembers(d.Input);
  if (!members) return std::nullopt;
  members->insert_or_assign("truncated", "false");
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [key, raw] : *members) w.Key(key).Raw(raw);
  w.EndObject();
  return corestore::CanonicalStoredJSON(w.str());
}

base::Result<ToolAnswer> Answer(bool success, const std::string& written) {
  auto canonical = corestore::CanonicalStoredJSON(written);
  if (!canonical) return ErrMount;
  return ToolAnswer{success, std::move(*canonical)};
}

base::Result<ToolAnswer> Refusal(std::string_view message, std::string_view code,
                                 std::optional<std::string_view> tool,
                                 std::optional<std::string> hint = std::nullopt) {
  base::json::Writer w;
  w.BeginObject().Key("error").String(message).Key("code").String(code);
  if (tool) w.Key("tool").String(*tool);
  if (hint) w.Key("input_hint").Raw(*hint);
  w.EndObject();
  return Answer(false, w.str());
}

base::Result<ToolAnswer> PendingAnswer(const ApprovalPending& pending, std::string_view tool) {
  base::json::Writer w;
  w.BeginObject()
      .Key("error")
      .String("human approval required; approval " + pending.Code + " remains pending")
      .Key("code")
      .String("approval_required")
      .Key("tool")
      .String(tool)
      .Key("approval_id")
      .String(pending.ID)
      .Key("approval_code")
      .String(pending.Code)
      .EndObject();
  return Answer(false, w.str());
}

// The decision refusal of a denied, expired or invalidated approval; nullopt for others.
std::optional<base::Result<ToolAnswer>> DecisionAnswer(const base::Error& err,
                                                       std::string_view tool) {
  const ApprovalNotGranted* refused = err.As<ApprovalNotGranted>();
  if (refused == nullptr || (refused->Status != "denied" && refused->Status != "expired" &&
                             refused->Status != "invalidated")) {
    return std::nullopt;
  }
  base::json::Writer w;
  w.BeginObject()
      .Key("error")
      .String(err.message())
      .Key("code")
      .String("approval_" + refused->Status)
      .Key("tool")
      .String(tool)
      .Key("approval_status")
      .String(refused->Status)
      .Key("dispatch_state")
      .String("not_dispatched")
      .Key("retry_allowed")
      .Bool(false)
      .EndObject();
  return Answer(false, w.str());
}

}  // namespace

base::Result<std::unique_ptr<Runtime>> Runtime::New(Config config) {
  if (config.Store == nullptr || config.Runtime == nullptr || !config.CheckControl) {
    return ErrMount;
  }
  if (!config.Clock) config.Clock = policy::SystemNow;
  std::vector<Mounted> mounts = std::move(config.Mounts);
  std::vector<toolregistry::FamilyBinding> families = std::move(config.Families);
  config.Mounts.clear();
  config.Families.clear();
  std::unique_ptr<Runtime> runtime(new Runtime(std::move(config)));
  std::vector<toolregistry::Descriptor> descriptors;
  for (Mounted& mount : mounts) {
    const toolregistry::Spec& s = mount.Descriptor.Spec;
    const std::string& path = mount.Descriptor.Path;
    if (!mount.Call || runtime->mounts_.count(path) > 0) return ErrMount;
    bool host_read = s.Executor == "host_bridge" && path == "Host.files.read_text" &&
                     s.Risk == "read_only" && s.Idempotent;
    if (s.Executor != "control_plane" && s.Executor != "transport" && !host_read) {
      return ErrMount;
    }
    if (s.TimeoutMS == 0) return ErrMount;
    if (Effectful(s) && (!mount.Validate || !mount.Preflight)) return ErrMount;
    if (PreviewNeeded(s) && !mount.Preview) return ErrMount;
    descriptors.push_back(mount.Descriptor);
    runtime->handlers_.emplace(path, mount.Call);
    runtime->mounts_.emplace(path, std::move(mount));
  }
  QUORVEL_ASSIGN_OR_RETURN(
      runtime->registry_, toolregistry::Registry::New(std::move(descriptors), std::move(families)));
  return runtime;
}

const Mounted* Runtime::Mount(std::string_view path) const {
  auto it = mounts_.find(std::string(path));
  return it == mounts_.end() ? nullptr : &it->second;
}

base::Result<toolregistry::View> Runtime::view(const base::Context& ctx, std::string_view run_id,
                                               const ExecutionInput& input) const {
  QUORVEL_RETURN_IF_ERROR(config_.CheckControl(ctx));
  const policy::AcceptedOperation& op = input.Operation;
  if (!op.JobID || !op.AgentID) return policy::ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<policy::ExecutionSnapshot> read,
                           config_.Store->ReadExecutionSnapshot(ctx, *op.JobID));
  if (!read) return policy::ErrAuthority;
  const policy::ExecutionSnapshot& snapshot = *read;
  if (!snapshot.Operation || snapshot.Operation->ID != op.ID || !snapshot.Operation->AgentID ||
      snapshot.Operation->AgentID != op.AgentID ||
      snapshot.Operation->AccountID != input.Message.AccountID ||
      snapshot.Operation->ChatID != input.Message.ChatID) {
    return policy::ErrAuthority;
  }
  QUORVEL_ASSIGN_OR_RETURN(policy::InteractiveLeaseAuthority authority,
                           policy::NewInteractiveLeaseAuthority(config_.Store, config_.Clock));
  QUORVEL_ASSIGN_OR_RETURN(policy::InteractiveGrant grant, authority.Grant(ctx, &snapshot.Job));
  std::optional<configuration::Running> running = config_.Runtime->Snapshot();
  const configuration::Running* current = running ? &*running : nullptr;
  const configuration::SavedConfiguration* saved =
      snapshot.Configuration ? &*snapshot.Configuration : nullptr;
  if (!configuration::RequireSaved(current, saved).ok() || grant.OperationID() != op.ID ||
      input.ConfigurationRevision != grant.Snapshot().Revision()) {
    return policy::ErrAuthority;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> addons,
                           config_.Store->AddonsForRun(ctx, *op.AgentID, run_id, Now()));
  return registry_.ConversationView(ctx, current, *op.AgentID, addons, grant.Principal());
}

base::Result<Invocation> Runtime::invocation(const base::Context& ctx, const ExecutionInput& input,
                                             std::string_view run_id,
                                             std::vector<std::string> grants) const {
  Invocation inv;
  inv.RunID = std::string(run_id);
  inv.Input = input;
  inv.Grants = std::move(grants);
  const policy::AcceptedOperation& op = input.Operation;
  if (!op.JobID || !op.AgentID) return policy::ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<policy::ExecutionSnapshot> snapshot,
                           config_.Store->ReadExecutionSnapshot(ctx, *op.JobID));
  if (!snapshot || !snapshot->Operation || snapshot->Operation->ID != op.ID) {
    return policy::ErrAuthority;
  }
  inv.AgentID = *op.AgentID;
  inv.lease_ = std::make_shared<const policy::DurableJob>(std::move(snapshot->Job));
  QUORVEL_RETURN_IF_ERROR(current(ctx, inv));
  return inv;
}

base::Status Runtime::current(const base::Context& ctx, const Invocation& inv) const {
  // Delegated, scheduled and task calls re-check through their own origins; none of those
  // entries is served by this runtime yet, so such an invocation has no current authority.
  if (inv.delegation_ || inv.ScheduleInput || inv.TaskInput) return policy::ErrAuthority;
  const policy::AcceptedOperation& op = inv.Input.Operation;
  if (!op.JobID) return policy::ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<policy::ExecutionSnapshot> snapshot,
                           config_.Store->ReadExecutionSnapshot(ctx, *op.JobID));
  if (!snapshot || !snapshot->Operation ||
      !policy::sameInteractiveOperationBinding(*snapshot->Operation, op)) {
    return policy::ErrAuthority;
  }
  QUORVEL_RETURN_IF_ERROR(config_.CheckControl(ctx));
  if (!inv.lease_) return policy::ErrAuthority;
  QUORVEL_ASSIGN_OR_RETURN(policy::InteractiveLeaseAuthority authority,
                           policy::NewInteractiveLeaseAuthority(config_.Store, config_.Clock));
  QUORVEL_ASSIGN_OR_RETURN(policy::InteractiveGrant grant, authority.Grant(ctx, inv.lease_.get()));
  if (grant.OperationID() != op.ID ||
      grant.Snapshot().Revision() != inv.Input.ConfigurationRevision) {
    return policy::ErrAuthority;
  }
  QUORVEL_ASSIGN_OR_RETURN(toolregistry::View now, view(ctx, inv.RunID, inv.Input));
  if (now.Paths() != inv.Grants) return policy::ErrAuthority;
  return base::Status();
}

base::Result<ToolAnswer> Runtime::InvokeConversationTool(const base::Context& ctx,
                                                         const ExecutionInput& input,
                                                         std::string_view run_id,
                                                         std::string_view name,
                                                         std::string_view arguments) const {
  QUORVEL_ASSIGN_OR_RETURN(toolregistry::View v, view(ctx, run_id, input));
  QUORVEL_ASSIGN_OR_RETURN(Invocation inv, invocation(ctx, input, run_id, v.Paths()));
  return invokeGranted(ctx, std::move(inv), v, name, arguments);
}

base::Result<ToolAnswer> Runtime::invokeGranted(const base::Context& ctx, Invocation inv,
                                                const toolregistry::View& view,
                                                std::string_view name,
                                                std::string_view arguments) const {
  if (inv.RunID.empty()) return policy::ErrAuthority;
  auto resolve = [&](std::string_view n) -> base::Result<std::string> {
    auto path = view.Resolve(n, "");
    if (path.ok()) return path;
    return view.ResolveWire(n);
  };
  std::string tool_name(name);
  std::string args(arguments);
  auto members = ObjectMembers(Trim(args));
  if (!members) {
    auto path = resolve(tool_name);
    bool null_tool = false;
    if (path.ok() && Trim(args) == "null") {
      auto d = view.Descriptor(*path);
      null_tool = d.ok() && NullSchema(*d);
    }
    if (!null_tool) {
      return Refusal("tool arguments must be an object", "invalid_tool_input", std::nullopt);
    }
    args = "null";
  } else if (tool_name == toolregistry::kMetaCall) {
    auto called = StringValue(Find(*members, "name"));
    const std::string* raw = Find(*members, "arguments");
    if (!called || raw == nullptr) {
      return Refusal("tool.call requires name and arguments", "invalid_tool_input", std::nullopt);
    }
    tool_name = std::move(*called);
    args = *raw;
  } else if (tool_name == toolregistry::kMetaSearch) {
    const std::string* raw_query = Find(*members, "query");
    const std::string* raw_limit = Find(*members, "limit");
    auto query = StringValue(raw_query);
    int64_t limit = 10;
    bool valid = query.has_value() || raw_query == nullptr || *raw_query == "null";
    if (raw_limit != nullptr && *raw_limit != "null") {
      uint64_t v = 0;
      auto r = std::from_chars(raw_limit->data(), raw_limit->data() + raw_limit->size(), v);
      valid = valid && r.ec == std::errc() && r.ptr == raw_limit->data() + raw_limit->size();
      limit = static_cast<int64_t>(std::min<uint64_t>(v, 20));
    }
    if (!valid || !query) {
      return Refusal("tool.search requires query", "invalid_tool_input", std::nullopt);
    }
    QUORVEL_ASSIGN_OR_RETURN(std::string json, view.Search(*query, limit, false).JSON());
    QUORVEL_ASSIGN_OR_RETURN(std::string out, encode(json));
    return ToolAnswer{true, std::move(out)};
  } else if (tool_name == toolregistry::kMetaDescribe) {
    auto described = StringValue(Find(*members, "name"));
    if (!described) {
      return Refusal("tool.describe requires name", "invalid_tool_input", std::nullopt);
    }
    QUORVEL_ASSIGN_OR_RETURN(std::string json, view.Describe(*described));
    QUORVEL_ASSIGN_OR_RETURN(std::string out, encode(json));
    return ToolAnswer{true, std::move(out)};
  } else if (tool_name == toolregistry::kMetaBatchCall) {
    // Batch calls under one approval come with the approval store.
    return Refusal(base::Error(ErrPendingControl).message(), "preflight_failed", "tool.batch_call");
  }

  auto path = resolve(tool_name);
  if (!path.ok()) return Refusal(path.error().message(), "tool_failed", std::nullopt);
  QUORVEL_ASSIGN_OR_RETURN(toolregistry::Descriptor descriptor, view.Descriptor(*path));
  if (handlers_.count(*path) == 0) return ErrMount;
  auto output = invokeMounted(ctx, std::move(inv), view, descriptor, args);
  if (!output.ok()) {
    const base::Error& err = output.error();
    if (!ctx.Err().ok()) return ctx.Err().error();
    if (const ApprovalPending* pending = err.As<ApprovalPending>()) {
      return PendingAnswer(*pending, *path);
    }
    if (auto decision = DecisionAnswer(err, *path)) return std::move(*decision);
    if (err.As<InputError>() != nullptr) {
      return Refusal(err.message(), "invalid_tool_input", *path, InputHint(descriptor));
    }
    return Refusal(err.message(), "tool_failed", *path);
  }
  QUORVEL_RETURN_IF_ERROR(config_.CheckControl(ctx));
  QUORVEL_ASSIGN_OR_RETURN(std::string out, encode(*output));
  return ToolAnswer{true, std::move(out)};
}

}  // namespace quorvel::toolruntime
