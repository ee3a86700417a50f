// The phase machine of the run journal: which step kind may follow in which phase, and
// where it leads. One pure rule shared by the append, the reading and the replay.
#include <array>
#include <vector>

#include "storage/corestore/errors.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/journal/records.h"

namespace quorvel::corestore {
namespace {

using Phases = std::vector<std::string_view>;

constexpr std::array<std::string_view, 14> kPhases = {
    "bound",       "reserving", "reserved",   "preparing",  "prepared",
    "dispatching", "running",   "cancelling", "terminal",   "predispatch_cancelled",
    "settled",     "consumed",  "abandoned",  "interrupted"};
const Phases kOpen = {"bound",    "reserving",   "reserved", "preparing",
                      "prepared", "dispatching", "running",  "cancelling"};

bool In(std::string_view phase, const Phases& phases) {
  for (std::string_view p : phases) {
    if (p == phase) return true;
  }
  return false;
}

// One row of a table: the phases it is allowed in and where it leads ("" unchanged).
struct Rule {
  std::string_view kind;
  Phases allowed;
  std::string_view next;
};

// The rows whose allowed phases are "every phase except ...".
struct ExceptRule {
  std::string_view kind;
  Phases except;
  std::string_view next;
};

const Rule kBase[] = {
    {"reserve_intent", {"bound"}, "reserving"},
    {"reserve_receipt", {"reserving"}, "reserved"},
    {"prepare_intent", {"reserved"}, "preparing"},
    {"prepare_receipt", {"preparing"}, "prepared"},
    {"dispatch_intent", {"prepared"}, "dispatching"},
    {"dispatch_receipt", {"dispatching"}, "running"},
    {"provider.started", {"dispatching", "running", "cancelling"}, ""},
    {"provider.progress", {"dispatching", "running", "cancelling"}, ""},
    {"provider.text_delta", {"dispatching", "running", "cancelling"}, ""},
    {"provider.tool_call", {"dispatching", "running", "cancelling"}, ""},
    {"provider.control_ack", {"dispatching", "running", "cancelling"}, ""},
    {"provider.outcome", {"dispatching", "running", "cancelling"}, ""},
    {"provider.native_observation", {"dispatching", "running", "cancelling"}, ""},
    {"provider.completed", {"dispatching", "running", "cancelling"}, "terminal"},
    {"provider.failed", {"dispatching", "running", "cancelling"}, "terminal"},
    {"tool_result_request", {"dispatching", "running"}, ""},
    {"tool_result_receipt", {"dispatching", "running", "cancelling"}, ""},
    {"cancel_receipt", {"cancelling", "terminal", "predispatch_cancelled", "settled"}, ""},
    {"predispatch_cancel_receipt", {"cancelling"}, "predispatch_cancelled"},
    {"abandon_unreserved", {"bound"}, "abandoned"},
    {"settled", {"terminal", "predispatch_cancelled"}, "settled"},
    {"consumption_intent", {"settled"}, "settled"},
    {"consumption_receipt", {"settled"}, "consumed"},
    {"reasoning.settled", {"terminal", "predispatch_cancelled"}, "settled"},
    {"reasoning.detached_terminal", {"settled"}, "consumed"},
    {"reasoning.direct_intent", {"bound"}, "running"},
    {"reasoning.direct_result", {"running"}, "terminal"},
    {"reasoning.direct_retired", {"terminal"}, "consumed"},
    {"reasoning.direct_abandoned", {"bound"}, "abandoned"},
    {"delegation.direct.started", {"bound"}, "running"},
    {"delegation.direct.outcome", {"running"}, "terminal"},
    {"delegation.direct.retired", {"terminal"}, "consumed"},
    {"sentinel.native_retired", {"terminal", "settled", "predispatch_cancelled"}, "abandoned"},
    {"sentinel.native_interrupted", kOpen, "abandoned"},
    {"scheduled.native_retired", {"terminal", "settled"}, "abandoned"},
    {"scheduled.native_interrupted", kOpen, "abandoned"},
    {"scheduled.result", {"terminal", "consumed", "abandoned"}, ""},
};

const ExceptRule kExcept[] = {
    {"reasoning.interrupted", {"abandoned", "interrupted"}, "interrupted"},
    {"delegation.interrupted", {"consumed", "abandoned", "interrupted"}, "interrupted"},
};

const Rule kSubReasoning[] = {
    {"started", {"bound"}, "running"},
    {"outcome", {"running"}, "terminal"},
    {"retired", {"terminal"}, "consumed"},
    {"native_settled", {"terminal"}, "settled"},
    {"interrupted", {"bound", "running"}, "abandoned"},
};

base::Result<std::string> Decide(const Phases& allowed, std::string_view next,
                                 std::string_view phase, bool read) {
  if (!read && !In(phase, allowed)) return ErrRunJournal;
  return std::string(next);
}

// The "cancel_intent" rule: allowed except in "consumed" and "abandoned"; unchanged in
// the settled family, "cancelling" elsewhere; read back as unchanged.
base::Result<std::string> CancelIntent(std::string_view phase, bool read) {
  if (read) return std::string();
  if (phase == "consumed" || phase == "abandoned" || !controlPhase(phase)) return ErrRunJournal;
  if (phase == "terminal" || phase == "predispatch_cancelled" || phase == "settled") {
    return std::string();
  }
  return std::string("cancelling");
}

base::Result<std::string> SubReasoning(std::string_view phase, std::string_view rest, bool read) {
  for (const Rule& rule : kSubReasoning) {
    if (rule.kind == rest) return Decide(rule.allowed, rule.next, phase, read);
  }
  return ErrRunJournal;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool controlPhase(std::string_view phase) {
  for (std::string_view p : kPhases) {
    if (p == phase) return true;
  }
  return false;
}

base::Result<std::string> controlStepPhase(std::string_view phase, std::string_view kind,
                                           bool read) {
  if (StartsWith(kind, "scheduled.reasoning.")) {
    return SubReasoning(phase, kind.substr(20), read);
  }
  if (StartsWith(kind, "task.reasoning.")) return SubReasoning(phase, kind.substr(15), read);
  if (StartsWith(kind, "typed.")) return typedJournalPhase(phase, kind, read);
  if (kind == "cancel_intent") return CancelIntent(phase, read);
  for (const ExceptRule& rule : kExcept) {
    if (rule.kind != kind) continue;
    if (!read && (In(phase, rule.except) || !controlPhase(phase))) return ErrRunJournal;
    return std::string(rule.next);
  }
  for (const Rule& rule : kBase) {
    if (rule.kind == kind) return Decide(rule.allowed, rule.next, phase, read);
  }
  return ErrRunJournal;
}

base::Result<std::string> typedJournalPhase(std::string_view phase, std::string_view kind,
                                            bool read) {
  // The three typed intents may be written again after a restart, before their receipt.
  static const std::pair<std::string_view, std::string_view> kRepeatable[] = {
      {"typed.start_intent", "reserving"},
      {"typed.prepare_intent", "preparing"},
      {"typed.dispatch_intent", "dispatching"}};
  static const std::pair<std::string_view, std::string_view> kAsBase[] = {
      {"typed.start_intent", "reserve_intent"},
      {"typed.start_receipt", "reserve_receipt"},
      {"typed.prepare_intent", "prepare_intent"},
      {"typed.prepare_receipt", "prepare_receipt"},
      {"typed.dispatch_intent", "dispatch_intent"},
      {"typed.dispatch_receipt", "dispatch_receipt"},
      {"typed.consume_intent", "consumption_intent"},
      {"typed.consume_receipt", "consumption_receipt"},
      {"typed.control_intent", "cancel_intent"},
      {"typed.control_interrupt_intent", "cancel_intent"},
      {"typed.control_receipt", "cancel_receipt"}};
  static const Rule kTyped[] = {
      {"typed.tool_intent", {"dispatching", "running", "cancelling", "terminal"}, ""},
      {"typed.tool_receipt", {"dispatching", "running", "cancelling", "terminal"}, ""},
      {"typed.finalize_intent", {"dispatching", "running", "cancelling", "terminal"}, ""},
      {"typed.finalize_receipt", {"dispatching", "running", "cancelling", "terminal"}, ""},
      {"typed.projection_intent", {"dispatching", "running", "cancelling", "terminal"}, ""},
      {"typed.projection_receipt", {"dispatching", "running", "cancelling", "terminal"}, ""},
      {"typed.cancel_finalize_intent", {"cancelling"}, ""},
      {"typed.outcome_terminal", {"running", "dispatching", "cancelling"}, "terminal"},
      {"typed.failed_outcome_terminal", {"running", "dispatching", "cancelling"}, "terminal"},
      {"typed.failure_disposition", {"terminal"}, "settled"},
      {"typed.detached_terminal", {"settled"}, "consumed"},
  };
  static const ExceptRule kTypedExcept[] = {
      {"typed.ack_intent", {"bound", "abandoned", "consumed"}, ""},
      {"typed.ack_receipt", {"bound", "abandoned", "consumed"}, ""},
      {"typed.projection_consume_intent", {"bound", "abandoned", "consumed"}, ""},
      {"typed.projection_consume_receipt", {"bound", "abandoned", "consumed"}, ""},
      {"typed.interrupted",
       {"bound", "terminal", "settled", "consumed", "abandoned", "interrupted"},
       "interrupted"},
  };
  if (!read) {
    for (const auto& [k, p] : kRepeatable) {
      if (k == kind && p == phase) return std::string();
    }
  }
  for (const auto& [k, base_kind] : kAsBase) {
    if (k == kind) return controlStepPhase(phase, base_kind, read);
  }
  for (const Rule& rule : kTyped) {
    if (rule.kind == kind) return Decide(rule.allowed, rule.next, phase, read);
  }
  for (const ExceptRule& rule : kTypedExcept) {
    if (rule.kind != kind) continue;
    if (!read && (In(phase, rule.except) || !controlPhase(phase))) return ErrRunJournal;
    return std::string(rule.next);
  }
  return ErrRunJournal;
}

base::Result<std::string> controlRecordStepPhase(int64_t version, std::string_view phase,
                                                 std::string_view kind) {
  if (kind == "delegation.interrupted" && version != 7) return ErrRunJournal;
  if (phase == "interrupted") return ErrRunJournal;
  if (version == 3 && phase == "prepared" && kind == "provider.failed") {
    return std::string("terminal");
  }
  return controlStepPhase(phase, kind, false);
}

bool controlTerminalKind(std::string_view kind) {
  for (std::string_view k :
       {"provider.completed", "provider.failed", "predispatch_cancel_receipt",
        "typed.outcome_terminal", "typed.failed_outcome_terminal", "reasoning.direct_result",
        "task.reasoning.outcome", "scheduled.reasoning.outcome", "delegation.direct.outcome"}) {
    if (k == kind) return true;
  }
  return false;
}

bool controlDigestKind(std::string_view kind) {
  return kind == "tool_result_request" || kind == "tool_result_receipt" ||
         kind == "consumption_receipt";
}

uint64_t controlStepLimit(std::string_view kind) {
  if (kind == "tool_result_request") return 268435456;
  if (kind == "typed.outcome_terminal" || kind == "reasoning.direct_result" ||
      kind == "task.reasoning.outcome" || kind == "scheduled.result" ||
      kind == "scheduled.reasoning.outcome" || kind == "delegation.direct.outcome") {
    return 67108864;
  }
  if (StartsWith(kind, "typed.") || kind == "provider.native_observation" ||
      kind == "provider.outcome" || kind == "provider.tool_call" || kind == "provider.completed" ||
      kind == "provider.failed") {
    return 33554432;
  }
  if (kind == "task.reasoning.started" || kind == "scheduled.reasoning.started" ||
      kind == "delegation.direct.started") {
    return 16842752;
  }
  if (kind == "reserve_intent" || kind == "prepare_intent") return 8454144;
  return 1048576;
}

}  // namespace quorvel::corestore
