// The core of one tool call.
#include <chrono>

#include "control/policy/errors.h"
#include "control/toolimages/preview.h"
#include "control/toolruntime/errors.h"
#include "control/toolruntime/runtime.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::toolruntime {
namespace {

// After the handler returns, its outcome is recorded under a context of its own, so that an
// ended turn still records what happened.
constexpr auto kCheckpoint = std::chrono::seconds(8);

bool ValidRetained(const std::string& output) {
  return !output.empty() && output.size() <= corestore::kStoredJSONMax &&
         corestore::sourceJSONValid(output);
}

}  // namespace

bool approvalRequired(const toolregistry::Spec& spec) {
  if (spec.HIL == "required" || spec.HIL == "scoped") return true;
  if (spec.HIL == "not_required") return false;
  return spec.Risk == "reversible_write" || spec.Risk == "external_write" ||
         spec.Risk == "destructive";
}

base::Result<std::string> encode(std::string_view json) {
  auto canonical = corestore::CanonicalStoredJSON(json);
  if (!canonical) return ErrMount;
  return std::move(*canonical);
}

base::Status Runtime::preflight(const base::Context& ctx, const Mounted& mount,
                                const Invocation& inv, std::string_view arguments) const {
  QUORVEL_RETURN_IF_ERROR(current(ctx, inv));
  if (mount.Validate) {
    base::Status valid = mount.Validate(ctx, inv, arguments);
    if (!valid.ok()) return NewInputError(valid.message());
  }
  if (mount.Preflight) QUORVEL_RETURN_IF_ERROR(mount.Preflight(ctx, inv, arguments));
  return base::Status();
}

base::Result<ToolEffectStart> Runtime::effectIdentity(const base::Context& ctx,
                                                      const Invocation& inv, std::string_view path,
                                                      std::string_view arguments) const {
  // Task and scheduled calls tie their effects to their own jobs; those origins are not
  // served yet, and `current` refuses them before this point.
  if (inv.TaskInput || inv.ScheduleInput) return ErrToolEffect;
  return config_.Store->ConversationToolEffect(ctx, inv.Operation().ID, path, arguments);
}

base::Status Runtime::dispatchEffect(const base::Context& ctx, const Invocation& inv,
                                     std::string_view key) const {
  if (inv.TaskInput || inv.ScheduleInput || !inv.lease_) return ErrToolEffect;
  return config_.Store->DispatchToolEffect(ctx, key, *inv.lease_, inv.ConfigurationRevision(),
                                           Now());
}

base::Result<std::string> Runtime::invokeMounted(const base::Context& ctx, Invocation inv,
                                                 const toolregistry::View& /*view*/,
                                                 const toolregistry::Descriptor& descriptor,
                                                 std::string_view arguments) const {
  const Mounted* mount = Mount(descriptor.Path);
  if (mount == nullptr) return ErrMount;
  const toolregistry::Spec& spec = descriptor.Spec;

  // Handlers and hooks re-check authority through the invocation as completed so far. The
  // shared copy carries no check of its own, so nothing refers back to itself.
  auto completed = std::make_shared<Invocation>();
  auto publish = [&] {
    *completed = inv;
    completed->checkCurrent_ = nullptr;
  };
  inv.checkCurrent_ = [this, completed](const base::Context& c) { return current(c, *completed); };
  publish();

  auto canonical = corestore::CanonicalStoredJSON(arguments);
  if (!canonical) return NewInputError("invalid tool arguments");
  const std::string args = std::move(*canonical);
  if (mount->Validate) {
    base::Status valid = mount->Validate(ctx, inv, args);
    if (!valid.ok()) return NewInputError(valid.message());
  }
  QUORVEL_RETURN_IF_ERROR(current(ctx, inv));

  bool required = approvalRequired(spec);
  if (spec.HIL == "scoped" && mount->ApprovalRequired) {
    QUORVEL_ASSIGN_OR_RETURN(required, mount->ApprovalRequired(ctx, inv, args));
  }

  const bool guarded = !inv.delegation_ && !spec.Idempotent &&
                       (spec.Risk != "conversation_interaction" || mount->GuardEffect);
  std::optional<ToolEffectStart> effect;
  if (guarded) {
    QUORVEL_ASSIGN_OR_RETURN(effect, effectIdentity(ctx, inv, descriptor.Path, args));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<std::string> retained,
                             config_.Store->CompletedToolEffect(ctx, effect->Key));
    if (retained) {
      if (!ValidRetained(*retained)) return ErrToolEffect;
      return std::move(*retained);
    }
  }

  QUORVEL_RETURN_IF_ERROR(preflight(ctx, *mount, inv, args));

  if (required && !inv.ApprovalID) {
    if (!mount->Preview) return ErrMount;
    // Approvals are requested, presented and consumed through the approval store; until
    // this runtime is given one, an approval-requiring call waits for an approval that
    // cannot be granted, and is never dispatched.
    return NewApprovalPending("", "");
  }
  if (inv.ApprovalID) {
    // A consumed approval must be checked against the approval store before it authorizes
    // anything.
    return ErrApprovalRejected;
  }
  QUORVEL_RETURN_IF_ERROR(current(ctx, inv));

  if (guarded) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<std::string> retained,
                             config_.Store->BeginToolEffect(ctx, Now(), *effect));
    if (retained) {
      if (!ValidRetained(*retained)) return ErrToolEffect;
      return std::move(*retained);
    }
    QUORVEL_RETURN_IF_ERROR(dispatchEffect(ctx, inv, effect->Key));
  }

  publish();
  base::Result<std::string> output = base::Error(ErrMount);
  {
    base::CancelScope limit = base::WithTimeout(ctx, std::chrono::milliseconds(spec.TimeoutMS));
    output = mount->Call(limit.context(), inv, args);
  }

  base::CancelScope checkpoint =
      base::WithTimeout(base::Context::Background(ctx.clock()), kCheckpoint);
  std::optional<base::Error> failure;
  if (!output.ok()) failure = output.error();
  if (guarded) {
    if (failure) {
      const bool unapplied = failure->As<DefinitelyNotApplied>() != nullptr;
      base::Status recorded = unapplied ? config_.Store->FailDispatchedToolEffect(
                                              checkpoint, effect->Key, failure->message(), Now())
                                        : config_.Store->MarkToolEffectAmbiguous(
                                              checkpoint, effect->Key, failure->message(), Now());
      if (!recorded.ok()) failure = recorded.error();
    } else {
      base::Status kept = [&]() -> base::Status {
        QUORVEL_ASSIGN_OR_RETURN(std::string encoded, encode(*output));
        QUORVEL_ASSIGN_OR_RETURN(std::string stripped, toolimages::WithoutPreview(encoded));
        return config_.Store->CompleteToolEffect(checkpoint, effect->Key, stripped, Now());
      }();
      if (!kept.ok()) {
        base::Status marked = config_.Store->MarkToolEffectAmbiguous(
            checkpoint, effect->Key, "confirmed handler result could not be retained", Now());
        failure = marked.ok() ? kept.error() : marked.error();
      }
    }
  }
  if (failure) {
    if (guarded && failure->As<DefinitelyNotApplied>() == nullptr) {
      return NewEffectAmbiguous(*failure);
    }
    return *failure;
  }
  return output;
}

}  // namespace quorvel::toolruntime
