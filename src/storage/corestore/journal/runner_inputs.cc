// Run input records: the one check every stored or newly built record passes, the identity
// of an input across its state changes, the stored digest, and the start input of a run.
#include <algorithm>

#include "base/json_writer.h"
#include "base/text.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/canonical.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/bootstrap.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/journal/runner_start.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace v1 = experiment::runner::v1;

namespace {

constexpr std::string_view kAdmissionTag = "kelm-run-input-admission-v1";

void OptionalMember(base::json::Writer& w, std::string_view key,
                    const std::optional<std::string>& value) {
  if (value) w.Key(key).String(*value);
}

// The route a disposition leads to.
std::string DerivedRoute(const runnerInitialInput& r) {
  if (r.Disposition == "separate") {
    return r.Separate == std::optional<std::string>("new_turn") ? "separated_turn"
                                                                : "separated_task";
  }
  if (r.Disposition == "interrupt") return "interrupt_queued";
  if (r.Disposition == "queue") return "queued_next_turn";
  return r.Projection == "rejected" ? "fallback_queued" : "none";
}

bool HexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

base::Status AnchorValid(std::string_view anchor) {
  auto members = dtoMap(anchor);
  const bool has_reference = members.count("provider_reference") > 0;
  const bool has_relation = members.count("relation_kind") > 0;
  if (Blank(dtoText(members["account_id"])) || Blank(dtoText(members["chat_id"])) ||
      has_reference != has_relation) {
    return ErrRunnerStart;
  }
  if (has_reference) {
    auto reference = dtoMap(members["provider_reference"]);
    if (dtoText(reference["account_id"]) != dtoText(members["account_id"]) ||
        dtoText(reference["chat_id"]) != dtoText(members["chat_id"]) ||
        Blank(dtoText(reference["provider_message_id"]))) {
      return ErrRunnerStart;
    }
  }
  return base::Status();
}

std::optional<std::string> OptionalText(const std::map<std::string, std::string, std::less<>>& m,
                                        std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return std::nullopt;
  return dtoText(it->second);
}

}  // namespace

std::string steeringDigest(std::string_view tag, std::string_view text) {
  return domain::digest(tag, text);
}

base::Result<std::string> runnerInputJSON(const runnerInitialInput& r) {
  base::json::Writer w;
  w.BeginObject()
      .Key("schema_version")
      .Uint(r.Schema)
      .Key("input_id")
      .String(r.ID)
      .Key("run_id")
      .String(r.RunID)
      .Key("ordinal")
      .Uint(r.Ordinal)
      .Key("conversation_event_id")
      .String(r.EventID)
      .Key("content_part_ordinals")
      .BeginArray();
  for (uint32_t part : r.Parts) w.Uint(part);
  w.EndArray().Key("disposition").String(r.Disposition);
  OptionalMember(w, "separate_target", r.Separate);
  w.Key("target_input_ids").BeginArray();
  for (const std::string& target : r.Targets) w.String(target);
  w.EndArray();
  if (r.Anchor) w.Key("response_anchor_candidate").Raw(*r.Anchor);
  w.Key("admission_state")
      .String(r.Admission)
      .Key("projection_state")
      .String(r.Projection)
      .Key("routed_state")
      .String(r.Routed)
      .Key("representation_state")
      .String(r.Representation)
      .Key("admitted_at")
      .String(r.AdmittedAt);
  OptionalMember(w, "runner_projected_at", r.ProjectedAt);
  OptionalMember(w, "context_candidate_id", r.CandidateID);
  OptionalMember(w, "context_candidate_digest", r.CandidateDigest);
  OptionalMember(w, "created_resource_id", r.ResourceID);
  OptionalMember(w, "state_reason", r.Reason);
  w.EndObject();
  base::Result<std::string> normal = dtoNormalize(w.str(), "runner_input");
  if (!normal.ok()) return ErrRunnerStart;
  return normal;
}

base::Result<runnerInitialInput> decodeRunnerInput(std::string_view text) {
  base::Result<std::string> normal = dtoNormalize(text, "runner_input");
  if (!normal.ok()) return ErrRunnerStart;
  auto m = dtoMap(*normal);
  runnerInitialInput r;
  std::optional<uint64_t> schema = journalUnsigned(m["schema_version"]);
  std::optional<uint64_t> ordinal = journalUnsigned(m["ordinal"]);
  if (!schema || !ordinal) return ErrRunnerStart;
  r.Schema = static_cast<uint32_t>(*schema);
  r.ID = dtoText(m["input_id"]);
  r.RunID = dtoText(m["run_id"]);
  r.Ordinal = *ordinal;
  r.EventID = dtoText(m["conversation_event_id"]);
  for (const std::string& raw : dtoItems(m["content_part_ordinals"])) {
    std::optional<uint64_t> part = journalUnsigned(raw);
    if (!part || *part > UINT32_MAX) return ErrRunnerStart;
    r.Parts.push_back(static_cast<uint32_t>(*part));
  }
  r.Disposition = dtoText(m["disposition"]);
  r.Separate = OptionalText(m, "separate_target");
  for (const std::string& raw : dtoItems(m["target_input_ids"])) r.Targets.push_back(dtoText(raw));
  if (auto it = m.find("response_anchor_candidate"); it != m.end()) r.Anchor = it->second;
  r.Admission = dtoText(m["admission_state"]);
  r.Projection = dtoText(m["projection_state"]);
  r.Routed = dtoText(m["routed_state"]);
  r.Representation = dtoText(m["representation_state"]);
  r.AdmittedAt = dtoText(m["admitted_at"]);
  r.ProjectedAt = OptionalText(m, "runner_projected_at");
  r.CandidateID = OptionalText(m, "context_candidate_id");
  r.CandidateDigest = OptionalText(m, "context_candidate_digest");
  r.ResourceID = OptionalText(m, "created_resource_id");
  r.Reason = OptionalText(m, "state_reason");

  if (r.Schema != 1 || r.Parts.empty()) return ErrRunnerStart;
  std::vector<uint32_t> sorted = r.Parts;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return ErrRunnerStart;
  const bool projectable = r.Disposition == "append" || r.Disposition == "correct";
  if ((r.Disposition == "separate") != r.Separate.has_value() ||
      (r.Disposition == "correct") != !r.Targets.empty() ||
      projectable != (r.Projection != "not_applicable") ||
      (projectable && (!r.CandidateID || !r.CandidateDigest)) ||
      (r.CandidateDigest && !HexDigest(*r.CandidateDigest)) ||
      (r.Projection == "projected") != r.ProjectedAt.has_value() || r.Routed != DerivedRoute(r)) {
    return ErrRunnerStart;
  }
  const bool separated = r.Routed == "separated_turn" || r.Routed == "separated_task";
  if (separated != r.ResourceID.has_value() ||
      (r.Representation == "represented" && r.Projection != "projected")) {
    return ErrRunnerStart;
  }
  if (r.Anchor) QUORVEL_RETURN_IF_ERROR(AnchorValid(*r.Anchor));
  return r;
}

bool sameRunnerInputIdentity(const runnerInitialInput& a, const runnerInitialInput& b) {
  runnerInitialInput x = a;
  runnerInitialInput y = b;
  for (runnerInitialInput* r : {&x, &y}) {
    r->Projection.clear();
    r->Routed.clear();
    r->Representation.clear();
    r->ProjectedAt.reset();
    r->Reason.reset();
  }
  return x == y;
}

base::Result<runnerInitialInput> initialRunnerInputOn(Session& session,
                                                      const v1::StartRequest& start) {
  const v1::StartCandidate& candidate = start.candidate();
  const v1::ContextInputRef& proposed = candidate.proposed_input();
  const v1::ThreadKey& key = start.thread_key();
  runnerInitialInput r;
  r.Disposition = "append";
  r.Admission = "admitted";
  r.Projection = "prepared";
  r.Routed = "none";
  r.Representation = "not_represented";
  r.ID = candidate.input_id();
  r.RunID = start.authority().run_id();
  r.Ordinal = proposed.ordinal();
  r.EventID = proposed.conversation_event_id();
  r.Parts.assign(proposed.content_part_ordinals().begin(), proposed.content_part_ordinals().end());
  r.AdmittedAt = candidate.prepared_at();
  r.CandidateID = candidate.candidate_id();
  r.CandidateDigest = start.authority().run_start_candidate_digest();

  QUORVEL_RETURN_IF_ERROR(canonicalTranscriptVersionOn(session, r.EventID, key.account_id(),
                                                       key.chat_id(), std::nullopt, nullptr)
                              .status());
  static const std::string kEvent =
      conversationSQL("conversation_event_version_on", "SELECT event_id");
  static const std::string kRelation =
      conversationSQL("conversation_event_version_on", "SELECT relation_kind");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> events,
                           session.Query(kEvent, {r.EventID}, Limits{1, 16, 131072}));
  if (events.size() != 1) return ErrRunnerStart;
  const std::string* digest = std::get_if<std::string>(&events[0][14]);
  const std::string* lifecycle = std::get_if<std::string>(&events[0][9]);
  const int64_t* version = std::get_if<int64_t>(&events[0][13]);
  if (digest == nullptr || *digest != proposed.content_digest() || lifecycle == nullptr ||
      !oneOf(*lifecycle, {"visible", "edited"}) || version == nullptr) {
    return ErrRunnerStart;
  }
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> count,
      session.Query("SELECT COUNT(*) FROM conversation_event_content_parts WHERE event_id=? AND "
                    "content_version=?",
                    {r.EventID, *version}, Limits{1, 1, 1048576}));
  const int64_t* parts = count.size() == 1 ? std::get_if<int64_t>(&count[0][0]) : nullptr;
  if (parts == nullptr) return ErrRunnerStart;
  for (uint32_t part : r.Parts) {
    if (static_cast<int64_t>(part) >= *parts) return ErrRunnerStart;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> relations,
                           session.Query(kRelation, {r.EventID, *version}, Limits{1, 3, 131072}));
  if (!relations.empty() && std::holds_alternative<std::string>(relations[0][2])) {
    const std::string* kind = std::get_if<std::string>(&relations[0][0]);
    const std::string* target = std::get_if<std::string>(&relations[0][1]);
    QUORVEL_ASSIGN_OR_RETURN(
        std::string reference,
        dtoNormalize(std::get<std::string>(relations[0][2]), "provider_ref"));
    if (kind == nullptr || target == nullptr) return ErrRunnerStart;
    auto ref = dtoMap(reference);
    base::json::Writer w;
    w.BeginObject()
        .Key("event_id")
        .String(*target)
        .Key("account_id")
        .String(dtoText(ref["account_id"]))
        .Key("chat_id")
        .String(dtoText(ref["chat_id"]))
        .Key("provider_reference")
        .Raw(reference)
        .Key("relation_kind")
        .String(*kind)
        .Key("selection_source")
        .String("native_relation")
        .EndObject();
    base::Result<std::string> anchor = dtoNormalize(w.str(), "runner_anchor");
    if (!anchor.ok()) return ErrRunnerStart;
    r.Anchor = std::move(*anchor);
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string json, runnerInputJSON(r));
  return decodeRunnerInput(json);
}

base::Result<std::pair<uint64_t, runnerInitialInput>> initialRunnerInputForOn(
    Session& session, const v1::StartRequest& start) {
  static const std::string kRow = conversationSQL("run_input_by_id_on", "SELECT input_id");
  const std::string input = start.candidate().input_id();
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kRow, {input}, Limits{1, 19, 41943040}));
  if (rows.empty()) return ErrRunnerStart;
  const Row& row = rows.front();
  auto text = [&](size_t i) { return std::get_if<std::string>(&row[i]); };
  if (text(9) == nullptr || text(10) == nullptr ||
      steeringDigest(kAdmissionTag, *text(9)) != *text(10) || !sqlcipher::IsNull(row[11]) ||
      !sqlcipher::IsNull(row[12]) || text(13) == nullptr) {
    return ErrRunnerStart;
  }
  QUORVEL_ASSIGN_OR_RETURN(runnerInitialInput admitted, decodeRunnerInput(*text(9)));
  QUORVEL_ASSIGN_OR_RETURN(runnerInitialInput current, decodeRunnerInput(*text(13)));
  const int64_t* ordinal = std::get_if<int64_t>(&row[2]);
  const std::optional<std::string> reason =
      text(7) != nullptr ? std::optional<std::string>(*text(7)) : std::nullopt;
  if (!sameRunnerInputIdentity(current, admitted) || current.ID != input ||
      current.RunID != start.authority().run_id() || text(0) == nullptr ||
      *text(0) != current.ID || text(1) == nullptr || *text(1) != current.RunID ||
      ordinal == nullptr || *ordinal < 0 || static_cast<uint64_t>(*ordinal) != current.Ordinal ||
      text(3) == nullptr || *text(3) != current.EventID || text(4) == nullptr ||
      *text(4) != current.Projection || text(5) == nullptr || *text(5) != current.Routed ||
      text(6) == nullptr || *text(6) != current.Representation ||
      (!sqlcipher::IsNull(row[7]) && text(7) == nullptr) || reason != current.Reason) {
    return ErrRunnerStart;
  }
  if (current.ProjectedAt) {
    QUORVEL_ASSIGN_OR_RETURN(base::Time projected, domain::ParseCanonicalTime(*current.ProjectedAt));
    std::optional<base::Time> stored =
        text(8) != nullptr ? parseStoredTime(*text(8)) : std::nullopt;
    if (!stored || *stored != projected) return ErrRunnerStart;
  } else if (!sqlcipher::IsNull(row[8])) {
    return ErrRunnerStart;
  }
  const int64_t* revision = std::get_if<int64_t>(&row[14]);
  if (revision == nullptr || *revision < 0 || text(15) == nullptr ||
      (!sqlcipher::IsNull(row[16]) && text(16) == nullptr)) {
    return ErrRunnerStart;
  }
  if (!parseStoredTime(*text(15)) || (text(16) != nullptr && !parseStoredTime(*text(16)))) {
    return ErrData;
  }
  return std::make_pair(static_cast<uint64_t>(*revision), std::move(current));
}

}  // namespace quorvel::corestore
