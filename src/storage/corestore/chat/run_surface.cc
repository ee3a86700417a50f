#include "storage/corestore/chat/run_surface.h"

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_log.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/journal.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr size_t kAccumulatedMax = 8388608;
constexpr size_t kReplayDeltas = 256;
constexpr size_t kReplayBytes = 1048576;
constexpr uint64_t kMaxOrdinal = UINT64_MAX;

std::string StreamEpoch(const ControlRunRecord& r) {
  return r.Binding.Reasoning ? r.Binding.RunID : r.Binding.InvocationID;
}

ChatPartialDescriptor Fresh(const std::string& run, const std::string& epoch, base::Time at) {
  ChatPartialDescriptor d;
  d.RunID = run;
  d.StreamEpoch = epoch;
  d.UpdatedAt = at;
  return d;
}

bool ValidDescriptor(const ChatPartialDescriptor& d) {
  if (!nonNilSurfaceID(d.RunID) || !nonNilSurfaceID(d.StreamEpoch) ||
      d.AccumulatedText.size() > kAccumulatedMax || !base::json::ValidUTF8(d.AccumulatedText) ||
      d.Replay.size() > kReplayDeltas || !notificationTime(d.UpdatedAt)) {
    return false;
  }
  if (d.ThroughOrdinal == 0 && (!d.AccumulatedText.empty() || !d.Replay.empty())) return false;
  size_t bytes = 0;
  for (size_t i = 0; i < d.Replay.size(); ++i) {
    const ChatTextDelta& delta = d.Replay[i];
    bytes += delta.Text.size();
    if (delta.Ordinal == 0 || delta.Text.empty() || !base::json::ValidUTF8(delta.Text) ||
        (i > 0 && delta.Ordinal != d.Replay[i - 1].Ordinal + 1)) {
      return false;
    }
  }
  if (bytes > kReplayBytes) return false;
  return d.Replay.empty() || d.Replay.back().Ordinal == d.ThroughOrdinal;
}

}  // namespace

OwnedValue partialValue(const ChatPartialDescriptor& d) {
  OwnedValue::List replay;
  for (const ChatTextDelta& delta : d.Replay) {
    replay.push_back(OwnedValue::Map{{"ordinal", delta.Ordinal}, {"text", delta.Text}});
  }
  return OwnedValue::Map{{"run_id", d.RunID},
                         {"stream_epoch", d.StreamEpoch},
                         {"accumulated_text", d.AccumulatedText},
                         {"through_ordinal", d.ThroughOrdinal},
                         {"replay", std::move(replay)},
                         {"updated_at", notificationDate(d.UpdatedAt)}};
}

base::Status persistPartialsOn(Session& handle, const ChatSession& session,
                               const std::vector<ChatPartialDescriptor>& partials, base::Time at) {
  OwnedValue::List list;
  for (size_t i = 0; i < partials.size(); ++i) {
    if (!ValidDescriptor(partials[i])) return ErrChatSession;
    for (size_t j = 0; j < i; ++j) {
      if (partials[j].RunID == partials[i].RunID) return ErrChatSession;
    }
    list.push_back(partialValue(partials[i]));
  }
  std::optional<std::string> text = encodeOwnedValue(OwnedValue(std::move(list)));
  if (!text || text->size() > kStoredJSONMax ||
      session.PartialGeneration >= static_cast<uint64_t>(INT64_MAX) || !validStoreTime(at)) {
    return ErrChatSession;
  }
  static const std::string kSQL = conversationSQL("persist_partials_on", "UPDATE chat_sessions");
  QUORVEL_ASSIGN_OR_RETURN(
      int64_t changed,
      handle.Exec(kSQL, {*text, static_cast<int64_t>(session.PartialGeneration + 1), stamp(at),
                         session.ID, static_cast<int64_t>(session.PartialGeneration)}));
  return changed == 1 ? base::Status() : base::Status(ErrChatSession);
}

base::Result<std::optional<corestore::ChatSession>> localSurfaceOn(Session& handle,
                                                                   std::string_view account,
                                                                   std::string_view conversation,
                                                                   std::string_view agent) {
  if (account != "local") return std::optional<corestore::ChatSession>();
  if (conversation.substr(0, 4) == "tui:" && normalizedUUID(conversation.substr(4))) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ChatSession> named,
                             chatSessionOn(handle, conversation.substr(4)));
    if (named) {
      if (named->AccountID != "local" || named->ConversationID != conversation ||
          named->AgentID != std::string(agent)) {
        return ErrChatSession;
      }
      return named;
    }
  }
  return activeChatSessionOn(handle, account, conversation, agent);
}

base::Status runSurfaceEventOn(Session& handle, const ChatSession& session, std::string_view scope,
                               std::string_view run, std::string_view operation,
                               std::string_view kind, std::string_view state, base::Time at) {
  return appendSurfaceOn(handle, &session, surfaceID(scope, kind), kind, std::string(run),
                         OwnedValue::Map{{"family", "run"},
                                         {"run_id", std::string(run)},
                                         {"session_id", session.ID},
                                         {"revision", session.Revision},
                                         {"state", std::string(state)},
                                         {"correlation_id", std::string(operation)}},
                         at);
}

base::Status submittedSurfaceOn(Session& handle, const AcceptedOperation* op, base::Time at) {
  if (op == nullptr || !op->AgentID || !op->SourceTransportID) return ErrChatSession;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ChatSession> session,
                           localSurfaceOn(handle, op->AccountID, op->ChatID, *op->AgentID));
  if (!session) return base::Status();
  for (std::string_view state : {"submitted", "queued"}) {
    QUORVEL_RETURN_IF_ERROR(runSurfaceEventOn(handle, *session, op->ID, *op->SourceTransportID,
                                              op->ID, "run." + std::string(state), state, at));
  }
  return base::Status();
}

base::Result<std::pair<std::optional<corestore::ChatSession>, std::string>> surfaceForRunOn(
    Session& handle, const ControlRunRecord& record) {
  base::Result<conversationRunSubject> subject =
      decodeConversationSubject(record.ConversationSnapshotJSON);
  if (!subject.ok() || !subject->Operation.AgentID || !subject->Operation.SourceTransportID) {
    return ErrChatSession;
  }
  const AcceptedOperation& op = subject->Operation;
  base::Result<std::optional<corestore::DurableJob>> job = durableOn(handle, record.JobID);
  if (!job.ok() || !*job || (*job)->PayloadJSON != record.JobPayloadJSON ||
      (*job)->OriginJSON != record.JobOriginJSON) {
    return ErrRunJournal;
  }
  std::pair<std::optional<corestore::ChatSession>, std::string> out{std::nullopt,
                                                                    *op.SourceTransportID};
  if ((*job)->Kind == "conversation_continuation") return out;
  QUORVEL_ASSIGN_OR_RETURN(out.first, localSurfaceOn(handle, op.AccountID, op.ChatID, *op.AgentID));
  return out;
}

base::Status startSurfaceRunOn(Session& handle, base::Time at, const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(auto surface, surfaceForRunOn(handle, record));
  if (!surface.first) return base::Status();
  const ChatSession& session = *surface.first;
  const std::string& run = surface.second;
  const std::string epoch = StreamEpoch(record);
  std::vector<ChatPartialDescriptor> partials = session.Partials;
  bool found = false;
  for (ChatPartialDescriptor& d : partials) {
    if (d.RunID != run) continue;
    found = true;
    if (d.StreamEpoch != epoch) d = Fresh(run, epoch, at);
  }
  if (!found) partials.push_back(Fresh(run, epoch, at));
  QUORVEL_RETURN_IF_ERROR(persistPartialsOn(handle, session, partials, at));
  return runSurfaceEventOn(handle, session, epoch, run, record.OperationID, "run.started",
                           "running", at);
}

base::Status finishSurfaceRunOn(Session& handle, std::string_view state, base::Time at,
                                const ControlRunRecord& record) {
  QUORVEL_ASSIGN_OR_RETURN(auto surface, surfaceForRunOn(handle, record));
  if (!surface.first) return base::Status();
  const ChatSession& session = *surface.first;
  const std::string& run = surface.second;
  const std::string epoch = StreamEpoch(record);
  std::vector<ChatPartialDescriptor> kept;
  bool dropped = false;
  for (const ChatPartialDescriptor& d : session.Partials) {
    if (d.RunID != run) {
      kept.push_back(d);
    } else if (d.StreamEpoch != epoch) {
      return ErrChatSession;  // a stale run must not end a newer stream
    } else {
      dropped = true;
    }
  }
  if (dropped) QUORVEL_RETURN_IF_ERROR(persistPartialsOn(handle, session, kept, at));
  return runSurfaceEventOn(handle, session, epoch, run, record.OperationID,
                           "run." + std::string(state), state, at);
}

base::Status finishTerminalSurfaceOn(Session& handle, std::string_view state, base::Time at,
                                     const ControlRunRecord& record) {
  base::Result<std::optional<corestore::DurableJob>> job = durableOn(handle, record.JobID);
  if (!job.ok() || !*job) return ErrRunJournal;
  std::string_view end = (*job)->CancellationRequested ? "cancelled"
                         : state == "completed"        ? "completed"
                                                       : "failed";
  return finishSurfaceRunOn(handle, end, at, record);
}

base::Result<ControlRunSnapshot> Store::AppendConversationDelta(const base::Context& ctx,
                                                                const ControlRunSnapshot& expected,
                                                                std::string_view text,
                                                                const ControlRunStep& step) {
  if (step.Kind != "provider.text_delta" || !base::json::ValidUTF8(text)) return ErrRunJournal;
  const ControlRunStep copy = step;
  const std::string delta(text);
  std::optional<ControlRunSnapshot> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(ControlRunSnapshot next,
                             appendControlStepOn(s, expected, copy, false));
    const ControlRunRecord& r = next.Record;
    if (r.Version != 2 && r.Version != 3) return ErrRunJournal;
    out = next;
    if (delta.empty()) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(auto surface, surfaceForRunOn(s, r));
    if (!surface.first) return base::Status();
    const corestore::ChatSession& session = *surface.first;
    const std::string epoch = StreamEpoch(r);
    std::vector<ChatPartialDescriptor> partials = session.Partials;
    ChatPartialDescriptor* d = nullptr;
    for (ChatPartialDescriptor& candidate : partials) {
      if (candidate.RunID == surface.second) d = &candidate;
    }
    if (d == nullptr || d->StreamEpoch != epoch || d->ThroughOrdinal == kMaxOrdinal ||
        d->AccumulatedText.size() + delta.size() > kAccumulatedMax) {
      return ErrChatSession;
    }
    if (d->ThroughOrdinal == 0) {
      QUORVEL_RETURN_IF_ERROR(runSurfaceEventOn(s, session, epoch, surface.second, r.OperationID,
                                                "run.streaming", "streaming", copy.At));
    }
    d->ThroughOrdinal += 1;
    d->AccumulatedText += delta;
    d->UpdatedAt = copy.At;
    d->Replay.push_back({d->ThroughOrdinal, delta});
    size_t bytes = 0;
    for (const ChatTextDelta& kept : d->Replay) bytes += kept.Text.size();
    while (d->Replay.size() > kReplayDeltas || bytes > kReplayBytes) {
      bytes -= d->Replay.front().Text.size();
      d->Replay.erase(d->Replay.begin());
    }
    return persistPartialsOn(s, session, partials, copy.At);
  }));
  return std::move(*out);
}

base::Result<ChatPartialReplayDocument> Store::ChatPartialReplay(const base::Context& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view run,
                                                                 std::string_view epoch,
                                                                 uint64_t cursor) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ChatSession> session,
                           ChatSession(ctx, session_id));
  if (!session) return ErrChatSessionMissing;
  ChatPartialReplayDocument doc;
  doc.RunID = std::string(run);
  const ChatPartialDescriptor* d = nullptr;
  for (const ChatPartialDescriptor& candidate : session->Partials) {
    if (candidate.RunID == run) d = &candidate;
  }
  if (d == nullptr) {
    doc.Kind = "finished";
    return doc;
  }
  const uint64_t window = d->Replay.empty() ? d->ThroughOrdinal + 1 : d->Replay.front().Ordinal;
  const uint64_t next = cursor == kMaxOrdinal ? cursor : cursor + 1;
  if (d->StreamEpoch != epoch || cursor > d->ThroughOrdinal || next < window) {
    doc.Kind = "reset";
    doc.Descriptor = *d;
    doc.Reason = d->StreamEpoch != epoch || cursor > d->ThroughOrdinal
                     ? "stream identity or cursor changed"
                     : "requested delta ordinal fell before the replay window";
    return doc;
  }
  doc.Kind = "replay";
  doc.StreamEpoch = std::string(epoch);
  doc.AfterOrdinal = cursor;
  for (const ChatTextDelta& delta : d->Replay) {
    if (delta.Ordinal > cursor) doc.Frames.push_back(delta);
  }
  return doc;
}

std::string ChatPartialReplayDocument::JSON() const {
  base::json::Writer w;
  w.BeginObject().Key("kind").String(Kind);
  if (Kind == "reset") {
    std::optional<std::string> descriptor =
        Descriptor ? encodeOwnedValue(partialValue(*Descriptor)) : std::nullopt;
    w.Key("descriptor").Raw(descriptor.value_or("null")).Key("reason").String(Reason);
  } else {
    w.Key("run_id").String(RunID);
  }
  if (Kind == "replay") {
    w.Key("stream_epoch").String(StreamEpoch).Key("after_ordinal").Uint(AfterOrdinal);
    w.Key("frames").BeginArray();
    for (const ChatTextDelta& frame : Frames) {
      w.BeginObject().Key("ordinal").Uint(frame.Ordinal).Key("text").String(frame.Text).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace quorvel::corestore
