// The journal JSON of records and bindings, the three digests, the binding check and the
// strict decoding of a stored record.
#include "storage/corestore/journal/records.h"

#include <limits>

#include "base/json_reader.h"
#include "base/sha256.h"
#include "base/text.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/journal_records.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {
namespace {

constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr size_t kRequestMax = 8388608;

void WriteOwner(JournalWriter& w, const DirectReasoningOwner& owner) {
  w.Begin().Key("PID").U64(owner.PID).Key("UID").U64(owner.UID).Key("Start").U64(owner.Start).End();
}

}  // namespace

void writeTypedControlBinding(JournalWriter& w, const TypedControlBinding& typed) {
  w.Begin()
      .Key("StartWire")
      .Bytes(typed.StartWire)
      .Key("SnapshotJSON")
      .Text(typed.SnapshotJSON)
      .Key("SessionRevision")
      .Text(typed.SessionRevision)
      .Key("EventBindings");
  if (typed.EventBindings.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const ContextEventBinding& b : typed.EventBindings) {
      w.Begin()
          .Key("event_id")
          .Text(b.EventID)
          .Key("sequence")
          .U64(b.Sequence)
          .Key("content_version")
          .U64(b.Version)
          .Key("content_digest")
          .Text(b.ContentDigest)
          .Key("event_digest")
          .Text(b.EventDigest)
          .End();
    }
    w.EndArray();
  }
  w.End();
}

namespace {

void WriteBinding(JournalWriter& w, const ControlRunBinding& b) {
  w.Begin()
      .Key("InvocationID")
      .Text(b.InvocationID)
      .Key("RunID")
      .Text(b.RunID)
      .Key("WorkerID")
      .Text(b.WorkerID)
      .Key("WorkerEpoch")
      .Text(b.WorkerEpoch)
      .Key("ContextEpoch")
      .U64(b.ContextEpoch)
      .Key("RequestJSON")
      .Text(b.RequestJSON)
      .Key("RequestDigest")
      .Text(b.RequestDigest)
      .Key("CapabilitySHA256")
      .Text(b.CapabilitySHA256);
  if (b.Typed) {
    w.Key("Typed");
    writeTypedControlBinding(w, *b.Typed);
  }
  if (b.Reasoning) {
    const ReasoningControlBinding& r = *b.Reasoning;
    w.Key("Reasoning").Begin().Key("Parent");
    if (r.Parent) {
      writeTypedControlBinding(w, *r.Parent);
    } else {
      w.Null();
    }
    w.Key("Index").U64(r.Index).Key("TimeoutMS").U64(r.TimeoutMS);
    if (r.Direct) {
      w.Key("Direct");
      WriteOwner(w, *r.Direct);
    }
    w.End();
  }
  w.End();
}

// The members every form writes in this order up to `JobOriginJSON`; the snapshot members
// only for the whole record.
void WriteRecordHead(JournalWriter& w, const ControlRunRecord& r, bool snapshots) {
  w.Key("Version").I64(r.Version).Key("Binding");
  WriteBinding(w, r.Binding);
  w.Key("TaskSnapshotJSON")
      .Text(r.TaskSnapshotJSON)
      .Key("JobID")
      .Text(r.JobID)
      .Key("OperationID")
      .Text(r.OperationID)
      .Key("LeaseOwner")
      .Text(r.LeaseOwner)
      .Key("LeaseToken")
      .Text(r.LeaseToken);
  if (snapshots && !r.ConversationSnapshotJSON.empty()) {
    w.Key("ConversationSnapshotJSON").Text(r.ConversationSnapshotJSON);
  }
  if (snapshots && !r.ScheduleSnapshotJSON.empty()) {
    w.Key("ScheduleSnapshotJSON").Text(r.ScheduleSnapshotJSON);
  }
  w.Key("JobPayloadJSON")
      .Text(r.JobPayloadJSON)
      .Key("JobOriginJSON")
      .Text(r.JobOriginJSON)
      .Key("ConfigurationRevision")
      .I64(r.ConfigurationRevision)
      .Key("Generation")
      .U64(r.Generation);
}

void WriteRecord(JournalWriter& w, const ControlRunRecord& r) {
  w.Begin();
  WriteRecordHead(w, r, true);
  w.Key("Phase")
      .Text(r.Phase)
      .Key("Revision")
      .U64(r.Revision)
      .Key("EventCursor")
      .U64(r.EventCursor)
      .Key("HeadSHA256")
      .Text(r.HeadSHA256)
      .Key("TerminalDigest")
      .Text(r.TerminalDigest)
      .Key("CreatedAt")
      .Time(r.CreatedAt)
      .Key("UpdatedAt")
      .Time(r.UpdatedAt)
      .End();
}

base::Result<DirectReasoningOwner> ReadOwner(const base::json::Value* v) {
  JournalFields f(v);
  DirectReasoningOwner owner;
  owner.PID = f.U32("PID");
  owner.UID = f.U32("UID");
  owner.Start = f.U64("Start");
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  return owner;
}

}  // namespace

base::Result<TypedControlBinding> readTypedControlBinding(const base::json::Value* v) {
  JournalFields f(v);
  TypedControlBinding typed;
  typed.StartWire = f.Bytes("StartWire");
  typed.SnapshotJSON = f.Text("SnapshotJSON");
  typed.SessionRevision = f.Text("SessionRevision");
  if (const base::json::Value* list = f.Array("EventBindings")) {
    for (const base::json::Value& item : list->items) {
      JournalFields e(&item);
      ContextEventBinding b;
      b.EventID = e.Text("event_id");
      b.Sequence = e.U64("sequence");
      b.Version = e.U64("content_version");
      b.ContentDigest = e.Text("content_digest");
      b.EventDigest = e.Text("event_digest");
      QUORVEL_RETURN_IF_ERROR(e.Finish());
      typed.EventBindings.push_back(std::move(b));
    }
  }
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  return typed;
}

namespace {

base::Result<ControlRunBinding> ReadBinding(const base::json::Value* v) {
  JournalFields f(v);
  ControlRunBinding b;
  b.InvocationID = f.Text("InvocationID");
  b.RunID = f.Text("RunID");
  b.WorkerID = f.Text("WorkerID");
  b.WorkerEpoch = f.Text("WorkerEpoch");
  b.ContextEpoch = f.U64("ContextEpoch");
  b.RequestJSON = f.Text("RequestJSON");
  b.RequestDigest = f.Text("RequestDigest");
  b.CapabilitySHA256 = f.Text("CapabilitySHA256");
  if (const base::json::Value* typed = f.Object("Typed")) {
    QUORVEL_ASSIGN_OR_RETURN(b.Typed, readTypedControlBinding(typed));
  }
  if (const base::json::Value* reasoning = f.Object("Reasoning")) {
    JournalFields r(reasoning);
    ReasoningControlBinding out;
    if (const base::json::Value* parent = r.Object("Parent")) {
      QUORVEL_ASSIGN_OR_RETURN(out.Parent, readTypedControlBinding(parent));
    }
    out.Index = r.U64("Index");
    out.TimeoutMS = r.U64("TimeoutMS");
    if (const base::json::Value* direct = r.Object("Direct")) {
      QUORVEL_ASSIGN_OR_RETURN(out.Direct, ReadOwner(direct));
    }
    QUORVEL_RETURN_IF_ERROR(r.Finish());
    b.Reasoning = std::move(out);
  }
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  return b;
}

bool CanonicalID(std::string_view text) {
  std::optional<std::string> normal = normalizedUUID(text);
  return normal && *normal == text && text != "00000000-0000-0000-0000-000000000000";
}

}  // namespace

base::Result<std::string> journalJSON(const ControlRunBinding& binding) {
  JournalWriter w;
  WriteBinding(w, binding);
  return w.Finish();
}

base::Result<std::string> journalJSON(const ControlRunRecord& record) {
  JournalWriter w;
  WriteRecord(w, record);
  return w.Finish();
}

base::Result<ControlRunRecord> decodeControlRunRecord(std::string_view text) {
  QUORVEL_ASSIGN_OR_RETURN(base::json::Value value, journalValue(text));
  JournalFields f(&value);
  ControlRunRecord r;
  r.Version = f.I64("Version");
  const base::json::Value* binding = f.Object("Binding");
  if (binding == nullptr) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(r.Binding, ReadBinding(binding));
  r.TaskSnapshotJSON = f.Text("TaskSnapshotJSON");
  r.JobID = f.Text("JobID");
  r.OperationID = f.Text("OperationID");
  r.LeaseOwner = f.Text("LeaseOwner");
  r.LeaseToken = f.Text("LeaseToken");
  r.ConversationSnapshotJSON = f.Text("ConversationSnapshotJSON");
  r.ScheduleSnapshotJSON = f.Text("ScheduleSnapshotJSON");
  r.JobPayloadJSON = f.Text("JobPayloadJSON");
  r.JobOriginJSON = f.Text("JobOriginJSON");
  r.ConfigurationRevision = f.I64("ConfigurationRevision");
  r.Generation = f.U64("Generation");
  r.Phase = f.Text("Phase");
  r.Revision = f.U64("Revision");
  r.EventCursor = f.U64("EventCursor");
  r.HeadSHA256 = f.Text("HeadSHA256");
  r.TerminalDigest = f.Text("TerminalDigest");
  r.CreatedAt = f.Time("CreatedAt");
  r.UpdatedAt = f.Time("UpdatedAt");
  QUORVEL_RETURN_IF_ERROR(f.Finish());
  // Versions 4, 6 and 7 need binding members this build does not know, so no record of
  // them can agree with its binding here.
  if (r.Version < 1 || r.Version > 7 || r.Version == 4 || r.Version == 6 || r.Version == 7) {
    return ErrRunJournal;
  }
  if (r.Binding.Typed.has_value() != (r.Version == 3)) return ErrRunJournal;
  if (r.Binding.Reasoning && r.Version != 2) return ErrRunJournal;
  QUORVEL_ASSIGN_OR_RETURN(std::string again, journalJSON(r));
  if (again != text) return ErrRunJournal;
  return r;
}

std::string journalSHA(std::string_view bytes) { return base::Sha256Hex(bytes); }

bool journalHex(std::string_view text, size_t bytes) {
  if (text.size() != 2 * bytes) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

base::Result<std::string> journalFrameSHA(const ControlRunFrame& frame) {
  JournalWriter w;
  w.Begin()
      .Key("InvocationID")
      .Text(frame.InvocationID)
      .Key("Ordinal")
      .U64(frame.Ordinal)
      .Key("Kind")
      .Text(frame.Step.Kind)
      .Key("ProviderSequence")
      .U64(frame.Step.ProviderSequence)
      .Key("PayloadSHA256")
      .Text(journalSHA(frame.Step.Payload))
      .Key("SourceDigest")
      .Text(frame.Step.SourceDigest)
      .Key("PreviousSHA256")
      .Text(frame.PreviousSHA256)
      .Key("At")
      .Time(frame.Step.At)
      .End();
  QUORVEL_ASSIGN_OR_RETURN(std::string json, w.Finish());
  return journalSHA(std::string("quorvel-go-control-run-frame-v1", 31) + '\0' + json);
}

base::Result<std::string> journalBindingSHA(const ControlRunRecord& record) {
  std::string tag;
  JournalWriter w;
  if (record.Version == 2 || record.Version == 3 || record.Version == 5) {
    tag = record.Version == 2   ? "quorvel-go-control-conversation-binding-v2"
          : record.Version == 3 ? "quorvel-go-control-conversation-binding-v3"
                                : "quorvel-go-control-schedule-binding-v5";
    ControlRunRecord bound = record;
    bound.Phase = "bound";
    bound.Revision = 0;
    bound.EventCursor = 0;
    bound.HeadSHA256.clear();
    bound.TerminalDigest.clear();
    bound.UpdatedAt = bound.CreatedAt;
    WriteRecord(w, bound);
  } else {
    tag = "quorvel-go-control-run-binding-v1";
    w.Begin();
    WriteRecordHead(w, record, false);
    w.Key("CreatedAt").Time(record.CreatedAt).End();
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string json, w.Finish());
  return journalSHA(tag + '\0' + json);
}

base::Status validateControlBinding(const ControlRunBinding& b) {
  if (!CanonicalID(b.InvocationID) || !CanonicalID(b.RunID)) return ErrRunJournal;
  if (base::TrimSpace(b.WorkerID).empty() || !base::json::ValidUTF8(b.WorkerID) ||
      b.WorkerID.size() > 4096 || !journalHex(b.WorkerEpoch, 16) || b.ContextEpoch == 0 ||
      b.ContextEpoch > kMaxSigned || !journalHex(b.RequestDigest, 32) ||
      !journalHex(b.CapabilitySHA256, 32) || b.RequestJSON.empty() ||
      b.RequestJSON.size() > kRequestMax || !sourceJSONValid(b.RequestJSON)) {
    return ErrRunJournal;
  }
  if (b.Typed) {
    if (b.Reasoning) return ErrRunJournal;
    return typedControlRequest(b).status();
  }
  if (!b.Reasoning) return base::Status();
  return reasoningControlParent(b).status();
}

ControlRunSnapshot journalSnapshot(std::string json, std::string sha256, ControlRunRecord record) {
  ControlRunSnapshot snapshot;
  snapshot.Record = std::move(record);
  snapshot.stored_json_ = std::move(json);
  snapshot.stored_sha256_ = std::move(sha256);
  return snapshot;
}

base::Result<ControlRunRecord> ControlRunSnapshot::OriginalRecord() const {
  if (stored_json_.empty() || journalSHA(stored_json_) != stored_sha256_) return ErrRunJournal;
  return decodeControlRunRecord(stored_json_);
}

}  // namespace quorvel::corestore
