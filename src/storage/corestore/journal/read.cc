// Reading the run journal: nothing is handed out before it was checked against its stored
// digests, its neighbour in the hash chain, the side schema's format version and the phase
// machine.
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/run_journal_schema.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr uint64_t kMaxSigned = 9223372036854775807ULL;
constexpr uint64_t kChunk = 16777216;

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The format version a record needs, as the lowest and highest version admitted.
struct Needed {
  int64_t low = 2;
  int64_t high = 24;
};

Needed RecordNeeds(const ControlRunRecord& r) {
  Needed n;
  if (r.Version == 5) n.low = 16;
  if (r.Binding.Reasoning) {
    n.low = 8;
    if (r.Binding.Reasoning->Direct) n.low = directReasoningVersion(r.Binding);
  }
  if (r.Version == 3) n.low = 3;
  return n;
}

// The format a stored frame of `kind` needs; the typed kinds pass an error reading the
// version on.
std::optional<std::pair<Needed, bool>> KindNeeds(std::string_view kind) {
  if (StartsWith(kind, "sentinel.native_")) return std::make_pair(Needed{21, 24}, false);
  if (StartsWith(kind, "task.reasoning.")) return std::make_pair(Needed{15, 24}, false);
  if (kind == "reasoning.direct_abandoned") return std::make_pair(Needed{14, 24}, false);
  if (StartsWith(kind, "reasoning.direct_")) return std::make_pair(Needed{11, 24}, false);
  if (kind == "reasoning.detached_terminal" || kind == "reasoning.interrupted") {
    return std::make_pair(Needed{10, 24}, false);
  }
  if (kind == "reasoning.settled") return std::make_pair(Needed{8, 24}, false);
  if (kind == "typed.detached_terminal") return std::make_pair(Needed{4, 24}, true);
  if (kind == "typed.outcome_terminal") return std::make_pair(Needed{5, 24}, true);
  if (kind == "typed.interrupted") return std::make_pair(Needed{6, 24}, true);
  if (kind == "typed.failed_outcome_terminal" || kind == "typed.failure_disposition") {
    return std::make_pair(Needed{7, 24}, true);
  }
  return std::nullopt;
}

base::Status FormatAdmits(Session& session, Needed needed, bool pass_read_error) {
  base::Result<int64_t> version = controlJournalVersionOn(session);
  if (!version.ok()) return pass_read_error ? version.status() : base::Status(ErrRunJournalSchema);
  if (*version < needed.low || *version > needed.high) return ErrRunJournalSchema;
  return base::Status();
}

const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }
const int64_t* Int(const Value& v) { return std::get_if<int64_t>(&v); }

// The checks of a decoded record against its row and its head frame.
base::Status CheckRecord(Session& session, std::string_view invocation, const Row& row,
                         const ControlRunRecord& r) {
  QUORVEL_ASSIGN_OR_RETURN(std::string subject, journalSubject(r));
  if (!validateControlBinding(r.Binding).ok() || r.Binding.InvocationID != invocation) {
    return ErrRunJournal;
  }
  const int64_t* revision = Int(row[4]);
  if (Text(row[0]) == nullptr || *Text(row[0]) != subject || Text(row[1]) == nullptr ||
      *Text(row[1]) != r.JobID || Text(row[2]) == nullptr || *Text(row[2]) != r.LeaseToken ||
      Text(row[3]) == nullptr || *Text(row[3]) != r.Phase || revision == nullptr || *revision < 0 ||
      static_cast<uint64_t>(*revision) != r.Revision || r.Revision > kMaxSigned) {
    return ErrRunJournal;
  }
  if (!validStoreTime(r.CreatedAt) || !validStoreTime(r.UpdatedAt) || r.UpdatedAt < r.CreatedAt ||
      r.ConfigurationRevision <= 0 || r.LeaseOwner.empty() || r.LeaseToken.empty() ||
      !storedDocument(r.JobPayloadJSON) || !storedDocument(r.JobOriginJSON) ||
      !journalHex(r.HeadSHA256, 32) || !controlPhase(r.Phase) || r.EventCursor > kMaxSigned) {
    return ErrRunJournal;
  }
  if (oneOf(r.Phase, {"terminal", "predispatch_cancelled", "settled", "consumed"}) &&
      !journalHex(r.TerminalDigest, 32)) {
    return ErrRunJournal;
  }
  if (r.Revision > 0) {
    base::Result<std::optional<corestore::ControlRunFrame>> head =
        controlFrameOn(session, invocation, r.Revision);
    if (!head.ok() || !*head) return ErrRunJournal;
    const ControlRunFrame& f = **head;
    base::Result<std::string> phase = controlStepPhase("", f.Step.Kind, true);
    if (f.SHA256 != r.HeadSHA256 || f.Step.At != r.UpdatedAt ||
        (f.Step.ProviderSequence != 0 && f.Step.ProviderSequence != r.EventCursor) || !phase.ok() ||
        (!phase->empty() && *phase != r.Phase)) {
      return ErrRunJournal;
    }
    return base::Status();
  }
  base::Result<std::string> binding = journalBindingSHA(r);
  if (r.Phase != "bound" || !binding.ok() || *binding != r.HeadSHA256 || r.EventCursor != 0 ||
      !r.TerminalDigest.empty()) {
    return ErrRunJournal;
  }
  return base::Status();
}

}  // namespace

base::Result<std::optional<ControlRunSnapshot>> controlRunOn(Session& session,
                                                             std::string_view invocation) {
  QUORVEL_RETURN_IF_ERROR(checkControlJournalSchemaOn(session, true));
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query("SELECT subject_id,job_id,lease_token,phase,revision,record_json,record_sha256 "
                    "FROM control_run_invocations WHERE invocation_id=?",
                    {std::string(invocation)}, Limits{1, 7, 67108864}));
  if (rows.empty()) return std::optional<ControlRunSnapshot>();
  const Row& row = rows.front();
  const std::string* json = Text(row[5]);
  const std::string* sha = Text(row[6]);
  if (json == nullptr || sha == nullptr || journalSHA(*json) != *sha) return ErrRunJournal;
  ControlRunSnapshot snapshot = journalSnapshot(*json, *sha, ControlRunRecord());
  QUORVEL_ASSIGN_OR_RETURN(ControlRunRecord record, snapshot.OriginalRecord());
  QUORVEL_RETURN_IF_ERROR(FormatAdmits(session, RecordNeeds(record), record.Version == 3));
  QUORVEL_RETURN_IF_ERROR(CheckRecord(session, invocation, row, record));
  snapshot.Record = std::move(record);
  return std::optional<ControlRunSnapshot>(std::move(snapshot));
}

base::Result<std::optional<corestore::ControlRunFrame>> controlFrameOn(Session& session,
                                                                       std::string_view invocation,
                                                                       uint64_t ordinal) {
  if (ordinal < 1 || ordinal > kMaxSigned) return ErrRunJournal;
  const std::string id(invocation);
  const int64_t at = static_cast<int64_t>(ordinal);
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query("SELECT kind,provider_sequence,payload_bytes,source_digest,previous_sha256,"
                    "frame_sha256,created_at FROM control_run_frames WHERE invocation_id=? AND "
                    "ordinal=?",
                    {id, at}, Limits{1, 7, 65536}));
  if (rows.empty()) return std::optional<corestore::ControlRunFrame>();
  const Row& row = rows.front();
  const std::string* kind = Text(row[0]);
  if (kind != nullptr) {
    if (auto needs = KindNeeds(*kind)) {
      QUORVEL_RETURN_IF_ERROR(FormatAdmits(session, needs->first, needs->second));
    }
  }
  const int64_t* size = Int(row[2]);
  if (kind == nullptr || Text(row[3]) == nullptr || Text(row[4]) == nullptr ||
      Text(row[5]) == nullptr || size == nullptr || *size <= 0 ||
      static_cast<uint64_t>(*size) > controlStepLimit(*kind)) {
    return ErrRunJournal;
  }
  const uint64_t bytes = static_cast<uint64_t>(*size);
  const uint64_t chunks = (bytes + kChunk - 1) / kChunk;
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> count,
      session.Query("SELECT count(*) FROM control_run_frame_chunks WHERE invocation_id=? AND "
                    "ordinal=?",
                    {id, at}, Limits{1, 4, 1048576}));
  const int64_t* stored_chunks = count.size() == 1 ? Int(count[0][0]) : nullptr;
  if (stored_chunks == nullptr || static_cast<uint64_t>(*stored_chunks) != chunks) {
    return ErrRunJournal;
  }
  ControlRunFrame frame;
  frame.InvocationID = id;
  frame.Ordinal = ordinal;
  frame.Step.Kind = *kind;
  frame.Step.Payload.reserve(bytes);
  for (uint64_t chunk = 0; frame.Step.Payload.size() < bytes; ++chunk) {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> piece,
        session.Query("SELECT payload FROM control_run_frame_chunks WHERE invocation_id=? AND "
                      "ordinal=? AND chunk_ordinal=?",
                      {id, at, static_cast<int64_t>(chunk)}, Limits{1, 1, 16777216}));
    const sqlcipher::Bytes* data =
        piece.size() == 1 ? std::get_if<sqlcipher::Bytes>(&piece[0][0]) : nullptr;
    const uint64_t missing = bytes - frame.Step.Payload.size();
    if (data == nullptr || data->data.size() != std::min(missing, kChunk)) return ErrRunJournal;
    frame.Step.Payload += data->data;
  }
  base::Result<std::optional<base::Time>> created = notificationStoredTime(row[6]);
  if (!created.ok() || !*created) return ErrRunJournal;
  frame.Step.At = **created;
  if (!sqlcipher::IsNull(row[1])) {
    const int64_t* sequence = Int(row[1]);
    if (sequence == nullptr || *sequence < 1) return ErrRunJournal;
    frame.Step.ProviderSequence = static_cast<uint64_t>(*sequence);
  }
  frame.Step.SourceDigest = *Text(row[3]);
  frame.PreviousSHA256 = *Text(row[4]);
  frame.SHA256 = *Text(row[5]);
  base::Result<std::string> digest = journalFrameSHA(frame);
  if (!journalHex(frame.PreviousSHA256, 32) || !digest.ok() || *digest != frame.SHA256 ||
      (!frame.Step.SourceDigest.empty() && !journalHex(frame.Step.SourceDigest, 32))) {
    return ErrRunJournal;
  }
  QUORVEL_RETURN_IF_ERROR(controlStepPhase("", frame.Step.Kind, true).status());
  if (StartsWith(frame.Step.Kind, "provider.") != (frame.Step.ProviderSequence != 0)) {
    return ErrRunJournal;
  }
  if (ordinal >= 2) {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> previous,
        session.Query("SELECT frame_sha256 FROM control_run_frames WHERE invocation_id=? AND "
                      "ordinal=?",
                      {id, at - 1}, Limits{1, 4, 1048576}));
    if (previous.size() != 1 || Text(previous[0][0]) == nullptr ||
        *Text(previous[0][0]) != frame.PreviousSHA256) {
      return ErrRunJournal;
    }
  } else {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> record,
        session.Query("SELECT record_json,record_sha256 FROM control_run_invocations WHERE "
                      "invocation_id=?",
                      {id}, Limits{1, 2, 67108864}));
    if (record.size() != 1 || Text(record[0][0]) == nullptr || Text(record[0][1]) == nullptr) {
      return ErrRunJournal;
    }
    base::Result<ControlRunRecord> decoded =
        journalSnapshot(*Text(record[0][0]), *Text(record[0][1]), ControlRunRecord())
            .OriginalRecord();
    if (!decoded.ok() || decoded->Binding.InvocationID != id) return ErrRunJournal;
    base::Result<std::string> binding = journalBindingSHA(*decoded);
    if (!binding.ok() || *binding != frame.PreviousSHA256) return ErrRunJournal;
  }
  return std::optional<corestore::ControlRunFrame>(std::move(frame));
}

base::Result<std::optional<ControlRunFrame>> controlFrameWhereOn(Session& session,
                                                                 std::string_view invocation,
                                                                 std::string_view condition,
                                                                 std::vector<Value> args) {
  args.insert(args.begin(), std::string(invocation));
  base::Result<std::vector<Row>> rows = session.Query(
      "SELECT ordinal FROM control_run_frames WHERE invocation_id=? AND " + std::string(condition),
      args, Limits{1, 4, 1048576});
  if (!rows.ok()) return ErrRunJournal;
  if (rows->empty()) return std::optional<ControlRunFrame>();
  const int64_t* ordinal = Int((*rows)[0][0]);
  if (ordinal == nullptr || *ordinal < 1) return ErrRunJournal;
  return controlFrameOn(session, invocation, static_cast<uint64_t>(*ordinal));
}

base::Result<std::optional<OperationAttempt>> latestOperationAttemptOn(Session& session,
                                                                       std::string_view operation) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query("SELECT lease_owner,lease_token,state FROM operation_attempts WHERE "
                    "operation_id=? ORDER BY attempt DESC LIMIT 1",
                    {std::string(operation)}, Limits{1, 4, 1048576}));
  if (rows.empty()) return std::optional<OperationAttempt>();
  if (Text(rows[0][0]) == nullptr || Text(rows[0][1]) == nullptr || Text(rows[0][2]) == nullptr) {
    return ErrRunJournal;
  }
  return std::optional<OperationAttempt>(
      OperationAttempt{*Text(rows[0][0]), *Text(rows[0][1]), *Text(rows[0][2])});
}

base::Result<ControlRunSnapshot> controlRunCurrentOn(Session& session,
                                                     const ControlRunSnapshot& expected) {
  QUORVEL_ASSIGN_OR_RETURN(ControlRunRecord record, expected.OriginalRecord());
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ControlRunSnapshot> current,
                           controlRunOn(session, record.Binding.InvocationID));
  if (!current || current->storedJSON() != expected.storedJSON() ||
      current->storedSHA256() != expected.storedSHA256()) {
    return ErrRunJournal;
  }
  return std::move(*current);
}

base::Result<std::optional<ControlRunSnapshot>> Store::ControlRun(const base::Context& ctx,
                                                                  std::string_view invocation) {
  std::optional<ControlRunSnapshot> snapshot;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(snapshot, controlRunOn(s, invocation));
    return base::Status();
  }));
  return snapshot;
}

base::Result<std::optional<corestore::ControlRunFrame>> Store::ControlRunFrame(
    const base::Context& ctx, std::string_view invocation, uint64_t ordinal) {
  std::optional<corestore::ControlRunFrame> frame;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(checkControlJournalSchemaOn(s, true));
    QUORVEL_ASSIGN_OR_RETURN(frame, controlFrameOn(s, invocation, ordinal));
    return base::Status();
  }));
  return frame;
}

base::Result<std::vector<std::string>> Store::ControlRunIDs(const base::Context& ctx,
                                                            std::string_view after, int64_t limit) {
  if (limit < 1 || limit > 128) return ErrRunJournal;
  if (!after.empty()) {
    std::optional<std::string> normal = normalizedUUID(after);
    if (!normal || *normal != after) return ErrRunJournal;
  }
  std::vector<std::string> ids;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    ids.clear();
    QUORVEL_RETURN_IF_ERROR(checkControlJournalSchemaOn(s, true));
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query("SELECT invocation_id FROM control_run_invocations WHERE invocation_id>? ORDER BY "
                "invocation_id LIMIT ?",
                {std::string(after), limit}, Limits{static_cast<int>(limit) + 1, 1, 65536}));
    for (const Row& row : rows) {
      const std::string* id = Text(row[0]);
      std::optional<std::string> normal = id ? normalizedUUID(*id) : std::nullopt;
      if (!normal || *normal != *id) return ErrRunJournal;
      ids.push_back(*id);
    }
    return base::Status();
  }));
  return ids;
}

}  // namespace quorvel::corestore
