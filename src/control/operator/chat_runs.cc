#include "control/operator/chat_runs.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "control/operator/internal/json_body.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;
using base::Status;
namespace json = base::json;

namespace {

constexpr auto kSessionLimit = std::chrono::seconds(2);
constexpr auto kBootstrapLimit = std::chrono::seconds(10);
constexpr auto kCancelLimit = std::chrono::seconds(5);

std::string APITime(base::Time t) { return operatorAPITime(t.ToWall()); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void WritePartial(json::Writer& w, const corestore::ChatPartialDescriptor& p) {
  w.BeginObject().Key("accumulated_text").String(p.AccumulatedText).Key("replay").BeginArray();
  for (const auto& d : p.Replay) {
    w.BeginObject().Key("ordinal").Uint(d.Ordinal).Key("text").String(d.Text).EndObject();
  }
  w.EndArray()
      .Key("run_id").String(p.RunID)
      .Key("stream_epoch").String(p.StreamEpoch)
      .Key("through_ordinal").Uint(p.ThroughOrdinal)
      .Key("updated_at").String(APITime(p.UpdatedAt))
      .EndObject();
}

void WriteLeases(json::Writer& w, const std::vector<corestore::ChatAttachmentLease>& leases) {
  w.BeginArray();
  for (const auto& l : leases) {
    w.BeginObject().Key("artifact_digest").String(l.ArtifactDigest).Key("byte_size").Uint(l.ByteSize);
    if (l.ConsumedByRunID) w.Key("consumed_by_run_id").String(*l.ConsumedByRunID);
    w.Key("display_name");
    if (l.DisplayName) {
      w.String(*l.DisplayName);
    } else {
      w.Null();
    }
    w.Key("expires_at").String(APITime(l.ExpiresAt))
        .Key("mime_type").String(l.MIMEType)
        .Key("staged_at").String(APITime(l.StagedAt))
        .Key("state").String(l.State)
        .Key("upload_id").String(l.UploadID)
        .EndObject();
  }
  w.EndArray();
}

void OptionalString(json::Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

void SurfaceJSON(httpserver::ResponseWriter& w, int status, std::string_view code,
                 std::string_view sentence) {
  nlohmann::json body = {{"code", std::string(code)},
                         {"error", std::string(sentence)},
                         {"snapshot_action", nullptr}};
  credentialJSON(w, status, body);
}

nlohmann::json ParseObject(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace

std::optional<std::map<std::string, std::string>> strictQuery(std::string_view raw,
                                                              std::string_view allowed) {
  if (raw.find(';') != std::string_view::npos) return std::nullopt;
  std::map<std::string, std::string> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    auto name = PercentDecode(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : PercentDecode(piece.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    bool known = false;
    std::string_view rest = allowed;
    while (!rest.empty() && !known) {
      size_t sp = rest.find(' ');
      known = rest.substr(0, sp) == *name;
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    if (!known || !out.emplace(std::move(*name), std::move(*value)).second) return std::nullopt;
  }
  return out;
}

std::optional<std::string> surfacePath(httpserver::ResponseWriter& w,
                                       const httpserver::Request& request) {
  auto id = corestore::normalizedUUID(request.Param("id"));
  if (!id) w.Write(400, "");
  return id;
}

std::optional<std::map<std::string, std::string>> surfaceQuery(const httpserver::Request& request,
                                                               std::string_view allowed) {
  return strictQuery(request.query, allowed);
}

std::optional<uint64_t> surfaceUint(const std::map<std::string, std::string>& query,
                                    std::string_view name, uint64_t fallback) {
  auto it = query.find(std::string(name));
  if (it == query.end()) return fallback;
  const std::string& v = it->second;
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (out > (UINT64_MAX - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

bool authorized(const Authenticator& auth, httpserver::ResponseWriter& w,
                const httpserver::Request& request, bool mutation) {
  if (auth.authenticate(request.context, request, mutation, false).ok()) return true;
  SurfaceJSON(w, 401, "unauthorized", "authentication required");
  return false;
}

void surfaceError(httpserver::ResponseWriter& w, const Error& err) {
  if (err.Is(corestore::ErrChatSessionMissing)) {
    return SurfaceJSON(w, 404, "not_found", "session not found");
  }
  SurfaceJSON(w, 500, "storage_error", "session state could not be read");
}

Result<std::shared_ptr<const ChatRuns>> ChatRuns::New(const Authenticator& auth,
                                                      std::shared_ptr<corestore::Store> store,
                                                      LocalRunCanceller cancel) {
  if (!auth.runtime() || !store) return Error(ErrUnavailable);
  std::shared_ptr<ChatRuns> runs(new ChatRuns(auth));
  runs->store_ = std::move(store);
  runs->cancel_ = std::move(cancel);
  return std::shared_ptr<const ChatRuns>(std::move(runs));
}

std::string ChatRuns::sessionAPI(const corestore::ChatSession& s) {
  json::Writer w;
  w.BeginObject().Key("account_id").String(s.AccountID).Key("agent_id");
  OptionalString(w, s.AgentID);
  w.Key("archived_at");
  if (s.ArchivedAt) {
    w.String(APITime(*s.ArchivedAt));
  } else {
    w.Null();
  }
  w.Key("attachment_generation").Uint(s.AttachmentGeneration).Key("attachment_leases");
  WriteLeases(w, s.Attachments);
  w.Key("conversation_id").String(s.ConversationID)
      .Key("created_at").String(APITime(s.CreatedAt))
      .Key("first_event_sequence").Uint(s.FirstEventSequence)
      .Key("last_event_sequence").Uint(s.LastEventSequence)
      .Key("parent_session_id");
  OptionalString(w, s.ParentSessionID);
  w.Key("partial_generation").Uint(s.PartialGeneration).Key("partials").BeginArray();
  for (const auto& p : s.Partials) WritePartial(w, p);
  w.EndArray().Key("queue").BeginArray();
  for (const auto& q : s.Queue) {
    w.BeginObject()
        .Key("item_id").String(q.ID)
        .Key("payload").Raw(q.PayloadJSON)
        .Key("state").String(q.State)
        .EndObject();
  }
  w.EndArray()
      .Key("queue_generation").Uint(s.QueueGeneration)
      .Key("revision").Uint(s.Revision)
      .Key("session_generation").Uint(s.SessionGeneration)
      .Key("session_id").String(s.ID)
      .Key("snapshot").Raw(s.SnapshotJSON)
      .Key("state").String(s.State)
      .Key("title");
  OptionalString(w, s.Title);
  w.Key("updated_at").String(APITime(s.UpdatedAt)).EndObject();
  return w.Take();
}

Result<std::string> ChatRuns::snapshotSurface(const corestore::ChatBootstrap& b) {
  const corestore::ChatSession& s = b.Session;
  if (!s.AgentID) return std::string("null");
  const std::string& agent = *s.AgentID;
  nlohmann::json doc;
  if (auto stored = corestore::DecodeChatSurfaceSnapshot(s.SnapshotJSON); stored.ok()) {
    doc = ParseObject(*stored);
  }
  if (!doc.is_object()) {
    nlohmann::json empty = nlohmann::json::array();
    doc = {{"schema_version", 1},
           {"surface",
            {{"schema_version", 1}, {"run", {{"state", "idle"}}},
             {"composer", {{"state", "idle"}}}, {"inputs", empty},
             {"overlay", {{"kind", "none"}}}, {"errors", empty}}},
           {"draft",
            {{"text", ""}, {"attachment_upload_ids", empty}, {"revision", 0}}},
           {"agent",
            {{"display_name", agent}, {"model", "configured"},
             {"branch_id", s.ParentSessionID ? nlohmann::json(*s.ParentSessionID) : nullptr},
             {"records_revision", 0}, {"files_generation", 0}}}};
    for (const char* list : {"transcript", "approvals", "clarifications", "tasks", "tools",
                             "queue", "partials", "settings"}) {
      doc[list] = empty;
    }
  }
  // The axes the store owns replace whatever the stored snapshot said.
  nlohmann::json& surface = doc["surface"];
  if (!surface.is_object()) surface = nlohmann::json::object();
  surface["schema_version"] = 1;
  surface["session_id"] = s.ID;
  surface["session_revision"] = s.Revision;
  surface["agent_id"] = agent;
  surface["connection"] = "syncing";
  surface["queue_generation"] = s.QueueGeneration;
  surface["durable_event_cursor"] = b.DurableEventCursor;
  surface["updated_at"] = APITime(s.UpdatedAt);
  nlohmann::json transcript = nlohmann::json::array();
  for (const auto& t : b.Transcript) {
    transcript.push_back({{"event_id", t.EventID},
                          {"revision", t.Revision},
                          {"role", t.Role},
                          {"text", t.Text},
                          {"state", t.State}});
  }
  doc["transcript"] = std::move(transcript);
  nlohmann::json queue = nlohmann::json::array();
  for (const auto& q : s.Queue) queue.push_back({{"item_id", q.ID}, {"state", q.State}});
  doc["queue"] = std::move(queue);
  nlohmann::json partials = nlohmann::json::array();
  for (const auto& p : s.Partials) {
    partials.push_back({{"run_id", p.RunID},
                        {"stream_epoch", p.StreamEpoch},
                        {"text", p.AccumulatedText},
                        {"through_ordinal", p.ThroughOrdinal}});
  }
  doc["partials"] = std::move(partials);
  nlohmann::json& draft = doc["draft"];
  if (!draft.is_object()) draft = nlohmann::json::object();
  draft["session_id"] = s.ID;
  draft["agent_id"] = agent;
  draft["attachment_generation"] = s.AttachmentGeneration;
  nlohmann::json staged = nlohmann::json::array();
  if (auto ids = draft.find("attachment_upload_ids"); ids != draft.end() && ids->is_array()) {
    for (const auto& id : *ids) {
      for (const auto& lease : s.Attachments) {
        if (id.is_string() && lease.UploadID == id.get<std::string>() && lease.State == "staged") {
          staged.push_back(id);
          break;
        }
      }
    }
  }
  draft["attachment_upload_ids"] = std::move(staged);
  nlohmann::json& agent_object = doc["agent"];
  if (!agent_object.is_object()) agent_object = nlohmann::json::object();
  agent_object["agent_id"] = agent;
  std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  QUORVEL_RETURN_IF_ERROR(corestore::ValidateChatSurfaceSnapshot(text));
  return corestore::DecodeChatSurfaceSnapshot(text);
}

void ChatRuns::Session(httpserver::Request& r, httpserver::ResponseWriter& w) const {
  auto id = surfacePath(w, r);
  if (!id || !authorized(auth_, w, r, false)) return;
  base::CancelScope ctx = base::WithTimeout(r.context, kSessionLimit);
  auto session = store_->ChatSession(ctx, *id);
  if (!session.ok()) return surfaceError(w, session.error());
  if (!*session) return surfaceError(w, Error(corestore::ErrChatSessionMissing));
  credentialJSONText(w, 200, sessionAPI(**session));
}

void ChatRuns::Snapshot(httpserver::Request& r, httpserver::ResponseWriter& w) const {
  auto id = surfacePath(w, r);
  if (!id || !authorized(auth_, w, r, false)) return;
  base::CancelScope ctx = base::WithTimeout(r.context, kBootstrapLimit);
  auto bootstrap = store_->ChatSessionBootstrap(ctx, *id);
  if (!bootstrap.ok()) return surfaceError(w, bootstrap.error());
  auto surface = snapshotSurface(*bootstrap);
  if (!surface.ok()) {
    return SurfaceJSON(w, 500, "projection_error", "session surface projection is invalid");
  }
  json::Writer out;
  out.BeginObject().Key("attachment_leases");
  WriteLeases(out, bootstrap->Session.Attachments);
  out.Key("durable_event_cursor").Uint(bootstrap->DurableEventCursor)
      .Key("session").Raw(sessionAPI(bootstrap->Session))
      .Key("surface").Raw(*surface)
      .EndObject();
  credentialJSONText(w, 200, out.str());
}

void ChatRuns::Stream(httpserver::Request& r, httpserver::ResponseWriter& w) const {
  auto run = surfacePath(w, r);
  if (!run) return;
  auto query = surfaceQuery(r, "session_id epoch after_ordinal");
  std::optional<std::string> session, epoch;
  std::optional<uint64_t> after;
  if (query) {
    if (auto it = query->find("session_id"); it != query->end()) {
      session = corestore::normalizedUUID(it->second);
    }
    if (auto it = query->find("epoch"); it != query->end()) {
      epoch = corestore::normalizedUUID(it->second);
    }
    after = surfaceUint(*query, "after_ordinal", 0);
  }
  if (!session || !epoch || !after) return w.Write(400, "");
  if (!authorized(auth_, w, r, false)) return;
  base::CancelScope ctx = base::WithTimeout(r.context, kSessionLimit);
  auto replay = store_->ChatPartialReplay(ctx, *session, *run, *epoch, *after);
  if (!replay.ok()) return surfaceError(w, replay.error());
  credentialJSONText(w, 200, replay->JSON());
}

void ChatRuns::Cancel(httpserver::Request& r, httpserver::ResponseWriter& w) const {
  auto run = surfacePath(w, r);
  if (!run || !authorized(auth_, w, r, true)) return;
  Result<bool> requested = Error(ErrUnavailable);
  if (cancel_) {
    base::CancelScope ctx = base::WithTimeout(r.context, kCancelLimit);
    requested = cancel_(ctx, *run);
  }
  if (!requested.ok()) return errorJSON(w, 502, "run cancellation could not be confirmed");
  if (!*requested) return w.Write(404, "");
  credentialJSON(w, 202, {{"run_id", *run}, {"state", "cancellation_requested"}});
}

}  // namespace quorvel::operator_
