// Working-signal reactions: a reaction put on the user's message while an agent works,
// queued together with the job that takes it away again after a delay, and the questions
// the delivery lane and the typing feedback ask about reactions.
#include <algorithm>

#include "graphemes/graphemes.h"
#include "storage/corestore/delivery/delivery.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr int64_t kMaxCleanupDelay = 300;

// The code point of valid UTF-8 at `*i`, advancing past it.
uint32_t NextCodePoint(std::string_view text, size_t* i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(*i);
  size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  uint32_t cp = n == 1 ? lead : n == 2 ? lead & 0x1F : n == 3 ? lead & 0x0F : lead & 0x07;
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(*i + k) & 0x3F);
  *i += n;
  return cp;
}

const int64_t* Integer(const Value& v) { return std::get_if<int64_t>(&v); }
const std::string* Text(const Value& v) { return std::get_if<std::string>(&v); }

base::Result<bool> ExistsAnswer(const std::vector<Row>& rows) {
  if (rows.size() != 1 || Integer(rows[0][0]) == nullptr) return ErrData;
  return *Integer(rows[0][0]) == 1;
}

}  // namespace

bool ValidReactionGrapheme(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  base::Result<std::vector<size_t>> clusters = graphemes::ClusterEnds(text);
  if (!clusters.ok() || clusters->size() != 1) return false;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = NextCodePoint(text, &i);
    if ((cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF) || cp == 0x20E3) {
      return true;
    }
  }
  return false;
}

base::Result<std::optional<DurableJob>> ReactionCleanupJob(const std::optional<DurableJob>& parent,
                                                           int64_t delay_seconds) {
  if (!parent) return ErrData;
  auto payload = rawObjectMembers(parent->PayloadJSON);
  if (!payload) return ErrData;
  std::string_view account = "null", chat = "null", action_raw;
  for (const auto& [name, raw] : *payload) {
    if (name == "account_id") account = raw;
    if (name == "chat_id") chat = raw;
    if (name == "action") action_raw = raw;
  }
  auto action = rawObjectMembers(action_raw);
  if (!action) return ErrData;
  std::optional<std::string> kind, reaction;
  std::vector<taskPair> cleared;
  for (const auto& [name, raw] : *action) {
    base::Result<std::string> text = decodeText(raw);
    if (name == "kind") kind = text.ok() ? std::optional<std::string>(*text) : std::nullopt;
    if (name == "reaction") {
      reaction = text.ok() ? std::optional<std::string>(*text) : std::nullopt;
      cleared.push_back({name, "\"\""});
    } else {
      cleared.push_back({name, std::string(raw)});
    }
  }
  if (kind != "react") return ErrData;
  // Nothing to take away; a cleanup job's own reaction is empty, so cleanup never chains.
  if (!reaction || reaction->empty()) return std::optional<DurableJob>();

  const std::string source = "reaction-cleanup:" + parent->ID;
  std::string quoted_source;
  sourceString(source, &quoted_source);
  const int64_t clamped = std::clamp<int64_t>(delay_seconds, 0, kMaxCleanupDelay);
  std::optional<std::string> cleared_action = CanonicalStoredJSON(taskObject(cleared));
  if (!cleared_action) return ErrData;
  std::optional<std::string> body =
      CanonicalStoredJSON(taskObject({{"account_id", std::string(account)},
                                      {"action", *cleared_action},
                                      {"chat_id", std::string(chat)},
                                      {"cleanup_delay_seconds", std::to_string(clamped)},
                                      {"cleanup_of", "\"" + parent->ID + "\""},
                                      {"delivery_class", "\"status\""},
                                      {"effect_slot_prefix", quoted_source},
                                      {"expires_at", "null"},
                                      {"source_transport_id", quoted_source},
                                      {"supersession_key", "null"}}));
  if (!body) return ErrData;
  std::optional<base::Time> created = parseStoredTime(parent->CreatedAt);
  if (!created) return ErrData;
  // The delay as passed in, at least one second; a delay beyond the stored time range is
  // refused rather than wrapped.
  const int64_t wait = std::max<int64_t>(delay_seconds, 1);
  if (wait > 400LL * 366 * 86400) return ErrData;
  base::Time available{created->seconds + wait, created->nanos};
  if (!validStoreTime(available)) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(DurableJob job,
                           NewQueuedJob("reaction_cleanup", *body, "{}", source, *created));
  job.Queue = "delivery";
  job.Priority = 110;
  job.AvailableAt = stamp(available);
  return std::optional<DurableJob>(std::move(job));
}

base::Result<DeliveryHandle> Store::EnqueueWorkingDelivery(const base::Context& ctx,
                                                           std::chrono::nanoseconds clear_after,
                                                           base::Time now,
                                                           DeliveryRequest request) {
  if (request.DeliveryClass != "status") return ErrData;
  base::Result<DecodedDeliveryAction> action = decodeDeliveryAction(request.ActionJSON);
  if (!action.ok() || action->Kind != "react") return ErrData;
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(clear_after).count();
  request.workingCleanupDelay = std::clamp<int64_t>(seconds, 0, kMaxCleanupDelay);
  return EnqueueDelivery(ctx, now, request);
}

base::Result<std::pair<std::string, std::optional<base::Time>>> Store::ReactionDeliveryReceipt(
    const base::Context& ctx, std::string_view job_id) {
  std::pair<std::string, std::optional<base::Time>> receipt;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    receipt = {};
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query("SELECT state,updated_at FROM job_delivery_items WHERE job_id=? AND ordinal=0",
                {std::string(job_id)}, Limits{1, 2, 8192}));
    if (rows.empty()) return base::Status();
    const std::string* state = Text(rows[0][0]);
    if (state == nullptr) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<base::Time> at, notificationStoredTime(rows[0][1]));
    if (!at) return ErrNotification;
    receipt = {*state, at};
    return base::Status();
  }));
  return receipt;
}

base::Result<bool> Store::NewerReactionExists(const base::Context& ctx, std::string_view job_id) {
  static constexpr char kSQL[] =
      "SELECT EXISTS(SELECT 1 FROM jobs AS g JOIN jobs AS o ON o.id<>g.id AND "
      "o.created_at>=g.created_at WHERE g.id=?1 AND o.kind='delivery' AND "
      "json_extract(o.payload_json,'$.cleanup_of') IS NULL AND "
      "json_extract(o.payload_json,'$.action.kind')='react' AND "
      "json_extract(o.payload_json,'$.account_id')=json_extract(g.payload_json,'$.account_id') "
      "AND json_extract(o.payload_json,'$.chat_id')=json_extract(g.payload_json,'$.chat_id') AND "
      "json_extract(o.payload_json,'$.action.message_id')="
      "json_extract(g.payload_json,'$.action.message_id') AND "
      "(COALESCE(json_extract(o.payload_json,'$.action.sender'),'')='' OR "
      "COALESCE(json_extract(g.payload_json,'$.action.sender'),'')='' OR "
      "json_extract(o.payload_json,'$.action.sender')=json_extract(g.payload_json,'$.action.sender'"
      "))"
      " AND EXISTS(SELECT 1 FROM job_delivery_items AS i WHERE i.job_id=o.id AND "
      "i.state IN ('sending','ambiguous','delivered')))";
  bool newer = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(s, kSQL, {std::string(job_id)}));
    QUORVEL_ASSIGN_OR_RETURN(newer, ExistsAnswer(rows));
    return base::Status();
  }));
  return newer;
}

base::Status Store::RecoverReactionCleanup(const base::Context& ctx, base::Time since) {
  if (!validStoreTime(since)) return ErrData;
  static constexpr char kSQL[] =
      "SELECT j.id FROM jobs AS j JOIN job_delivery_items AS i ON i.job_id=j.id AND "
      "i.ordinal=0 WHERE j.kind='delivery' AND i.state='delivered' AND i.updated_at>=? AND "
      "json_extract(j.payload_json,'$.delivery_class')='status' AND "
      "json_extract(j.payload_json,'$.action.kind')='react' AND "
      "json_type(j.payload_json,'$.action.reaction')='text' AND "
      "json_extract(j.payload_json,'$.action.reaction')<>'' AND NOT EXISTS(SELECT 1 FROM jobs "
      "AS c WHERE c.idempotency_key='reaction-cleanup:'||j.id) ORDER BY j.created_at DESC,j.id "
      "DESC LIMIT 64";
  std::vector<corestore::DurableJob> parents;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    parents.clear();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kSQL, {stamp(since)}, Limits{64, 1, 1048576}));
    for (const Row& row : rows) {
      const std::string* id = Text(row[0]);
      if (id == nullptr) return ErrData;
      QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> job, durableOn(s, *id));
      if (!job) return base::Error::Message("reaction source missing");
      parents.push_back(std::move(*job));
    }
    return base::Status();
  }));
  for (const corestore::DurableJob& parent : parents) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::DurableJob> cleanup,
                             ReactionCleanupJob(parent, kMaxCleanupDelay));
    if (cleanup) QUORVEL_RETURN_IF_ERROR(EnqueueJobs(ctx, {*cleanup}).status());
  }
  return base::Status();
}

base::Result<std::vector<PresentationDeliveryState>> Store::PresentationDeliveryStates(
    const base::Context& ctx, std::string_view operation_id) {
  static constexpr char kSQL[] =
      "SELECT j.id,j.state,json_extract(j.payload_json,'$.action.kind'),"
      "json_extract(j.payload_json,'$.delivery_class'),EXISTS(SELECT 1 FROM job_delivery_items "
      "AS i WHERE i.job_id=j.id AND i.state='delivered') FROM jobs AS j WHERE j.kind='delivery' "
      "AND json_extract(j.origin_json,'$.operation_id')=? AND "
      "COALESCE(json_extract(j.payload_json,'$.delivery_class'),'')<>'status' ORDER BY "
      "j.created_at,j.id LIMIT 257";
  std::vector<PresentationDeliveryState> states;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    states.clear();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kSQL, {std::string(operation_id)}, Limits{257, 5, 16777216}));
    if (rows.size() > 256) return ErrData;
    for (const Row& row : rows) {
      const std::string* id = Text(row[0]);
      const std::string* state = Text(row[1]);
      const std::string* kind = Text(row[2]);
      const std::string* klass = Text(row[3]);
      const int64_t* delivered = Integer(row[4]);
      if (!id || !state || !kind || !klass || !delivered) return ErrData;
      states.push_back({*id, *kind, *klass, oneOf(*state, {"succeeded", "failed", "cancelled"}),
                        *delivered == 1});
    }
    return base::Status();
  }));
  return states;
}

base::Result<bool> Store::HasWorkingDelivery(const base::Context& ctx,
                                             std::string_view operation_id) {
  static constexpr char kSQL[] =
      "SELECT EXISTS(SELECT 1 FROM jobs WHERE kind='delivery' AND "
      "json_extract(origin_json,'$.operation_id')=? AND "
      "json_type(payload_json,'$.working_status')='true' AND "
      "json_extract(payload_json,'$.action.kind')='react' AND "
      "json_type(payload_json,'$.action.reaction')='text' AND "
      "json_extract(payload_json,'$.action.reaction')<>'')";
  bool working = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             scalarRows(s, kSQL, {std::string(operation_id)}));
    QUORVEL_ASSIGN_OR_RETURN(working, ExistsAnswer(rows));
    return base::Status();
  }));
  return working;
}

}  // namespace quorvel::corestore
