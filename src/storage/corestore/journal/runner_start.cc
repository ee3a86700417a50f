// Runner start records: the canonical start bytes, the stored start candidate with its start
// input, the start projection with the run's initial context tip, the read that proves a
// stored start, and the test that admits a second start of an operation as its retry.
#include <limits>

#include "base/json_writer.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/canonical.h"
#include "runner/domain/start.h"
#include "runner/domain/tools.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/lineage.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/runner_start.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace v1 = experiment::runner::v1;

namespace {

constexpr std::string_view kAdmissionTag = "kelm-run-input-admission-v1";
constexpr std::string_view kTipTag = "kelm-stored-run-projection-tip-v1";
constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The stored acknowledgement ("runner_start_ack"): every field but the admission ticket.
base::Result<std::string> AckJSON(const v1::StartProjectionAck& a) {
  base::json::Writer w;
  w.BeginObject()
      .Key("schema_version")
      .Uint(a.schema_version())
      .Key("authority")
      .BeginObject()
      .Key("run_id")
      .String(a.authority().run_id())
      .Key("capability")
      .String(a.authority().capability())
      .Key("run_start_candidate_digest")
      .String(a.authority().run_start_candidate_digest())
      .EndObject()
      .Key("request_digest")
      .String(a.request_digest())
      .Key("execution_digest")
      .String(a.execution_digest())
      .Key("execution_prompt_digest")
      .String(a.execution_prompt_digest())
      .Key("projection_id")
      .String(a.projection_id())
      .Key("candidate_id")
      .String(a.candidate_id())
      .Key("input_id")
      .String(a.input_id())
      .Key("base_snapshot_id")
      .String(a.base_snapshot_id())
      .Key("base_snapshot_digest")
      .String(a.base_snapshot_digest())
      .Key("accepted_input_digest")
      .String(a.accepted_input_digest())
      .Key("event_cutoff")
      .Uint(a.event_cutoff())
      .Key("rendered_material_digest")
      .String(a.rendered_material_digest())
      .Key("projected_revision_digest")
      .String(a.projected_revision_digest())
      .Key("projected_at")
      .String(a.projected_at())
      .EndObject();
  base::Result<std::string> normal = dtoNormalize(w.str(), "runner_start_ack");
  if (!normal.ok()) return ErrRunnerStart;
  return normal;
}

// The acknowledgement of a normal "runner_start_ack" text.
base::Result<v1::StartProjectionAck> AckFrom(std::string_view normal) {
  auto m = dtoMap(normal);
  auto authority = dtoMap(m["authority"]);
  std::optional<uint64_t> schema = journalUnsigned(m["schema_version"]);
  std::optional<uint64_t> cutoff = journalUnsigned(m["event_cutoff"]);
  if (!schema || !cutoff) return ErrRunnerStart;
  v1::StartProjectionAck a;
  a.set_schema_version(static_cast<uint32_t>(*schema));
  a.mutable_authority()->set_run_id(dtoText(authority["run_id"]));
  a.mutable_authority()->set_capability(dtoText(authority["capability"]));
  a.mutable_authority()->set_run_start_candidate_digest(
      dtoText(authority["run_start_candidate_digest"]));
  a.set_request_digest(dtoText(m["request_digest"]));
  a.set_execution_digest(dtoText(m["execution_digest"]));
  a.set_execution_prompt_digest(dtoText(m["execution_prompt_digest"]));
  a.set_projection_id(dtoText(m["projection_id"]));
  a.set_candidate_id(dtoText(m["candidate_id"]));
  a.set_input_id(dtoText(m["input_id"]));
  a.set_base_snapshot_id(dtoText(m["base_snapshot_id"]));
  a.set_base_snapshot_digest(dtoText(m["base_snapshot_digest"]));
  a.set_accepted_input_digest(dtoText(m["accepted_input_digest"]));
  a.set_event_cutoff(*cutoff);
  a.set_rendered_material_digest(dtoText(m["rendered_material_digest"]));
  a.set_projected_revision_digest(dtoText(m["projected_revision_digest"]));
  a.set_projected_at(dtoText(m["projected_at"]));
  return a;
}

base::Result<RunnerProjectionTip> TipFrom(std::string_view normal) {
  auto m = dtoMap(normal);
  std::optional<uint64_t> number = journalUnsigned(m["highest_context_revision_number"]);
  std::optional<uint64_t> cutoff = journalUnsigned(m["event_cutoff"]);
  if (!number || !cutoff) return ErrRunnerStart;
  RunnerProjectionTip tip;
  tip.RunID = dtoText(m["run_id"]);
  tip.SnapshotID = dtoText(m["base_snapshot_id"]);
  tip.SnapshotDigest = dtoText(m["base_snapshot_digest"]);
  tip.RevisionID = dtoText(m["highest_context_revision_id"]);
  tip.RevisionNumber = *number;
  tip.RevisionDigest = dtoText(m["highest_context_revision_digest"]);
  tip.InputDigest = dtoText(m["accepted_input_digest"]);
  tip.Cutoff = *cutoff;
  for (const std::string& id : dtoItems(m["projected_input_ids"])) {
    tip.InputIDs.push_back(dtoText(id));
  }
  return tip;
}

// The run's tip right after the start projection.
RunnerProjectionTip InitialTip(const v1::StartProjectionAck& a) {
  RunnerProjectionTip tip;
  tip.RunID = a.authority().run_id();
  tip.SnapshotID = a.base_snapshot_id();
  tip.SnapshotDigest = a.base_snapshot_digest();
  tip.RevisionID = a.projection_id();
  tip.RevisionNumber = 0;
  tip.RevisionDigest = a.projected_revision_digest();
  tip.InputDigest = a.accepted_input_digest();
  tip.Cutoff = a.event_cutoff();
  tip.InputIDs = {a.input_id()};
  return tip;
}

bool IsText(const Value& v) { return std::holds_alternative<std::string>(v); }

}  // namespace

bool sameStartAck(const v1::StartProjectionAck& a, const v1::StartProjectionAck& b) {
  base::Result<std::string> x = AckJSON(a);
  base::Result<std::string> y = AckJSON(b);
  return x.ok() && y.ok() && *x == *y;
}

base::Result<std::string> sourceRunStartJSON(const v1::StartRequest& start) {
  if (start.execution().has_reasoning_chain()) return domain::ControlChainStartJSON(&start);
  return domain::FullCodexStartJSON(&start);
}

base::Result<std::string> canonicalStartBytes(const v1::StartRequest& start) {
  base::Result<std::string> json = sourceRunStartJSON(start);
  if (!json.ok() || start.candidate().proposed_input().disposition() != v1::INPUT_DISPOSITION_APPEND ||
      start.candidate().event_cutoff() > kMaxSigned) {
    return ErrRunnerStart;
  }
  return json;
}

base::Status validateSourceStartProjection(const v1::StartRequest& start,
                                           const v1::StartProjectionAck& ack) {
  if (start.execution().has_reasoning_chain()) {
    return domain::ValidateControlChainProjection(&start, &ack);
  }
  return domain::ValidateFullCodexProjection(&start, &ack);
}

bool sameRunnerJSON(std::string_view stored, std::string_view expected) {
  if (!domain::ParseFullCodexStructuredJSON(stored).ok()) return false;
  std::optional<std::string> a = CanonicalJSONDocument(stored, kDocumentMaxLimit);
  std::optional<std::string> b = CanonicalJSONDocument(expected, kDocumentMaxLimit);
  return a && b && *a == *b;
}

base::Result<std::string> runnerTipJSON(const RunnerProjectionTip& tip) {
  base::json::Writer w;
  w.BeginObject()
      .Key("run_id")
      .String(tip.RunID)
      .Key("base_snapshot_id")
      .String(tip.SnapshotID)
      .Key("base_snapshot_digest")
      .String(tip.SnapshotDigest)
      .Key("highest_context_revision_id")
      .String(tip.RevisionID)
      .Key("highest_context_revision_number")
      .Uint(tip.RevisionNumber)
      .Key("highest_context_revision_digest")
      .String(tip.RevisionDigest)
      .Key("accepted_input_digest")
      .String(tip.InputDigest)
      .Key("event_cutoff")
      .Uint(tip.Cutoff)
      .Key("projected_input_ids")
      .BeginArray();
  for (const std::string& id : tip.InputIDs) w.String(id);
  w.EndArray().EndObject();
  base::Result<std::string> normal = dtoNormalize(w.str(), "runner_tip");
  if (!normal.ok()) return ErrRunnerStart;
  return normal;
}

base::Result<std::optional<RunnerStartRecord>> runnerStartForOn(Session& session,
                                                                const v1::StartRequest& start,
                                                                std::string_view bytes) {
  static const std::string kRead =
      conversationSQL("runner_v6_start_by_run_on", "SELECT candidate_id");
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kRead, {start.authority().run_id()}, Limits{1, 13, 41943040}));
  if (rows.empty()) return std::optional<RunnerStartRecord>();
  const Row& row = rows.front();
  auto text = [&](size_t i) { return std::get_if<std::string>(&row[i]); };
  if (text(0) == nullptr || *text(0) != start.candidate().candidate_id() || text(1) == nullptr ||
      *text(1) != start.authority().run_id() || text(3) == nullptr ||
      !sameRunnerJSON(*text(3), bytes)) {
    return ErrRunnerStart;
  }
  const int64_t* revision = std::get_if<int64_t>(&row[8]);
  if (text(2) == nullptr || !oneOf(*text(2), {"submitted", "projected", "fallback_queued"}) ||
      revision == nullptr || *revision < 0 || text(9) == nullptr || text(10) == nullptr ||
      !parseStoredTime(*text(9)) || !parseStoredTime(*text(10)) ||
      (!sqlcipher::IsNull(row[7]) && !IsText(row[7]))) {
    return ErrRunnerStart;
  }
  RunnerStartRecord record;
  record.Lifecycle = *text(2);
  record.StateRevision = static_cast<uint64_t>(*revision);
  if (record.Lifecycle != "projected") {
    if (!sqlcipher::IsNull(row[4]) || !sqlcipher::IsNull(row[5]) || !sqlcipher::IsNull(row[6])) {
      return ErrRunnerStart;
    }
    return std::optional<RunnerStartRecord>(std::move(record));
  }
  if (text(4) == nullptr || text(5) == nullptr || text(6) == nullptr || text(11) == nullptr ||
      text(12) == nullptr) {
    return ErrRunnerStart;
  }
  base::Result<std::string> ack_normal = dtoNormalize(*text(4), "runner_start_ack");
  if (!ack_normal.ok()) return ErrRunnerStart;
  QUORVEL_ASSIGN_OR_RETURN(v1::StartProjectionAck ack, AckFrom(*ack_normal));
  if (!validateSourceStartProjection(start, ack).ok()) return ErrRunnerStart;
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, domain::FullCodexProjectionPreimage(&ack));
  base::Result<std::string> projection = dtoNormalize(*text(5), "runner_projection");
  base::Result<std::string> tip_normal = dtoNormalize(*text(6), "runner_tip");
  if (!projection.ok() || *projection != preimage || !tip_normal.ok()) return ErrRunnerStart;
  QUORVEL_ASSIGN_OR_RETURN(RunnerProjectionTip tip, TipFrom(*tip_normal));
  if (tip.RevisionNumber == 0) {
    if (tip != InitialTip(ack)) return ErrRunnerStart;
  } else if (tip.RunID != ack.authority().run_id() || tip.SnapshotID != ack.base_snapshot_id() ||
             tip.SnapshotDigest != ack.base_snapshot_digest() || tip.InputIDs.empty() ||
             tip.InputIDs.front() != ack.input_id() ||
             tip.InputIDs.size() != tip.RevisionNumber + 1 ||
             !journalHex(tip.RevisionDigest, 32) || !journalHex(tip.InputDigest, 32)) {
    return ErrRunnerStart;
  }
  if (*text(11) != ack.projected_revision_digest() ||
      *text(12) != steeringDigest(kTipTag, *tip_normal)) {
    return ErrRunnerStart;
  }
  record.Acknowledgement = std::make_shared<const v1::StartProjectionAck>(std::move(ack));
  record.Tip = std::move(tip);
  return std::optional<RunnerStartRecord>(std::move(record));
}

base::Status validateRetryStartOn(Session& session, std::string_view operation,
                                  std::string_view run, base::Time now) {
  static const std::string kLatest = conversationSQL("validate_retry_start_on", "SELECT CASE");
  static const std::string kCurrent = conversationSQL("validate_retry_start_on", "SELECT EXISTS");
  const std::string op(operation);
  const std::string r(run);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> latest, scalarRows(session, kLatest, {op, r}));
  if (latest.size() != 1 || !IsText(latest[0][0]) ||
      !automaticFailure(std::get<std::string>(latest[0][0]))) {
    return ErrRunnerStart;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> current,
                           scalarRows(session, kCurrent, {r, op, stamp(now)}));
  const int64_t* admitted = current.size() == 1 ? std::get_if<int64_t>(&current[0][0]) : nullptr;
  if (admitted == nullptr || *admitted != 1) return ErrRunnerStart;
  QUORVEL_ASSIGN_OR_RETURN(std::string effects, operationEffectStatusOn(session, op));
  if (effects != "none") return ErrRunnerStart;
  return base::Status();
}

// ---- Store operations ----

base::Result<std::optional<RunnerStartRecord>> Store::RunnerStartFor(
    const base::Context& ctx, const v1::StartRequest& start) {
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, canonicalStartBytes(start));
  std::optional<RunnerStartRecord> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, runnerStartForOn(s, start, bytes));
    return base::Status();
  }));
  return out;
}

base::Status Store::PersistRunnerStartCandidate(const base::Context& ctx,
                                                const v1::StartRequest& start, base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, canonicalStartBytes(start));
  auto members = rawObjectMembers(bytes);
  if (!validStoreTime(now) || !members) return ErrRunnerStart;
  std::string candidate_json, execution_json;
  for (const auto& [name, raw] : *members) {
    if (name == "candidate") candidate_json = std::string(raw);
    if (name == "execution") execution_json = std::string(raw);
  }
  if (candidate_json.empty() || execution_json.empty()) return ErrRunnerStart;
  static const std::string kAdmitted =
      conversationSQL("runner_v6_persist_start_candidate", "SELECT EXISTS");
  static const std::string kRecord =
      conversationSQL("runner_v6_persist_start_candidate", "INSERT INTO run_start_projections");
  static const std::string kInput =
      conversationSQL("insert_run_input_event_on", "INSERT INTO run_input_events");
  const v1::StartCandidate& c = start.candidate();
  const v1::ThreadKey& key = start.thread_key();
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<RunnerStartRecord> stored,
                             runnerStartForOn(s, start, bytes));
    if (stored) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> admitted,
                             scalarRows(s, kAdmitted, {c.admission_id()}));
    const int64_t* exists = admitted.size() == 1 ? std::get_if<int64_t>(&admitted[0][0]) : nullptr;
    if (exists == nullptr) return ErrRunnerStart;
    if (*exists != 0) {
      QUORVEL_RETURN_IF_ERROR(
          validateRetryStartOn(s, c.admission_id(), start.authority().run_id(), now));
    }
    QUORVEL_ASSIGN_OR_RETURN(runnerInitialInput input, initialRunnerInputOn(s, start));
    QUORVEL_ASSIGN_OR_RETURN(std::string input_json, runnerInputJSON(input));
    QUORVEL_ASSIGN_OR_RETURN(base::Time admitted_at, domain::ParseCanonicalTime(input.AdmittedAt));
    std::string parts = "[";
    for (size_t i = 0; i < input.Parts.size(); ++i) {
      parts += (i == 0 ? "" : ",") + std::to_string(input.Parts[i]);
    }
    parts += "]";
    const std::string now_text = stamp(now);
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t inserted,
        s.Exec(kInput,
               {input.ID, input.RunID, c.admission_id(), key.account_id(), key.chat_id(),
                static_cast<int64_t>(input.Ordinal), static_cast<int64_t>(input.Ordinal),
                input.EventID, parts, nullable(input.Anchor), nullable(input.CandidateID),
                nullable(input.CandidateDigest), input_json,
                steeringDigest(kAdmissionTag, input_json), input_json, stamp(admitted_at),
                now_text}));
    if (inserted != 1) return ErrRunnerStart;
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t recorded,
        s.Exec(kRecord,
               {c.candidate_id(), start.authority().run_id(), c.admission_id(), c.input_id(),
                key.account_id(), key.chat_id(), key.agent_id(),
                key.has_delegation_target() ? Value(key.delegation_target()) : Value(),
                c.base_snapshot_id(), c.base_snapshot_digest(),
                c.proposed_accepted_input_digest(), static_cast<int64_t>(c.event_cutoff()),
                start.authority().run_start_candidate_digest(), start.request_digest(),
                start.execution_digest(), c.rendered_material().digest(), bytes,
                candidate_json, execution_json, stamp(admitted_at), now_text}));
    if (recorded != 1) return ErrRunnerStart;
    return base::Status();
  });
}

base::Result<RunnerProjectionTip> Store::PersistRunnerStartProjection(
    const base::Context& ctx, const v1::StartRequest& start, const v1::StartProjectionAck& ack) {
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, canonicalStartBytes(start));
  if (!validateSourceStartProjection(start, ack).ok()) return ErrRunnerStart;
  QUORVEL_ASSIGN_OR_RETURN(std::string ack_json, AckJSON(ack));
  QUORVEL_ASSIGN_OR_RETURN(std::string preimage, domain::FullCodexProjectionPreimage(&ack));
  const RunnerProjectionTip tip = InitialTip(ack);
  QUORVEL_ASSIGN_OR_RETURN(std::string tip_json, runnerTipJSON(tip));
  QUORVEL_ASSIGN_OR_RETURN(base::Time projected_at, domain::ParseCanonicalTime(ack.projected_at()));
  static const std::string kInput =
      conversationSQL("update_run_input_state_on", "UPDATE run_input_events");
  static const std::string kRecord =
      conversationSQL("runner_v6_persist_start_projection", "UPDATE run_start_projections");
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<RunnerStartRecord> stored,
                             runnerStartForOn(s, start, bytes));
    if (!stored || stored->Lifecycle == "fallback_queued") return ErrRunnerStart;
    if (stored->Lifecycle == "projected") {
      if (!stored->Acknowledgement || !sameStartAck(*stored->Acknowledgement, ack) ||
          stored->Tip != tip) {
        return ErrRunnerStart;
      }
      return base::Status();
    }
    QUORVEL_ASSIGN_OR_RETURN(auto input, initialRunnerInputForOn(s, start));
    if (!oneOf(input.second.Projection, {"prepared", "projecting"})) return ErrRunnerStart;
    runnerInitialInput next = input.second;
    next.Projection = "projected";
    next.ProjectedAt = ack.projected_at();
    next.Reason.reset();
    QUORVEL_ASSIGN_OR_RETURN(std::string next_json, runnerInputJSON(next));
    QUORVEL_ASSIGN_OR_RETURN(next, decodeRunnerInput(next_json));
    const std::string at = stamp(projected_at);
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t moved,
        s.Exec(kInput, {next.Projection, next.Routed, next.Representation, Value(), preimage,
                        next_json, at, at, Value(), Value(), next.ID,
                        static_cast<int64_t>(input.first)}));
    if (moved != 1) return ErrRunnerStart;
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t projected,
        s.Exec(kRecord, {ack.projection_id(), ack_json, preimage, ack.projected_revision_digest(),
                         tip_json, steeringDigest(kTipTag, tip_json), at, at,
                         start.authority().run_id(),
                         static_cast<int64_t>(stored->StateRevision)}));
    if (projected != 1) return ErrRunnerStart;
    return base::Status();
  }));
  return tip;
}

}  // namespace quorvel::corestore
