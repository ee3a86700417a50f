#include "storage/corestore/journal/live_inputs.h"

#include <algorithm>
#include <charconv>

#include "base/sha256.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace v1 = experiment::runner::v1;
using sqlcipher::Limits;
using sqlcipher::Row;
using sqlcipher::Session;

namespace {

constexpr std::string_view kAdmissionTag = "kelm-run-input-admission-v1";
constexpr int64_t kPage = 128;

// The 16 bytes of a UUID written with or without hyphens, in either case.
std::optional<std::string> UUIDBytes(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex.push_back(c);
  }
  if (hex.size() != 32) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 32; i += 2) {
    uint8_t byte = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, byte, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

// A bare unsigned decimal JSON number.
std::optional<uint64_t> RawUint(std::string_view raw) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size() || raw.empty()) return std::nullopt;
  return v;
}

}  // namespace

base::Result<std::string> liveMemberID(std::string_view tag, std::string_view operation,
                                       std::string_view run) {
  std::optional<std::string> op = UUIDBytes(operation);
  std::optional<std::string> r = UUIDBytes(run);
  if (!op || !r) return ErrLiveInput;
  base::Sha256Hasher h;
  h.Update(tag);
  h.Update("\0", 1);
  h.Update(*op);
  h.Update(*r);
  return nameUUID(h.Finish());
}

base::Result<std::optional<storedLiveInput>> liveInputOn(Session& session, std::string_view id) {
  static const std::string kRow = conversationSQL("run_input_by_id_on", "SELECT input_id");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kRow, {std::string(id)}, Limits{1, 19, 67108864}));
  if (rows.empty()) return std::optional<storedLiveInput>();
  const Row& row = rows.front();
  auto text = [&](size_t i) { return std::get_if<std::string>(&row[i]); };
  if (text(9) == nullptr || text(10) == nullptr ||
      steeringDigest(kAdmissionTag, *text(9)) != *text(10) || text(13) == nullptr) {
    return ErrLiveInput;
  }
  storedLiveInput out;
  out.Request = *text(9);
  auto request = dtoMap(out.Request);
  auto admitted_raw = request.find("input");
  if (admitted_raw == request.end()) return ErrLiveInput;
  QUORVEL_ASSIGN_OR_RETURN(runnerInitialInput admitted, decodeRunnerInput(admitted_raw->second));
  QUORVEL_ASSIGN_OR_RETURN(out.Input, decodeRunnerInput(*text(13)));
  const runnerInitialInput& current = out.Input;
  const int64_t* ordinal = std::get_if<int64_t>(&row[2]);
  const std::optional<std::string> reason =
      text(7) != nullptr ? std::optional<std::string>(*text(7)) : std::nullopt;
  if (!sameRunnerInputIdentity(current, admitted) || current.ID != id || text(0) == nullptr ||
      *text(0) != current.ID || text(1) == nullptr || *text(1) != current.RunID ||
      ordinal == nullptr || *ordinal < 0 || static_cast<uint64_t>(*ordinal) != current.Ordinal ||
      text(3) == nullptr || *text(3) != current.EventID || text(4) == nullptr ||
      *text(4) != current.Projection || text(5) == nullptr || *text(5) != current.Routed ||
      text(6) == nullptr || *text(6) != current.Representation ||
      (!sqlcipher::IsNull(row[7]) && text(7) == nullptr) || reason != current.Reason) {
    return ErrLiveInput;
  }
  auto candidate = request.find("context_candidate");
  if (text(11) == nullptr || candidate == request.end() ||
      !sameRunnerJSON(*text(11), candidate->second)) {
    return ErrLiveInput;
  }
  out.Candidate = *text(11);
  const int64_t* revision = std::get_if<int64_t>(&row[14]);
  if (revision == nullptr || *revision < 0 || text(15) == nullptr) return ErrLiveInput;
  out.Revision = static_cast<uint64_t>(*revision);
  std::optional<base::Time> at = parseStoredTime(*text(15));
  if (!at) return ErrData;
  out.At = *at;
  if (!sqlcipher::IsNull(row[12]) && text(12) == nullptr) return ErrLiveInput;
  if (text(12) != nullptr) out.Ack = *text(12);
  std::optional<base::Time> stored_projected;
  if (!sqlcipher::IsNull(row[8])) {
    if (text(8) == nullptr || !(stored_projected = parseStoredTime(*text(8)))) {
      return ErrLiveInput;
    }
  }
  if (current.ProjectedAt.has_value() != stored_projected.has_value()) return ErrLiveInput;
  if (current.ProjectedAt) {
    std::optional<base::Time> projected = parseStoredTime(*current.ProjectedAt);
    if (!projected || *projected != *stored_projected) return ErrLiveInput;
  }
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> result,
      session.Query("SELECT projection_result_json FROM run_input_events WHERE input_id=?",
                    {std::string(id)}, Limits{1, 1, 41943040}));
  if (result.size() != 1) return ErrLiveInput;
  if (!sqlcipher::IsNull(result[0][0])) {
    const std::string* r = std::get_if<std::string>(&result[0][0]);
    if (r == nullptr) return ErrLiveInput;
    out.Result = *r;
  }
  return std::optional<storedLiveInput>(std::move(out));
}

base::Result<std::vector<storedLiveInput>> liveInputsOn(Session& session,
                                                        const v1::StartRequest& start) {
  static const std::string kPageSQL =
      conversationSQL("run_inputs_for_run_on", "SELECT input_id") + " LIMIT ? OFFSET ?";
  const std::string run = start.authority().run_id();
  const std::string& initial = start.candidate().input_id();
  std::vector<storedLiveInput> out;
  for (int64_t offset = 0;; offset += kPage) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> page,
                             session.Query(kPageSQL, {run, kPage, offset}, Limits{128, 1, 65536}));
    for (const Row& row : page) {
      const std::string* id = std::get_if<std::string>(&row[0]);
      if (id == nullptr) return ErrLiveInput;
      if (*id == initial) continue;
      QUORVEL_ASSIGN_OR_RETURN(std::optional<storedLiveInput> input, liveInputOn(session, *id));
      if (!input || input->Input.RunID != run) return ErrLiveInput;
      out.push_back(std::move(*input));
    }
    if (static_cast<int64_t>(page.size()) < kPage) break;
  }
  return out;
}

base::Result<std::string> acceptedContextDigest(const std::vector<std::string>& inputs,
                                                const std::vector<std::string>& edges) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const std::string& e : edges) {
    QUORVEL_ASSIGN_OR_RETURN(std::string normal, dtoNormalize(e, "context_edge"));
    auto m = dtoMap(normal);
    sorted.emplace_back(dtoText(m["superseded_input_id"]) + dtoText(m["replacement_input_id"]),
                        std::move(normal));
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = R"({"schema_version":2,"inputs":[)";
  for (size_t i = 0; i < inputs.size(); ++i) {
    QUORVEL_ASSIGN_OR_RETURN(std::string normal, dtoNormalize(inputs[i], "context_input"));
    if (i > 0) text.push_back(',');
    text += normal;
  }
  text += R"(],"supersession_edges":[)";
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) text.push_back(',');
    text += sorted[i].second;
  }
  text += "]}";
  return textSHA(text);
}

std::optional<std::string> optionalLiveTime(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<base::Time> at = parseStoredTime(*text);
  if (!at) return std::nullopt;
  return stamp(*at);
}

base::Result<liveAcceptedPrefix> livePrefixOn(Session& session, const v1::StartRequest& start,
                                              const RunnerProjectionTip& tip) {
  QUORVEL_ASSIGN_OR_RETURN(std::string start_json, sourceRunStartJSON(start));
  auto candidate = dtoMap(dtoMap(start_json)["candidate"]);
  auto proposed = candidate.find("proposed_input");
  if (proposed == candidate.end()) return ErrLiveInput;
  liveAcceptedPrefix prefix;
  prefix.Inputs.push_back(proposed->second);
  std::vector<std::string> ids = {start.candidate().input_id()};
  QUORVEL_ASSIGN_OR_RETURN(std::vector<storedLiveInput> live, liveInputsOn(session, start));
  const std::string run = start.authority().run_id();
  uint64_t k = 0;
  for (const storedLiveInput& input : live) {
    ++k;
    if (input.Input.Ordinal != k) return ErrLiveInput;
    const std::string& state = input.Input.Projection;
    if (state == "prepared" || state == "projecting" || state == "unknown") return ErrLiveInput;
    if (state != "projected") continue;
    QUORVEL_ASSIGN_OR_RETURN(std::string normal, dtoNormalize(input.Result, "context_revision"));
    auto m = dtoMap(normal);
    std::optional<uint64_t> number = RawUint(m["revision_number"]);
    auto projected = dtoMap(m["projected_input"]);
    if (dtoText(m["lifecycle"]) != "projected" || dtoText(m["run_id"]) != run || !number ||
        *number != prefix.Inputs.size() || dtoText(projected["input_id"]) != input.Input.ID) {
      return ErrLiveInput;
    }
    prefix.Inputs.push_back(m["projected_input"]);
    for (const std::string& edge : dtoItems(m["supersession_edges"])) prefix.Edges.push_back(edge);
    ids.push_back(input.Input.ID);
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string digest, acceptedContextDigest(prefix.Inputs, prefix.Edges));
  if (digest != tip.InputDigest || prefix.Inputs.size() != tip.RevisionNumber + 1 ||
      ids != tip.InputIDs) {
    return ErrLiveInput;
  }
  return prefix;
}

}  // namespace quorvel::corestore
