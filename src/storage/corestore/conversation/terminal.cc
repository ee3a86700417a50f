#include "storage/corestore/conversation/terminal.h"

#include <algorithm>
#include <charconv>

#include <google/protobuf/util/message_differencer.h>

#include "base/json_writer.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/outcome.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/claims.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/live_inputs.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace v1 = experiment::runner::v1;
using google::protobuf::util::MessageDifferencer;

namespace {

constexpr std::string_view kEligibleTag = "kelm-stored-anchor-eligible-set-v1";
constexpr std::string_view kRepresentationTag = "kelm-stored-run-representation-v1";
constexpr std::string_view kAnchorTag = "kelm-stored-response-anchor-v1";
constexpr std::string_view kMemberTag = "kelm-conversation-turn-member-v1";

const std::string& CommitSQL(std::string_view prefix) {
  static const std::string kSelect =
      conversationSQL("runner_v6_commit_terminal_if_current", "SELECT terminal_json");
  static const std::string kRepresentation =
      conversationSQL("runner_v6_commit_terminal_if_current", "INSERT INTO run_representations");
  static const std::string kAnchor =
      conversationSQL("runner_v6_commit_terminal_if_current", "INSERT INTO response_anchors");
  static const std::string kMember =
      conversationSQL("runner_v6_commit_terminal_if_current", "INSERT INTO conversation_turn");
  if (prefix == "select") return kSelect;
  if (prefix == "representation") return kRepresentation;
  if (prefix == "anchor") return kAnchor;
  return kMember;
}

const std::string* Text(const Row& row, size_t i) { return std::get_if<std::string>(&row[i]); }

// The provider reference of a stored event with a provider message identifier.
base::Result<std::string> ProviderReferenceOf(const v1::StartRequest& start, const Row& event) {
  base::json::Writer w;
  w.BeginObject()
      .Key("account_id")
      .String(start.thread_key().account_id())
      .Key("chat_id")
      .String(start.thread_key().chat_id())
      .Key("provider_message_id")
      .String(*Text(event, 5))
      .EndObject();
  return sourceStructJSON(w.str());
}

base::Result<std::string> EligibleJSON(const std::vector<terminalAnchorTarget>& targets) {
  base::json::Writer w;
  w.BeginArray();
  for (const terminalAnchorTarget& t : targets) {
    w.BeginObject().Key("event_id").String(t.Event).Key("originating_input_id").String(t.Input);
    w.Key("input_ordinal").Uint(t.Ordinal).Key("provider_reference");
    if (t.Provider.empty()) {
      w.Null();
    } else {
      w.Raw(t.Provider);
    }
    w.Key("relation_kind");
    if (t.Relation) {
      w.String(*t.Relation);
    } else {
      w.Null();
    }
    w.Key("is_initial_trigger").Bool(t.Initial);
    w.Key("is_native_relation_target").Bool(t.Native).EndObject();
  }
  w.EndArray();
  return sourceStructJSON(w.str());
}

std::optional<uint64_t> RawUint(std::string_view raw) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return v;
}

// Exactly one row changed, else `ErrLiveInput`.
base::Status One(base::Result<int64_t> changed) {
  if (!changed.ok()) return changed.status();
  return *changed == 1 ? base::Status() : base::Status(ErrLiveInput);
}

}  // namespace

base::Result<std::string> terminalAnchorSelection::JSON() const {
  base::json::Writer w;
  w.BeginObject()
      .Key("schema_version")
      .Uint(1)
      .Key("run_id")
      .String(Run)
      .Key("anchor_event_id")
      .String(Event)
      .Key("account_id")
      .String(Account)
      .Key("chat_id")
      .String(Chat);
  if (!Provider.empty()) w.Key("provider_reference").Raw(Provider);
  if (Relation) w.Key("relation_kind").String(*Relation);
  w.Key("reason")
      .String(Reason)
      .Key("eligible_set_digest")
      .String(Eligible)
      .Key("represented_input_digest")
      .String(Inputs)
      .EndObject();
  return sourceStructJSON(w.str());
}

base::Result<std::optional<Row>> terminalVisibleEventOn(Session& session,
                                                        const v1::StartRequest& start,
                                                        std::string_view event) {
  static const std::string kEvent =
      conversationSQL("conversation_event_version_on", "SELECT event_id");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kEvent, {std::string(event)}, Limits{1, 16, 131072}));
  if (rows.empty()) return std::optional<Row>();
  const Row& row = rows.front();
  const std::string* account = Text(row, 2);
  const std::string* chat = Text(row, 3);
  const std::string* lifecycle = Text(row, 9);
  if (account == nullptr || *account != start.thread_key().account_id() || chat == nullptr ||
      *chat != start.thread_key().chat_id() || lifecycle == nullptr ||
      (*lifecycle != "visible" && *lifecycle != "edited")) {
    return std::optional<Row>();
  }
  return std::optional<Row>(row);
}

bool terminalTargetMatches(std::string_view candidate, const terminalAnchorTarget& target) {
  auto c = dtoMap(candidate);
  const std::string provider = c.count("provider_reference") ? c["provider_reference"] : "";
  const bool candidate_provider = !provider.empty() && provider != "null";
  if (candidate_provider || !target.Provider.empty()) {
    if (!candidate_provider || target.Provider.empty() ||
        !sameRunnerJSON(provider, target.Provider)) {
      return false;
    }
  }
  return dtoText(c["event_id"]) == target.Event &&
         dtoText(c["relation_kind"]) == target.Relation.value_or("");
}

base::Result<terminalAnchorSelection> terminalAnchorOn(Session& session,
                                                       const v1::StartRequest& start,
                                                       const std::vector<terminalMember>& members) {
  std::vector<terminalAnchorTarget> added;
  for (const terminalMember& m : members) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<Row> own,
                             terminalVisibleEventOn(session, start, m.input.EventID));
    if (own) {
      terminalAnchorTarget t;
      t.Event = m.input.EventID;
      t.Input = m.input.ID;
      t.Ordinal = m.input.Ordinal;
      t.Initial = m.input.Ordinal == 0;
      if (Text(*own, 5) != nullptr) {
        QUORVEL_ASSIGN_OR_RETURN(t.Provider, ProviderReferenceOf(start, *own));
        t.Relation = "reply";
      }
      added.push_back(std::move(t));
    }
    for (const std::string& item : dtoItems(dtoMap(m.context)["relations"])) {
      auto relation = dtoMap(item);
      const std::string target_event = dtoText(relation["target_event_id"]);
      QUORVEL_ASSIGN_OR_RETURN(std::optional<Row> related,
                               terminalVisibleEventOn(session, start, target_event));
      if (!related) continue;
      terminalAnchorTarget t;
      t.Event = target_event;
      t.Input = m.input.ID;
      t.Ordinal = m.input.Ordinal;
      t.Native = true;
      auto provider = relation.find("provider_target");
      if (provider != relation.end() && provider->second != "null") {
        t.Provider = provider->second;
      } else if (Text(*related, 5) != nullptr) {
        QUORVEL_ASSIGN_OR_RETURN(t.Provider, ProviderReferenceOf(start, *related));
      }
      if (!t.Provider.empty()) t.Relation = dtoText(relation["kind"]);
      added.push_back(std::move(t));
    }
  }
  std::vector<terminalAnchorTarget> kept;
  for (terminalAnchorTarget& t : added) {
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const terminalAnchorTarget& k) { return k.Event == t.Event; });
    if (same == kept.end()) {
      kept.push_back(std::move(t));
    } else if ((same->Native && !t.Native) ||
               (same->Native == t.Native && t.Ordinal > same->Ordinal)) {
      *same = std::move(t);
    }
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.Ordinal != b.Ordinal ? a.Ordinal < b.Ordinal : a.Event < b.Event;
  });
  if (kept.empty()) return ErrLiveInput;

  terminalAnchorSelection out;
  std::vector<std::string> diagnostics;
  const terminalAnchorTarget* chosen = nullptr;
  for (const terminalMember& m : members) {
    if (!m.input.Anchor) continue;
    for (const terminalAnchorTarget& t : kept) {
      if (terminalTargetMatches(*m.input.Anchor, t)) {
        chosen = &t;
        break;
      }
    }
    if (chosen != nullptr) {
      out.Reason = "explicit_user";
      break;
    }
    diagnostics.push_back(dtoText(dtoMap(*m.input.Anchor)["event_id"]));
  }
  if (chosen == nullptr) {
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      if (!it->Native && !it->Initial) {
        chosen = &*it;
        out.Reason = "newest_material_input";
        break;
      }
    }
  }
  if (chosen == nullptr) {
    auto initial = std::find_if(kept.begin(), kept.end(),
                                [](const terminalAnchorTarget& t) { return t.Initial; });
    chosen = initial != kept.end() ? &*initial : &kept.front();
    out.Reason = "initial_trigger";
  }
  QUORVEL_ASSIGN_OR_RETURN(out.EligibleJSON, EligibleJSON(kept));
  std::sort(diagnostics.begin(), diagnostics.end());
  diagnostics.erase(std::unique(diagnostics.begin(), diagnostics.end()), diagnostics.end());
  base::json::Writer w;
  w.BeginArray();
  for (const std::string& d : diagnostics) w.String(d);
  w.EndArray();
  QUORVEL_ASSIGN_OR_RETURN(out.DiagnosticsJSON, sourceStructJSON(w.str()));
  out.Eligible = steeringDigest(kEligibleTag, out.EligibleJSON);
  out.Run = start.authority().run_id();
  out.Event = chosen->Event;
  out.Account = start.thread_key().account_id();
  out.Chat = start.thread_key().chat_id();
  out.Provider = chosen->Provider;
  out.Relation = chosen->Relation;
  out.Target = *chosen;
  return out;
}

base::Status commitConversationTerminalOn(Session& session, const v1::StartRequest& start,
                                          const v1::Completed* terminal, base::Time now) {
  if (terminal == nullptr || !MessageDifferencer::Equals(terminal->authority(), start.authority()) ||
      terminal->has_response_anchor_selection()) {
    return ErrLiveInput;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string terminal_json,
                           domain::FullCodexCompletedJSON(terminal, nullptr));
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, canonicalStartBytes(start));
  QUORVEL_ASSIGN_OR_RETURN(std::optional<RunnerStartRecord> record,
                           runnerStartForOn(session, start, bytes));
  if (!record || !record->Acknowledgement || !record->Tip) return ErrLiveInput;
  const RunnerProjectionTip& tip = *record->Tip;
  const std::string run = start.authority().run_id();

  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> existing,
                           session.Query(CommitSQL("select"), {run}, Limits{1, 1, 67108864}));
  if (!existing.empty()) {
    const std::string* stored = Text(existing[0], 0);
    if (stored != nullptr && *stored == terminal_json) return base::Status();
    return ErrLiveInput;
  }

  const v1::RunRepresentation& rep = terminal->representation();
  if (rep.base_snapshot_id() != tip.SnapshotID || rep.base_snapshot_digest() != tip.SnapshotDigest ||
      rep.highest_context_revision_id() != tip.RevisionID ||
      rep.highest_context_revision_number() != tip.RevisionNumber ||
      rep.highest_context_revision_digest() != tip.RevisionDigest ||
      rep.accepted_input_digest() != tip.InputDigest ||
      rep.represented_event_cutoff() != tip.Cutoff) {
    return ErrLiveInput;
  }
  QUORVEL_ASSIGN_OR_RETURN(liveAcceptedPrefix prefix, livePrefixOn(session, start, tip));
  std::optional<base::Time> represented = parseStoredTime(rep.represented_at());
  if (!represented) return ErrLiveInput;

  std::vector<terminalMember> members;
  {
    QUORVEL_ASSIGN_OR_RETURN(auto initial, initialRunnerInputForOn(session, start));
    terminalMember m;
    m.revision = initial.first;
    m.input = std::move(initial.second);
    m.revisionID = record->Acknowledgement->projection_id();
    m.revisionDigest = record->Acknowledgement->projected_revision_digest();
    m.context = prefix.Inputs.front();
    members.push_back(std::move(m));
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<storedLiveInput> live, liveInputsOn(session, start));
  for (storedLiveInput& input : live) {
    if (input.Input.Projection != "projected") continue;
    auto result = dtoMap(input.Result);
    terminalMember m;
    m.revision = input.Revision;
    m.revisionID = dtoText(result["revision_id"]);
    m.revisionNumber = RawUint(result["revision_number"]).value_or(0);
    m.revisionDigest = textSHA(input.Result);
    m.context = result["projected_input"];
    m.input = std::move(input.Input);
    members.push_back(std::move(m));
  }
  std::vector<std::string> ids;
  for (const terminalMember& m : members) {
    std::optional<base::Time> projected =
        m.input.ProjectedAt ? parseStoredTime(*m.input.ProjectedAt) : std::nullopt;
    if (!projected || *projected > *represented) return ErrLiveInput;
    ids.push_back(m.input.ID);
  }
  if (ids != tip.InputIDs) return ErrLiveInput;

  QUORVEL_ASSIGN_OR_RETURN(terminalAnchorSelection anchor, terminalAnchorOn(session, start, members));
  anchor.Inputs = tip.InputDigest;
  QUORVEL_ASSIGN_OR_RETURN(std::string anchor_json, anchor.JSON());
  const std::string representation = dtoMap(terminal_json)["representation"];
  const std::string represented_at = stamp(*represented);
  const std::optional<std::string> turn =
      terminal->result().codex_turn_id().empty()
          ? std::nullopt
          : std::optional<std::string>(terminal->result().codex_turn_id());
  auto i64 = [](uint64_t v) { return static_cast<int64_t>(v); };
  QUORVEL_RETURN_IF_ERROR(One(session.Exec(
      CommitSQL("representation"),
      {run, run, i64(rep.schema_version()), rep.base_snapshot_id(), rep.base_snapshot_digest(),
       rep.highest_context_revision_id(), i64(rep.highest_context_revision_number()),
       rep.highest_context_revision_digest(), rep.accepted_input_digest(),
       i64(rep.represented_event_cutoff()), i64(members.back().input.Ordinal),
       i64(members.size()), rep.terminal_result_digest(), representation,
       steeringDigest(kRepresentationTag, representation), terminal_json,
       i64(rep.represented_event_cutoff()), nullable(turn), represented_at, stamp(now)})));
  QUORVEL_RETURN_IF_ERROR(One(session.Exec(
      CommitSQL("anchor"),
      {run, anchor.Event, anchor.Target.Input, i64(anchor.Target.Ordinal), anchor.Account,
       anchor.Chat,
       nullable(anchor.Provider.empty() ? std::nullopt : std::optional<std::string>(anchor.Provider)),
       nullable(anchor.Relation), anchor.Reason, anchor.Eligible, tip.InputDigest,
       anchor.EligibleJSON, anchor_json, steeringDigest(kAnchorTag, anchor_json),
       anchor.DiagnosticsJSON, represented_at})));
  static const std::string kUpdate =
      conversationSQL("update_run_input_state_on", "UPDATE run_input_events");
  for (size_t i = 0; i < members.size(); ++i) {
    const terminalMember& m = members[i];
    QUORVEL_ASSIGN_OR_RETURN(std::string member_json, runnerInputJSON(m.input));
    QUORVEL_RETURN_IF_ERROR(One(session.Exec(
        CommitSQL("member"),
        {run, run, i64(i), m.input.ID, i64(m.input.Ordinal), m.revisionID, i64(m.revisionNumber),
         m.revisionDigest, member_json, steeringDigest(kMemberTag, member_json),
         represented_at})));
    runnerInitialInput changed = m.input;
    changed.Representation = "represented";
    QUORVEL_ASSIGN_OR_RETURN(std::string current, runnerInputJSON(changed));
    QUORVEL_RETURN_IF_ERROR(One(session.Exec(
        kUpdate, {changed.Projection, changed.Routed, std::string("represented"), Value(),
                  Value(), current, represented_at, nullable(optionalLiveTime(changed.ProjectedAt)),
                  represented_at, nullable(changed.Reason), changed.ID, i64(m.revision)})));
  }
  return base::Status();
}

base::Result<std::vector<corestore::DurableJob>> Store::RepresentedSteeringJobs(
    const base::Context& ctx, const v1::StartRequest& start, const v1::Completed& terminal) {
  QUORVEL_ASSIGN_OR_RETURN(std::string terminal_json,
                           domain::FullCodexCompletedJSON(&terminal, nullptr));
  if (!MessageDifferencer::Equals(terminal.authority(), start.authority())) return ErrLiveInput;
  std::vector<corestore::DurableJob> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    out.clear();
    const std::string run = start.authority().run_id();
    const v1::ThreadKey& key = start.thread_key();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> stored,
                             s.Query(CommitSQL("select"), {run}, Limits{1, 1, 67108864}));
    if (stored.size() != 1 || Text(stored[0], 0) == nullptr ||
        *Text(stored[0], 0) != terminal_json) {
      return ErrLiveInput;
    }
    static const std::string kEvent =
        conversationSQL("conversation_event_version_on", "SELECT event_id");
    static const std::string kOperation = jobSQL("accepted_operation_for_source", "SELECT");
    QUORVEL_ASSIGN_OR_RETURN(std::vector<storedLiveInput> live, liveInputsOn(s, start));
    for (const storedLiveInput& input : live) {
      if (input.Input.Projection != "projected") continue;
      if (input.Input.Representation != "represented") return ErrLiveInput;
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> events,
                               s.Query(kEvent, {input.Input.EventID}, Limits{1, 16, 131072}));
      if (events.size() != 1 || Text(events[0], 2) == nullptr ||
          *Text(events[0], 2) != key.account_id() || Text(events[0], 3) == nullptr ||
          *Text(events[0], 3) != key.chat_id() || Text(events[0], 5) == nullptr) {
        return ErrLiveInput;
      }
      const std::string provider = *Text(events[0], 5);
      QUORVEL_ASSIGN_OR_RETURN(
          std::vector<Row> ops,
          s.Query(kOperation, {key.account_id(), key.chat_id(), provider}, Limits{1, 19, 33554432}));
      if (ops.size() != 1) return ErrLiveInput;
      QUORVEL_ASSIGN_OR_RETURN(corestore::AcceptedOperation op, parseOperationRow(ops[0]));
      if (op.Kind != "agent_steer" || !op.JobID || op.AgentID != key.agent_id() ||
          op.SourceTransportID != provider) {
        return ErrLiveInput;
      }
      QUORVEL_ASSIGN_OR_RETURN(std::string member, liveMemberID(kLiveInputTag, op.ID, run));
      if (member != input.Input.ID) return ErrLiveInput;
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(s, *op.JobID));
      if (!job || job->Kind != "agent_steer") return ErrLiveInput;
      base::Result<JobOrigin> origin = decodeJobOrigin(job->OriginJSON);
      if (!origin.ok() || origin->OperationID != op.ID || !origin->OwnsOperation) {
        return ErrLiveInput;
      }
      base::Result<AgentSteerPayload> payload = decodeAgentSteerPayload(job->PayloadJSON);
      if (!payload.ok() || payload->TargetRunID != run ||
          payload->Message.TransportID != provider || payload->Message.AccountID != op.AccountID ||
          payload->Message.ChatID != op.ChatID || payload->Disposition != input.Input.Disposition) {
        return ErrLiveInput;
      }
      if (job->State == "succeeded" && op.State == "succeeded") continue;
      if (job->State == "running" && job->LeaseOwner && job->LeaseToken &&
          !job->CancellationRequested && op.State == "running" && !op.CancellationRequested) {
        out.push_back(std::move(*job));
        continue;
      }
      return ErrLiveInput;
    }
    return base::Status();
  }));
  return out;
}

}  // namespace quorvel::corestore
