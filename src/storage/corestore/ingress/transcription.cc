#include "storage/corestore/ingress/transcription.h"

#include <cctype>
#include <chrono>
#include <limits>
#include <map>

#include "base/json_writer.h"
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/media/frozen_quote.h"
#include "storage/corestore/operations.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Limits;
using sqlcipher::Row;
using sqlcipher::Session;
using sqlcipher::Value;

constexpr size_t kDocumentBytes = 16 * 1024 * 1024;
constexpr size_t kTranscriptBytes = 8 * 1024 * 1024;
constexpr std::string_view kPending = "retained transcription observation pending";

bool AudioKind(std::string_view kind) {
  return kind == "audio" || kind == "voice" || kind == "ptt";
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The members of a JSON object by lower-cased name; a later member of the same name wins.
std::optional<std::map<std::string, std::string>> FoldedMembers(std::string_view raw) {
  auto members = rawObjectMembers(raw);
  if (!members) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : *members) out[Lower(name)] = std::string(value);
  return out;
}

}  // namespace

base::Result<DurableJob> NewTranscriptionJob(const MessageEnvelope& request,
                                             const MessageEnvelope& media,
                                             std::string_view media_type, std::string_view agent,
                                             bool invoke) {
  if (request.AccountID != media.AccountID || request.ChatID != media.ChatID || !media.Media ||
      !AudioKind(media.Media->Kind) || agent.empty()) {
    return ErrData;
  }
  // The chat kind is written as a JSON string like every other member; only the two kinds a
  // message can have are accepted, so no text can add a member to the payload.
  if (request.ChatKind != "direct" && request.ChatKind != "group") return ErrData;
  auto optional = [](base::json::Writer& w, const std::optional<std::string>& v) {
    if (v) {
      w.String(*v);
    } else {
      w.Null();
    }
  };
  base::json::Writer w;
  w.BeginObject();
  w.Key("account_id").String(request.AccountID);
  w.Key("agent_id").String(agent);
  w.Key("caption");
  optional(w, request.Text);
  w.Key("chat_id").String(request.ChatID);
  w.Key("chat_kind").String(request.ChatKind);
  w.Key("fallback_transport_id");
  optional(w, request.TransportID != media.TransportID
                  ? std::optional<std::string>(request.TransportID)
                  : std::nullopt);
  w.Key("from_me").Bool(request.FromMe);
  w.Key("invoke_agent").Bool(invoke);
  w.Key("media_locator");
  optional(w, media.Media->Locator);
  w.Key("media_type").String(media_type);
  w.Key("mentioned_kelm").Bool(request.MentionedKelm);
  w.Key("reply_to_kelm").Bool(request.ReplyToKelm);
  w.Key("reply_to_transport_id");
  optional(w, request.ReplyToTransportID);
  w.Key("request_transport_id").String(request.TransportID);
  w.Key("sender_display");
  optional(w, request.SenderDisplay);
  w.Key("sender_id").String(request.SenderID);
  w.Key("timestamp").String(base::FormatRFC3339(request.Timestamp));
  w.Key("transport_id").String(media.TransportID);
  w.EndObject();
  QUORVEL_ASSIGN_OR_RETURN(std::string payload, sourceStructJSON(w.Take()));
  JobOrigin origin;
  origin.AgentID = std::string(agent);
  origin.AccountID = request.AccountID;
  origin.ChatID = request.ChatID;
  std::optional<std::string> origin_json = origin.SourceJSON();
  if (!origin_json) return ErrData;
  return NewQueuedJob(
      "transcribe", payload, *origin_json,
      "transcribe:" + request.AccountID + ":" + media.TransportID + ":" + request.TransportID,
      request.Timestamp);
}

base::Result<TranscriptionInput> DecodeTranscriptionInput(std::string_view raw) {
  if (raw.empty() || raw.size() > kDocumentBytes || !sourceJSONValid(raw)) return ErrData;
  auto members = FoldedMembers(raw);
  if (!members) return ErrData;
  TranscriptionInput in;
  bool ok = true;
  auto text = [&](const char* name, std::string* out) {
    auto it = members->find(name);
    if (it == members->end() || ingress::isNull(it->second)) return;
    auto v = ingress::text(it->second);
    if (!v.ok()) {
      ok = false;
      return;
    }
    *out = *v;
  };
  auto optional = [&](const char* name, std::optional<std::string>* out) {
    auto it = members->find(name);
    if (it == members->end() || ingress::isNull(it->second)) return;
    auto v = ingress::text(it->second);
    if (!v.ok()) {
      ok = false;
      return;
    }
    *out = *v;
  };
  auto flag = [&](const char* name, bool* out) {
    auto it = members->find(name);
    if (it == members->end() || ingress::isNull(it->second)) return;
    auto v = ingress::boolean(it->second);
    if (!v.ok()) {
      ok = false;
      return;
    }
    *out = *v;
  };
  text("account_id", &in.AccountID);
  text("chat_id", &in.ChatID);
  text("transport_id", &in.TransportID);
  text("request_transport_id", &in.RequestTransportID);
  optional("fallback_transport_id", &in.FallbackTransportID);
  text("media_type", &in.MediaType);
  optional("media_locator", &in.MediaLocator);
  optional("agent_id", &in.AgentID);
  flag("from_me", &in.FromMe);
  flag("invoke_agent", &in.InvokeAgent);
  if (!ok || in.AccountID.empty() || in.ChatID.empty() || in.TransportID.empty()) return ErrData;
  if (in.RequestTransportID.empty()) in.RequestTransportID = in.TransportID;
  if (in.MediaType.empty()) in.MediaType = "audio";
  return in;
}

base::Result<StoredTranscript> decodeStoredTranscript(const Row& row) {
  if (row.size() != 10) return ErrData;
  std::string cells[10];
  for (size_t i = 0; i < 10; ++i) {
    if (i == 5) continue;
    const std::string* t = std::get_if<std::string>(&row[i]);
    if (t == nullptr) return ErrData;
    cells[i] = *t;
  }
  StoredTranscript out;
  if (const std::string* language = std::get_if<std::string>(&row[5])) {
    out.Language = *language;
  } else if (!sqlcipher::IsNull(row[5])) {
    return ErrData;
  }
  out.ID = cells[0];
  out.AccountID = cells[1];
  out.ChatID = cells[2];
  out.TransportID = cells[3];
  out.Text = cells[4];
  out.Model = cells[6];
  out.SegmentsJSON = cells[7];
  out.ContentHash = cells[8];
  out.CreatedAt = cells[9];
  if (!lowerUUID(out.ID) || !storedDocument(out.SegmentsJSON) ||
      out.ContentHash != textSHA(out.Text) || !parseStoredTime(out.CreatedAt)) {
    return ErrData;
  }
  return out;
}

base::Result<std::optional<StoredTranscript>> transcriptForSourceOn(Session& session,
                                                                    std::string_view account,
                                                                    std::string_view chat,
                                                                    std::string_view transport) {
  static const std::string kSQL = conversationSQL("transcript_for_source", "SELECT id,account_id");
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kSQL, {std::string(account), std::string(chat), std::string(transport)},
                    Limits{1, 10, 8 * 1024 * 1024}));
  if (rows.empty()) return std::optional<StoredTranscript>();
  QUORVEL_ASSIGN_OR_RETURN(StoredTranscript t, decodeStoredTranscript(rows[0]));
  return std::optional<StoredTranscript>(std::move(t));
}

base::Result<TranscriptionSource> transcriptionSourceOn(Session& session, const DurableJob& job,
                                                        base::Time now) {
  static const std::string kOutbound = conversationSQL("is_outbound", "SELECT EXISTS");
  static const std::string kGone = conversationSQL("transcription_source_on", "SELECT EXISTS");
  static const std::string kSource =
      conversationSQL("transcription_source_on", "SELECT source_revision");
  static const std::string kMedia = conversationSQL("transcription_source_on", "SELECT media_json");
  static const std::string kPermitted =
      conversationSQL("quote_recovery_permitted", "SELECT NOT EXISTS");
  if (job.Kind != "transcribe") return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<DurableJob> saved, durableOn(session, job.ID));
  if (!saved || !sameLease(*saved, job, now) || saved->PayloadJSON != job.PayloadJSON) {
    return ErrData;
  }
  QUORVEL_ASSIGN_OR_RETURN(TranscriptionInput in, DecodeTranscriptionInput(saved->PayloadJSON));
  auto origin = decodeJobOrigin(saved->OriginJSON);
  if (!origin.ok() || origin->AccountID != in.AccountID || origin->ChatID != in.ChatID ||
      (in.AgentID && origin->AgentID != in.AgentID)) {
    return ErrData;
  }
  TranscriptionSource out;
  out.Input = in;
  if (in.FromMe) {
    out.Skip = true;
    return out;
  }
  QUORVEL_ASSIGN_OR_RETURN(
      bool outbound, ingress::existsOn(session, kOutbound, {in.AccountID, in.RequestTransportID}));
  if (outbound) {
    out.Skip = true;
    return out;
  }
  QUORVEL_ASSIGN_OR_RETURN(
      bool gone, ingress::existsOn(session, kGone, {in.AccountID, in.ChatID, in.TransportID}));
  if (gone) return ErrData;
  const bool same = in.RequestTransportID == in.TransportID;
  auto permitted = [&](int64_t from_me) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(bool allowed,
                             ingress::existsOn(session, kPermitted,
                                               {in.AccountID, in.ChatID, in.TransportID,
                                                ingress::unixMicros(now), from_me}));
    return allowed ? base::Status() : base::Status(ErrData);
  };

  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kSource, {in.AccountID, in.ChatID, in.TransportID}, Limits{1, 2, 128}));
  if (!rows.empty()) {
    const int64_t* revision = std::get_if<int64_t>(&rows[0][0]);
    const int64_t* from_me = std::get_if<int64_t>(&rows[0][1]);
    if (revision == nullptr || *revision < 0 || from_me == nullptr) return ErrData;
    out.SourceRevision = static_cast<uint64_t>(*revision);
    if (!same) QUORVEL_RETURN_IF_ERROR(permitted(*from_me));
    if (*from_me == 1 && same) {
      out.Skip = true;
      return out;
    }
    QUORVEL_ASSIGN_OR_RETURN(
        out.Transcript, transcriptForSourceOn(session, in.AccountID, in.ChatID, in.TransportID));
    return out;
  }

  if (same || !origin->OperationID) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> operation,
                           operationOn(session, *origin->OperationID));
  if (!operation || operation->SourceTransportID != in.RequestTransportID ||
      operation->AccountID != in.AccountID || operation->ChatID != in.ChatID ||
      operation->CancellationRequested) {
    return ErrData;
  }
  QUORVEL_RETURN_IF_ERROR(permitted(0));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> requests,
                           session.Query(kMedia, {in.AccountID, in.ChatID, in.RequestTransportID},
                                         Limits{2, 1, 1048576}));
  if (requests.size() != 1) return ErrData;
  std::optional<MediaAttachment> media;
  if (const std::string* cell = std::get_if<std::string>(&requests[0][0])) {
    auto decoded = DecodeMessageEnvelope("{\"media\":" + *cell + "}");
    if (!decoded.ok() || !decoded->Media) return ErrData;
    media = decoded->Media;
  } else if (!sqlcipher::IsNull(requests[0][0])) {
    return ErrData;
  }
  if (!media || media->Locator != in.TransportID) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<MessageEnvelope> quote,
                             frozenImageQuoteOn(session, *saved, in.AccountID, in.ChatID,
                                                in.RequestTransportID, in.TransportID, now));
    if (!quote) return ErrData;
    media = quote->Media;
  }
  if (!media || !AudioKind(media->Kind) || media->Locator != in.MediaLocator) return ErrData;
  out.ReferenceOnly = true;
  QUORVEL_ASSIGN_OR_RETURN(out.Transcript,
                           transcriptForSourceOn(session, in.AccountID, in.ChatID, in.TransportID));
  return out;
}

base::Result<ConversationTurnAcceptance> Store::AcceptConversationTranscription(
    const base::Context& ctx, const ConversationTextEvent& event, bool eligible,
    const OperationAcceptance& acceptance, const corestore::DurableJob& job,
    std::string_view frozen_context, const Configuration& expected, base::Time now) {
  if (!event.prepared || acceptance.Kind != "transcription" || job.ID.empty()) return ErrData;
  auto in = DecodeTranscriptionInput(job.PayloadJSON);
  const MessageEnvelope m = event.projection();
  if (!in.ok() || in->AccountID != m.AccountID || in->ChatID != m.ChatID ||
      in->RequestTransportID != m.TransportID || !in->AgentID || !acceptance.AgentID ||
      *in->AgentID != *acceptance.AgentID) {
    return ErrData;
  }
  return acceptConversationTextTurn(ctx, event, "live", eligible, acceptance, job, frozen_context,
                                    expected, std::nullopt, std::nullopt, now, {});
}

base::Result<corestore::TranscriptionSource> Store::TranscriptionSource(
    const base::Context& ctx, const corestore::DurableJob& job, base::Time now) {
  corestore::TranscriptionSource out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, transcriptionSourceOn(s, job, now));
    return base::Status();
  }));
  return out;
}

base::Status Store::CheckpointTranscription(const base::Context& ctx,
                                            const corestore::DurableJob& job,
                                            std::string_view progress, base::Time now) {
  static const std::string kHeartbeat = conversationSQL("heartbeat_job", "UPDATE jobs SET");
  if (!storedDocument(progress)) return ErrData;
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_RETURN_IF_ERROR(transcriptionSourceOn(s, job, now).status());
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> saved, durableOn(s, job.ID));
    if (!saved) return ErrData;
    auto members = rawObjectMembers(progress);
    if (!members) return ErrData;
    std::map<std::string, std::string> merged;
    for (const auto& [name, value] : *members) merged[name] = std::string(value);
    if (saved->ProgressJSON) {
      auto stored = rawObjectMembers(*saved->ProgressJSON);
      if (!stored) return ErrData;
      for (const auto& [name, value] : *stored) {
        if (name == "social_evidence") merged[name] = std::string(value);
      }
    }
    std::string object = "{";
    for (const auto& [name, value] : merged) {
      if (object.size() > 1) object.push_back(',');
      if (!sourceString(name, &object)) return ErrData;
      object.push_back(':');
      object.append(value);
    }
    object.push_back('}');
    auto encoded = sourceStructJSON(object);
    if (!encoded.ok()) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t changed,
        s.Exec(kHeartbeat, {stamp(now.Add(std::chrono::seconds(60))), *encoded, stamp(now), job.ID,
                            nullable(job.LeaseOwner), nullable(job.LeaseToken)}));
    return changed == 1 ? base::Status() : base::Status(ErrData);
  });
}

base::Result<std::pair<StoredTranscript, bool>> Store::RetainTranscription(
    const base::Context& ctx, const corestore::DurableJob& job, uint64_t revision,
    std::string_view text, const std::optional<std::string>& language, std::string_view model,
    std::string_view segments, base::Time now) {
  static const std::string kTranscript = conversationSQL("put_transcript", "INSERT OR IGNORE");
  static const std::string kLineage = conversationSQL("put_derivative_lineage", "INSERT OR IGNORE");
  if (base::TrimSpace(text).empty() || text.size() > kTranscriptBytes || model.empty() ||
      !storedDocument(segments) || !base::TrimSpace(segments).starts_with('[') ||
      revision > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return ErrData;
  }
  std::pair<StoredTranscript, bool> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(corestore::TranscriptionSource source,
                             transcriptionSourceOn(s, job, now));
    if (source.Skip || source.SourceRevision != revision) return ErrData;
    if (source.Transcript) {
      out = {*source.Transcript, false};
      return base::Status();
    }
    const TranscriptionInput& in = source.Input;
    QUORVEL_ASSIGN_OR_RETURN(std::string id, newUUID());
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t inserted,
        s.Exec(kTranscript,
               {id, in.AccountID, in.ChatID, in.TransportID, std::string(text), nullable(language),
                std::string(model), std::string(segments), textSHA(text), stamp(now)}));
    if (inserted != 1) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::string lineage, newUUID());
    QUORVEL_RETURN_IF_ERROR(s.Exec(kLineage, {lineage, in.AccountID, in.ChatID, in.TransportID,
                                              static_cast<int64_t>(revision), id, stamp(now)})
                                .status());
    QUORVEL_ASSIGN_OR_RETURN(std::optional<StoredTranscript> stored,
                             transcriptForSourceOn(s, in.AccountID, in.ChatID, in.TransportID));
    if (!stored) return ErrData;
    out = {std::move(*stored), true};
    return base::Status();
  }));
  return out;
}

base::Result<int64_t> Store::RecoverTranscriptionObservations(const base::Context& ctx,
                                                              base::Time now) {
  static const std::string kList =
      conversationSQL("recover_transcription_observations", "SELECT id FROM jobs");
  static const std::string kJob =
      conversationSQL("recover_transcription_observations", "UPDATE jobs");
  static const std::string kJobAttempts =
      conversationSQL("recover_transcription_observations", "UPDATE job_attempts");
  static const std::string kOperationAttempts =
      conversationSQL("recover_transcription_observations", "UPDATE operation_attempts");
  static const std::string kOperations =
      conversationSQL("recover_transcription_observations", "UPDATE accepted_operations");
  int64_t count = 0;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    count = 0;
    const std::string at = stamp(now);
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> ids, s.Query(kList, {at}, Limits{64, 1, 8192}));
    for (const Row& row : ids) {
      const std::string* id = std::get_if<std::string>(&row[0]);
      if (id == nullptr) return ErrData;
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(s, *id));
      if (!job) return ErrData;
      QUORVEL_ASSIGN_OR_RETURN(TranscriptionInput in, DecodeTranscriptionInput(job->PayloadJSON));
      QUORVEL_ASSIGN_OR_RETURN(std::optional<StoredTranscript> transcript,
                               transcriptForSourceOn(s, in.AccountID, in.ChatID, in.TransportID));
      bool recoverable = transcript.has_value();
      if (!recoverable && job->ProgressJSON) {
        auto progress = FoldedMembers(*job->ProgressJSON);
        if (!progress) return ErrData;
        auto member = [&](const char* name) -> std::string {
          auto it = progress->find(name);
          if (it == progress->end()) return {};
          auto v = ingress::text(it->second);
          return v.ok() ? *v : std::string();
        };
        const std::string phase = member("phase");
        recoverable = member("provider") == "soniox" &&
                      (phase == "uploading" || phase == "submitting" ||
                       !member("file_id").empty() || !member("transcription_id").empty());
      }
      if (!recoverable) continue;
      const Value reason = std::string(kPending);
      QUORVEL_ASSIGN_OR_RETURN(int64_t changed, s.Exec(kJob, {at, reason, *id}));
      if (changed != 1) return ErrData;
      QUORVEL_RETURN_IF_ERROR(s.Exec(kJobAttempts, {at, reason, *id}).status());
      QUORVEL_RETURN_IF_ERROR(s.Exec(kOperationAttempts, {at, reason, *id}).status());
      QUORVEL_RETURN_IF_ERROR(s.Exec(kOperations, {at, *id}).status());
      ++count;
    }
    return base::Status();
  }));
  if (count > 0) notifyJobs();
  return count;
}

}  // namespace quorvel::corestore
