#include "storage/corestore/artifacts/artifacts.h"

#include <charconv>
#include <limits>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

const base::Sentinel ErrArtifactJSON("invalid artifact record JSON");

namespace {

constexpr uint64_t kMaxArtifactSize = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The fourteen projection columns of an artifact with its earliest scope row.
constexpr char kProjection[] =
    "SELECT a.digest,a.mime_type,a.size,a.originating_job_id,a.originating_run_id,"
    "a.delivery_state,a.created_at,s.account_id,s.chat_id,s.agent_id,s.operation_id,"
    "s.display_name,s.sensitivity,s.owner_id FROM artifacts AS a LEFT JOIN artifact_scopes AS s "
    "ON s.rowid=(SELECT f.rowid FROM artifact_scopes AS f WHERE f.digest=a.digest ORDER BY "
    "f.created_at,f.rowid LIMIT 1)";

bool LowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<uint64_t> Unsigned(std::string_view literal) {
  if (literal.empty() || literal.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  uint64_t v = 0;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), v);
  if (r.ec != std::errc() || r.ptr != literal.data() + literal.size()) return std::nullopt;
  return v;
}

void OptionalString(base::json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---- the record ----

base::Status ArtifactRef::validate() const {
  if (Digest.size() != 64 || !LowerHex(Digest)) return ErrData;
  if (Size > kMaxArtifactSize || MIMEType.empty()) return ErrData;
  for (const auto* id : {&OriginatingJobID, &OriginatingRunID, &OperationID}) {
    if (*id && !lowerUUID(**id)) return ErrData;
  }
  if (!oneOf(Sensitivity, {"conversation", "owner_private"}) ||
      !oneOf(DeliveryState, {"pending", "delivered", "failed"}) || !parseStoredTime(CreatedAt)) {
    return ErrData;
  }
  return base::Status();
}

std::string ArtifactRef::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("digest").String(Digest);
  w.Key("mime_type").String(MIMEType);
  w.Key("size").Uint(Size);
  w.Key("originating_job_id");
  OptionalString(w, OriginatingJobID);
  w.Key("originating_run_id");
  OptionalString(w, OriginatingRunID);
  w.Key("account_id");
  OptionalString(w, AccountID);
  w.Key("chat_id");
  OptionalString(w, ChatID);
  w.Key("agent_id");
  OptionalString(w, AgentID);
  w.Key("operation_id");
  OptionalString(w, OperationID);
  w.Key("display_name");
  OptionalString(w, DisplayName);
  w.Key("sensitivity").String(Sensitivity);
  w.Key("owner_id");
  OptionalString(w, OwnerID);
  w.Key("delivery_state").String(DeliveryState);
  w.Key("created_at").String(CreatedAt);
  w.EndObject();
  return w.Take();
}

base::Status ArtifactRef::UnmarshalJSON(std::string_view json) {
  auto members = rawObjectMembers(json);
  if (!members) return ErrArtifactJSON;
  ArtifactRef r;
  std::string* texts[] = {&r.Digest, &r.MIMEType, &r.Sensitivity, &r.DeliveryState, &r.CreatedAt};
  const char* text_names[] = {"digest", "mime_type", "sensitivity", "delivery_state", "created_at"};
  std::optional<std::string>* optionals[] = {
      &r.OriginatingJobID, &r.OriginatingRunID, &r.AccountID,   &r.ChatID,
      &r.AgentID,          &r.OperationID,      &r.DisplayName, &r.OwnerID};
  const char* optional_names[] = {
      "originating_job_id", "originating_run_id", "account_id",   "chat_id",
      "agent_id",           "operation_id",       "display_name", "owner_id"};
  for (const auto& [name, raw] : *members) {
    const std::string key = AsciiLower(name);
    const bool null = raw == "null";
    if (key == "size") {
      if (null) continue;
      std::optional<uint64_t> size = Unsigned(raw);
      if (!size) return ErrArtifactJSON;
      r.Size = *size;
      continue;
    }
    for (size_t i = 0; i < std::size(texts); ++i) {
      if (key != text_names[i] || null) continue;
      base::Result<std::string> text = decodeText(raw);
      if (!text.ok()) return ErrArtifactJSON;
      *texts[i] = std::move(text).value();
    }
    for (size_t i = 0; i < std::size(optionals); ++i) {
      if (key != optional_names[i]) continue;
      if (null) {
        optionals[i]->reset();
        continue;
      }
      base::Result<std::string> text = decodeText(raw);
      if (!text.ok()) return ErrArtifactJSON;
      *optionals[i] = std::move(text).value();
    }
  }
  QUORVEL_RETURN_IF_ERROR(r.validate());
  *this = std::move(r);
  return base::Status();
}

// ---- rows ----

base::Result<ArtifactRef> artifactRow(const Row& row) {
  if (row.size() != 14) return ErrData;
  ArtifactRef r;
  std::string* texts[] = {&r.Digest, &r.MIMEType, &r.DeliveryState, &r.CreatedAt};
  const size_t text_columns[] = {0, 1, 5, 6};
  for (size_t i = 0; i < 4; ++i) {
    const std::string* t = std::get_if<std::string>(&row[text_columns[i]]);
    if (t == nullptr) return ErrData;
    *texts[i] = *t;
  }
  const int64_t* size = std::get_if<int64_t>(&row[2]);
  if (size == nullptr || *size < 0) return ErrData;
  r.Size = static_cast<uint64_t>(*size);
  std::optional<std::string>* optionals[] = {
      &r.OriginatingJobID, &r.OriginatingRunID, &r.AccountID,   &r.ChatID,
      &r.AgentID,          &r.OperationID,      &r.DisplayName, &r.OwnerID};
  const size_t optional_columns[] = {3, 4, 7, 8, 9, 10, 11, 13};
  for (size_t i = 0; i < 8; ++i) {
    const Value& cell = row[optional_columns[i]];
    if (sqlcipher::IsNull(cell)) continue;
    const std::string* t = std::get_if<std::string>(&cell);
    if (t == nullptr) return ErrData;
    *optionals[i] = *t;
  }
  if (!sqlcipher::IsNull(row[12])) {
    const std::string* t = std::get_if<std::string>(&row[12]);
    if (t == nullptr) return ErrData;
    r.Sensitivity = *t;
  }
  QUORVEL_RETURN_IF_ERROR(r.validate());
  return r;
}

base::Status putArtifactOn(Session& session, const ArtifactRef& a) {
  QUORVEL_RETURN_IF_ERROR(a.validate());
  QUORVEL_RETURN_IF_ERROR(
      session
          .Exec("INSERT INTO artifacts(digest,mime_type,size,originating_job_id,"
                "originating_run_id,delivery_state,created_at) VALUES(?,?,?,?,?,?,?) "
                "ON CONFLICT(digest) DO UPDATE SET mime_type=excluded.mime_type,"
                "size=excluded.size",
                {a.Digest, a.MIMEType, static_cast<int64_t>(a.Size), nullable(a.OriginatingJobID),
                 nullable(a.OriginatingRunID), a.DeliveryState, a.CreatedAt})
          .status());
  if (!a.AccountID || !a.ChatID || !a.AgentID) return base::Status();
  return session
      .Exec(
          "INSERT INTO artifact_scopes(digest,account_id,chat_id,agent_id,operation_id,"
          "display_name,sensitivity,owner_id,created_at) VALUES(?,?,?,?,?,?,?,?,?) "
          "ON CONFLICT(digest,account_id,chat_id,agent_id) DO UPDATE SET "
          "display_name=COALESCE(excluded.display_name,display_name),"
          "sensitivity=excluded.sensitivity,owner_id=excluded.owner_id",
          {a.Digest, *a.AccountID, *a.ChatID, *a.AgentID, nullable(a.OperationID),
           nullable(a.DisplayName), a.Sensitivity, nullable(a.OwnerID), a.CreatedAt})
      .status();
}

base::Result<std::optional<ArtifactRef>> artifactOn(Session& session, std::string_view digest) {
  static const std::string kSQL = std::string(kProjection) + " WHERE a.digest=?";
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {std::string(digest)}, Limits{1, 14, 65536}));
  if (rows.empty()) return std::optional<ArtifactRef>();
  QUORVEL_ASSIGN_OR_RETURN(ArtifactRef artifact, artifactRow(rows[0]));
  return std::optional<ArtifactRef>(std::move(artifact));
}

base::Result<std::vector<ArtifactRef>> artifactsForJobOn(Session& session,
                                                         std::string_view job_id) {
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query("SELECT digest FROM artifacts WHERE originating_job_id=? ORDER BY "
                    "created_at,digest",
                    {std::string(job_id)}, Limits{4096, 1, 1048576}));
  std::vector<ArtifactRef> out;
  for (const Row& row : rows) {
    const std::string* digest = std::get_if<std::string>(&row[0]);
    if (digest == nullptr) return ErrData;
    base::Result<std::optional<ArtifactRef>> artifact = artifactOn(session, *digest);
    if (!artifact.ok() || !*artifact) return ErrData;
    out.push_back(std::move(**artifact));
  }
  return out;
}

// ---- Store operations ----

base::Status Store::PutArtifact(const base::Context& ctx, const ArtifactRef& artifact) {
  return update(ctx, [&](Session& s) { return putArtifactOn(s, artifact); });
}

base::Result<std::optional<ArtifactRef>> Store::Artifact(const base::Context& ctx,
                                                         std::string_view digest) {
  std::optional<ArtifactRef> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, artifactOn(s, digest));
    return base::Status();
  }));
  return out;
}

base::Result<std::vector<ArtifactRef>> Store::ListArtifacts(const base::Context& ctx,
                                                            int64_t limit) {
  if (limit < 1 || limit > 10000) return ErrData;
  static const std::string kSQL =
      std::string(kProjection) + " ORDER BY a.created_at DESC,a.digest DESC LIMIT ?";
  std::vector<ArtifactRef> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    out.clear();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kSQL, {limit}, Limits{limit, 14, 4194304}));
    for (const Row& row : rows) {
      QUORVEL_ASSIGN_OR_RETURN(ArtifactRef artifact, artifactRow(row));
      out.push_back(std::move(artifact));
    }
    return base::Status();
  }));
  return out;
}

base::Result<std::vector<ArtifactRef>> Store::ArtifactsForJob(const base::Context& ctx,
                                                              std::string_view job_id) {
  std::vector<ArtifactRef> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, artifactsForJobOn(s, job_id));
    return base::Status();
  }));
  return out;
}

base::Result<ArtifactRef> Store::ImageArtifactForRun(const base::Context& ctx,
                                                     std::string_view digest,
                                                     std::string_view account,
                                                     std::string_view chat, std::string_view agent,
                                                     std::string_view run) {
  static const std::string kVisible = conversationSQL("artifact_accessible_for_run", "SELECT");
  ArtifactRef out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> visible,
                             s.Query(kVisible,
                                     {std::string(digest), std::string(account), std::string(chat),
                                      std::string(agent), std::string(run)},
                                     Limits{1, 4, 1048576}));
    const int64_t* yes = visible.size() == 1 ? std::get_if<int64_t>(&visible[0][0]) : nullptr;
    if (yes == nullptr || *yes != 1) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ArtifactRef> artifact, artifactOn(s, digest));
    if (!artifact || !artifact->MIMEType.starts_with("image/")) return ErrData;
    out = std::move(*artifact);
    return base::Status();
  }));
  return out;
}

base::Result<std::optional<ActiveImageMedia>> Store::ActiveImageMedia(const base::Context& ctx,
                                                                      std::string_view account,
                                                                      std::string_view chat,
                                                                      std::string_view transport_id,
                                                                      uint32_t ordinal) {
  static constexpr char kSQL[] =
      "SELECT m.transport_id,i.digest,i.media_type,i.byte_len,i.width,i.height,i.ordinal,"
      "m.source_revision FROM message_media_items AS i JOIN messages AS m ON m.id=i.message_id "
      "WHERE m.account_id=?1 AND m.chat_id=?2 AND m.transport_id=COALESCE((SELECT "
      "logical_transport_id FROM message_transport_aliases WHERE account_id=?1 AND chat_id=?2 "
      "AND provider_transport_id=?3),?3) AND i.ordinal=?4 AND m.context_eligible=1 AND "
      "EXISTS(SELECT 1 FROM derivative_lineage AS d WHERE d.account_id=m.account_id AND "
      "d.chat_id=m.chat_id AND d.source_transport_id=m.transport_id AND "
      "d.source_revision=m.source_revision AND d.derivative_key=i.digest||':'||i.ordinal AND "
      "d.state='active')";
  std::optional<corestore::ActiveImageMedia> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    out.reset();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kSQL,
                                     {std::string(account), std::string(chat),
                                      std::string(transport_id), static_cast<int64_t>(ordinal)},
                                     Limits{1, 8, 65536}));
    if (rows.empty()) return base::Status();
    const Row& r = rows[0];
    const std::string* transport = std::get_if<std::string>(&r[0]);
    const std::string* digest = std::get_if<std::string>(&r[1]);
    const std::string* media_type = std::get_if<std::string>(&r[2]);
    const int64_t* numbers[5];
    for (size_t i = 0; i < 5; ++i) numbers[i] = std::get_if<int64_t>(&r[3 + i]);
    if (!transport || !digest || !media_type) return ErrData;
    for (const int64_t* n : numbers) {
      if (n == nullptr || *n < 0) return ErrData;
    }
    // width, height and ordinal are unsigned 32-bit.
    for (size_t i : {1, 2, 3}) {
      if (*numbers[i] > 4294967295) return ErrData;
    }
    out = corestore::ActiveImageMedia{*transport,
                                      *digest,
                                      *media_type,
                                      static_cast<uint32_t>(*numbers[3]),
                                      static_cast<uint64_t>(*numbers[4]),
                                      static_cast<uint64_t>(*numbers[0]),
                                      static_cast<uint32_t>(*numbers[1]),
                                      static_cast<uint32_t>(*numbers[2])};
    return base::Status();
  }));
  return out;
}

base::Result<std::optional<uint64_t>> Store::MessageSourceRevision(const base::Context& ctx,
                                                                   std::string_view account,
                                                                   std::string_view transport_id) {
  std::optional<uint64_t> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    out.reset();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query("SELECT source_revision FROM messages WHERE account_id=? AND transport_id=?",
                {std::string(account), std::string(transport_id)}, Limits{1, 4, 1048576}));
    if (rows.empty()) return base::Status();
    const int64_t* revision = std::get_if<int64_t>(&rows[0][0]);
    if (revision == nullptr || *revision < 0) return ErrData;
    out = static_cast<uint64_t>(*revision);
    return base::Status();
  }));
  return out;
}

base::Result<std::string> Store::WebImageArtifact(const base::Context& ctx, std::string_view id,
                                                  std::string_view account, std::string_view chat,
                                                  std::string_view agent) {
  std::string digest;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query("SELECT record_json FROM web_image_references WHERE id=? AND account_id=? AND "
                "chat_id=? AND agent_id=?",
                {std::string(id), std::string(account), std::string(chat), std::string(agent)},
                Limits{1, 4, 1048576}));
    if (rows.size() != 1) return ErrData;
    const std::string* record = std::get_if<std::string>(&rows[0][0]);
    if (record == nullptr) return ErrData;
    base::Result<std::map<std::string, StoredValue, std::less<>>> members =
        decodeApprovalObject(*record);
    if (!members.ok()) return ErrData;
    auto text = [&](const char* name) -> const std::string* {
      auto it = members->find(name);
      if (it == members->end() || it->second.kind != StoredValue::Kind::kString) return nullptr;
      return &it->second.text;
    };
    for (const char* name :
         {"id", "account_id", "chat_id", "agent_id", "artifact_digest", "requested_url",
          "final_url", "reported_representation", "mime_type", "acquired_at"}) {
      if (text(name) == nullptr) return ErrData;
    }
    if (normalizedUUID(*text("id")) != std::string(id) || *text("account_id") != account ||
        *text("chat_id") != chat || *text("agent_id") != agent ||
        !oneOf(*text("reported_representation"), {"original", "thumbnail", "unclassified"}) ||
        !parseStoredTime(*text("acquired_at"))) {
      return ErrData;
    }
    for (const char* name : {"size", "width", "height"}) {
      auto it = members->find(name);
      if (it == members->end() || it->second.kind != StoredValue::Kind::kNumber) return ErrData;
      std::optional<uint64_t> n = Unsigned(it->second.text);
      if (!n || (std::string_view(name) != "size" && *n > 4294967295u)) return ErrData;
    }
    if (auto page = members->find("reported_source_page");
        page != members->end() && page->second.kind != StoredValue::Kind::kNull &&
        page->second.kind != StoredValue::Kind::kString) {
      return ErrData;
    }
    digest = *text("artifact_digest");
    return base::Status();
  }));
  return digest;
}

// ---- relays and command artifacts ----

base::Result<std::string> RelayDispatch::SourceJSON() const {
  if (!lowerUUID(SourceRun) || SourceAgent.empty() || SourceAccount.empty() || SourceChat.empty() ||
      TargetAgent.empty() || RouteID.size() != 24 || !LowerHex(RouteID)) {
    return ErrData;
  }
  if (Artifact && (Artifact->Digest.size() != 64 || !LowerHex(Artifact->Digest) ||
                   Artifact->Size > 20 * 1024 * 1024 || Artifact->MediaType.empty() ||
                   Artifact->DisplayName.empty() ||
                   !oneOf(Artifact->Representation, {"image", "sticker", "file"}))) {
    return ErrData;
  }
  for (const std::string* text : {&SourceAgent, &SourceAccount, &SourceChat, &TargetAgent}) {
    if (!base::json::ValidUTF8(*text)) return ErrData;
  }
  if (Artifact && (!base::json::ValidUTF8(Artifact->MediaType) ||
                   !base::json::ValidUTF8(Artifact->DisplayName))) {
    return ErrData;
  }
  base::json::Writer w;
  w.BeginObject()
      .Key("source_agent")
      .String(SourceAgent)
      .Key("source_run")
      .String(SourceRun)
      .Key("source_account")
      .String(SourceAccount)
      .Key("source_chat")
      .String(SourceChat)
      .Key("target_agent")
      .String(TargetAgent)
      .Key("route_id")
      .String(RouteID)
      .Key("artifact");
  if (Artifact) {
    w.BeginObject()
        .Key("digest")
        .String(Artifact->Digest)
        .Key("size")
        .Uint(Artifact->Size)
        .Key("media_type")
        .String(Artifact->MediaType)
        .Key("display_name")
        .String(Artifact->DisplayName)
        .Key("representation")
        .String(Artifact->Representation)
        .EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  base::Result<std::string> written = sourceStructJSON(w.str());
  if (!written.ok()) return ErrData;
  return written;
}

std::optional<uint32_t> CommandArtifactOrdinal(std::string_view command_transport_id,
                                               std::string_view source) {
  const std::string prefix = std::string(command_transport_id) + ":artifact:";
  if (!source.starts_with(prefix)) return std::nullopt;
  std::string_view ordinal = source.substr(prefix.size());
  if (ordinal.size() != 1 || ordinal[0] < '0' || ordinal[0] > '3') return std::nullopt;
  return static_cast<uint32_t>(ordinal[0] - '0');
}

}  // namespace quorvel::corestore
