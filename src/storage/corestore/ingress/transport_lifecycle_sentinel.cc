// The sentinel's records of a message that was edited or deleted after the sentinel admitted
// it: what it derived from the old content is retracted, the ledger row moves to a new
// source revision on the reconciliation lane, an edit with readable text is extracted again
// by a reconciliation job, anything else is recorded as a cancelled receipt, and a new topic
// state records the correction. Runs inside the revising write transaction; a stored value
// that breaks its rules fails the whole revision.
#include <cctype>
#include <chrono>
#include <limits>

#include "base/sha256.h"
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/ingress/ingress.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using sqlcipher::Limits;
using sqlcipher::Row;
using sqlcipher::Session;
using sqlcipher::Value;

constexpr Limits kStoreLimits{100000, 16, 16 * 1024 * 1024};

constexpr std::string_view kPolicyOrder =
    "schema_version ambient_attention learning_source watch_delivery participation "
    "zero_watch_behavior latency_bound_ms maximum_delay_ms microbatch_wait_ms "
    "maximum_batch_messages maximum_source_characters topic_state_byte_limit maximum_attempts "
    "inference_budget_microunits delivery_budget_microunits "
    "participation_minimum_interval_seconds participation_maximum_messages_per_hour "
    "participation_duplicate_window_seconds participation_relevance_threshold_millionths "
    "participation_confidence_threshold_millionths quiet_hours degraded_fallback";
constexpr size_t kPolicyMembers = 22;

constexpr std::string_view kMessageOrder =
    "account_id transport_id chat_id chat_kind chat_title sender_id sender_display timestamp "
    "text media reply_to_kelm reply_to_transport_id mentioned_kelm from_me";

constexpr std::string_view kPayloadOrder =
    "schema_version context_id scope message_sequence message routed_agent_id mode "
    "mode_revision_id mode_revision policy policy_digest retention_due_at "
    "installation_budget_microunits_per_day context_budget_microunits_per_day "
    "maximum_queue_depth";

constexpr std::string_view kReceiptOrder =
    "schema_version id revision scope context_id context_revision mode_revision_id "
    "policy_digest mode job_id attempt_ids first_message_sequence last_message_sequence "
    "evidence_refs semantic_event_refs watch_refs profile_influence_refs delivery_refs stages "
    "disposition reason canary inference_cost_microunits latency_ms "
    "contains_original_message_content contains_unrelated_participant_evidence committed_at";

// The longest delay, in milliseconds, that still fits a time span in nanoseconds.
constexpr int64_t kMaximumDelayMs = 9223372036854;

std::string Quote(std::string_view text) {
  std::string out;
  if (!sourceString(text, &out)) return "null";
  return out;
}

std::string Strings(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(Quote(texts[i]));
  }
  out.push_back(']');
  return out;
}

const std::string* Cell(const Row& row, size_t i) { return std::get_if<std::string>(&row[i]); }

std::string Sentinel(std::string_view fn_prefix) {
  return conversationSQL("reconcile_sentinel_conversation_event_on", fn_prefix);
}

std::string TextOf(const std::map<std::string, std::string>& policy, std::string_view name) {
  auto it = policy.find(std::string(name));
  if (it == policy.end()) return {};
  auto text = ingress::text(it->second);
  return text.ok() ? *text : std::string();
}

// A policy number as a signed 64-bit integer; `ErrData` otherwise.
base::Result<int64_t> Signed(const std::map<std::string, std::string>& policy,
                             std::string_view name) {
  auto it = policy.find(std::string(name));
  if (it == policy.end()) return ErrData;
  auto v = ingress::signed64(it->second);
  if (!v.ok()) return ErrData;
  return *v;
}

// The names of an order text, separated by white space.
std::vector<std::string_view> Names(std::string_view order) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < order.size()) {
    while (i < order.size() && std::isspace(static_cast<unsigned char>(order[i]))) ++i;
    size_t start = i;
    while (i < order.size() && !std::isspace(static_cast<unsigned char>(order[i]))) ++i;
    if (i > start) out.push_back(order.substr(start, i - start));
  }
  return out;
}

bool Deletion(std::string_view state) {
  return state == "deleted" || state == "revoked" || state == "expired";
}

}  // namespace

std::string lifecycleSentinelID(std::string_view domain, const std::vector<std::string>& parts) {
  base::Sha256Hasher h;
  h.Update(domain);
  const char zero = 0;
  h.Update(&zero, 1);
  for (const std::string& part : parts) {
    h.UpdateBigEndian64(part.size());
    h.Update(part);
  }
  const base::Digest256 digest = h.Finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

base::Result<std::string> lifecycleOrderedJSON(const std::map<std::string, std::string>& values,
                                               std::string_view order) {
  std::string out = "{";
  bool first = true;
  for (std::string_view name : Names(order)) {
    if (!first) out.push_back(',');
    first = false;
    if (!sourceString(name, &out)) return ErrConversationEvent;
    out.push_back(':');
    auto it = values.find(std::string(name));
    if (it == values.end()) {
      out.append("null");
      continue;
    }
    if (!sourceJSONValid(it->second)) return ErrConversationEvent;
    QUORVEL_ASSIGN_OR_RETURN(std::string value, sourceStructJSON(compactJSON(it->second)));
    out.append(value);
  }
  out.push_back('}');
  return out;
}

base::Status validateLifecycleSentinelPolicy(const std::map<std::string, std::string>& policy,
                                             std::string_view mode) {
  static constexpr std::string_view kNumbers[] = {"schema_version",
                                                  "latency_bound_ms",
                                                  "maximum_delay_ms",
                                                  "microbatch_wait_ms",
                                                  "maximum_batch_messages",
                                                  "maximum_source_characters",
                                                  "topic_state_byte_limit",
                                                  "maximum_attempts",
                                                  "inference_budget_microunits",
                                                  "delivery_budget_microunits",
                                                  "participation_minimum_interval_seconds",
                                                  "participation_maximum_messages_per_hour",
                                                  "participation_duplicate_window_seconds",
                                                  "participation_relevance_threshold_millionths",
                                                  "participation_confidence_threshold_millionths"};
  std::map<std::string_view, uint64_t> n;
  for (std::string_view name : kNumbers) {
    auto it = policy.find(std::string(name));
    if (it == policy.end()) return ErrData;
    auto v = ingress::unsigned64(it->second);
    if (!v.ok() || *v == std::numeric_limits<uint64_t>::max()) return ErrData;
    n[name] = *v;
  }
  if (n["schema_version"] != 2 || n["maximum_batch_messages"] == 0 ||
      n["maximum_source_characters"] == 0 || n["maximum_attempts"] == 0 ||
      n["participation_relevance_threshold_millionths"] > 1000000 ||
      n["participation_confidence_threshold_millionths"] > 1000000) {
    return ErrData;
  }
  const std::string learning = TextOf(policy, "learning_source");
  const std::string zero_watch = TextOf(policy, "zero_watch_behavior");
  const std::string fallback = TextOf(policy, "degraded_fallback");
  if ((learning != "disabled" && learning != "direct_only" && learning != "ambient_proposals") ||
      (zero_watch != "pause_ambient" && zero_watch != "aware_baseline") ||
      (fallback != "no_ambient" && fallback != "delay_within_maximum" &&
       fallback != "watch_unavailable" && fallback != "participation_suppressed")) {
    return ErrData;
  }
  const std::string ambient = TextOf(policy, "ambient_attention");
  const std::string watch = TextOf(policy, "watch_delivery");
  const std::string participation = TextOf(policy, "participation");
  bool ok = false;
  if (mode == "aware") {
    ok = ambient == "delayed" && watch == "disabled" && participation == "disabled" &&
         n["latency_bound_ms"] != 0;
  } else if (mode == "watch") {
    ok = ambient == "watch_bound" && watch == "accepted_watches" && participation == "disabled" &&
         n["latency_bound_ms"] != 0;
  } else if (mode == "summoned") {
    ok = ambient == "disabled" && watch == "disabled" && participation == "disabled" &&
         learning != "ambient_proposals" && n["latency_bound_ms"] == 0 &&
         n["inference_budget_microunits"] == 0;
  } else if (mode == "participate") {
    ok = ambient == "participate_bound" && watch == "accepted_watches" &&
         participation == "channel_message_only" && n["latency_bound_ms"] != 0 &&
         n["participation_minimum_interval_seconds"] != 0 &&
         n["participation_maximum_messages_per_hour"] != 0;
  }
  return ok ? base::Status() : base::Status(ErrData);
}

namespace {

// The replacement message of an edit, as the sentinel's extraction reads messages: the
// revised `messages` row posted again through the transport message decoder.
base::Result<std::string> ReplacementOn(Session& session, const ConversationTextEvent& event,
                                        std::optional<std::string>* text, base::Time* timestamp) {
  static const std::string kRow = Sentinel("SELECT chat_kind");
  const MessageEnvelope& m = event.message;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kRow, {m.AccountID, m.ChatID, event.provider},
                                         Limits{2, 11, 16 * 1024 * 1024}));
  if (rows.size() != 1) return ErrData;
  const Row& r = rows[0];
  auto raw = [&](size_t i) -> std::string {
    const std::string* t = Cell(r, i);
    return t == nullptr ? std::string("null") : Quote(*t);
  };
  auto boolean = [&](size_t i) -> std::string {
    const int64_t* v = std::get_if<int64_t>(&r[i]);
    return v != nullptr && *v == 1 ? "true" : "false";
  };
  const std::string* kind = Cell(r, 0);
  const std::string* media = Cell(r, 8);
  std::map<std::string, std::string> object = {
      {"account_id", Quote(m.AccountID)},
      {"chat_id", Quote(m.ChatID)},
      {"transport_id", Quote(event.provider)},
      {"chat_kind", kind == nullptr ? std::string("null") : *kind},
      {"sender_id", raw(1)},
      {"sender_display", raw(2)},
      {"timestamp", raw(3)},
      {"text", raw(4)},
      {"reply_to_kelm", boolean(5)},
      {"mentioned_kelm", boolean(6)},
      {"from_me", boolean(7)},
      {"media", media == nullptr ? std::string("null") : *media},
      {"chat_title", raw(9)},
      {"reply_to_transport_id", raw(10)}};
  std::string encoded = "{";
  for (const auto& [name, value] : object) {
    if (encoded.size() > 1) encoded.push_back(',');
    encoded.append(Quote(name)).push_back(':');
    encoded.append(value);
  }
  encoded.push_back('}');
  std::optional<std::string> canonical = CanonicalStoredJSON(encoded);
  if (!canonical) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(MessageEnvelope replacement, DecodeTransportMessage(*canonical));
  QUORVEL_ASSIGN_OR_RETURN(std::string value, replacement.SourceValueJSON());
  auto members = rawObjectMembers(value);
  if (!members) return ErrData;
  std::map<std::string, std::string> fields;
  for (const auto& [name, v] : *members) fields[name] = std::string(v);
  if (replacement.Media) {
    std::optional<std::string> media_json = replacement.Media->SourceJSON();
    if (!media_json) return ErrData;
    fields["media"] = *media_json;
  }
  *text = replacement.Text;
  *timestamp = replacement.Timestamp;
  return lifecycleOrderedJSON(fields, kMessageOrder);
}

}  // namespace

base::Status reconcileLifecycleSentinelOn(Session& session, const ConversationTextEvent& event,
                                          base::Time now) {
  static const std::string kLedger = Sentinel("SELECT context_id");
  static const std::string kMode = conversationSQL("mode_revision_by_id_on", "SELECT revision");
  static const std::string kEvidence = Sentinel("SELECT evidence_ref FROM");
  static const std::string kDeleteEvidence =
      Sentinel("UPDATE sentinel_evidence_index SET lifecycle_state='deleted'");
  static const std::string kSupersedeEvidence =
      Sentinel("UPDATE sentinel_evidence_index SET lifecycle_state='superseded'");
  static const std::string kSemantic = Sentinel("UPDATE sentinel_semantic_events");
  static const std::string kDeliveries = Sentinel("UPDATE sentinel_delivery_ledger");
  static const std::string kCandidates = Sentinel("UPDATE sentinel_participation_candidates");
  static const std::string kObservations = Sentinel("UPDATE sentinel_profile_observations");
  static const std::string kReviews = Sentinel("UPDATE sentinel_learning_reviews");
  static const std::string kJobs = Sentinel("UPDATE jobs");
  static const std::string kUpdateLedger = Sentinel("UPDATE sentinel_message_ledger");
  static const std::string kRouted = Sentinel("SELECT payload_json");
  static const std::string kQueue = Sentinel("INSERT OR IGNORE INTO sentinel_jobs");
  static const std::string kReceipt = Sentinel("INSERT OR IGNORE INTO sentinel_receipts_v2");
  static const std::string kRevision = Sentinel("SELECT COALESCE(MAX(revision),0)");
  static const std::string kTopics = Sentinel("SELECT evidence_ref,semantic_description");
  static const std::string kTopicState = Sentinel("INSERT INTO sentinel_topic_states");

  const MessageEnvelope& m = event.message;
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> ledger,
      session.Query(kLedger, {m.AccountID, m.ChatID, event.provider}, kStoreLimits));
  if (ledger.empty()) return base::Status();
  const Row& row = ledger[0];
  const std::string* context = Cell(row, 0);
  const int64_t* sequence = std::get_if<int64_t>(&row[1]);
  const int64_t* revision = std::get_if<int64_t>(&row[2]);
  const std::string* mode_revision_id = Cell(row, 3);
  const std::string* retention_text = Cell(row, 4);
  if (context == nullptr || !lowerUUID(*context) || sequence == nullptr || *sequence <= 0 ||
      revision == nullptr || *revision < 0 || mode_revision_id == nullptr ||
      !lowerUUID(*mode_revision_id) || retention_text == nullptr) {
    return ErrData;
  }
  std::optional<base::Time> retention = parseStoredTime(*retention_text);
  if (!retention) return ErrData;

  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> modes,
                           session.Query(kMode, {*context, *mode_revision_id}, kStoreLimits));
  if (modes.size() != 1) return ErrData;
  const int64_t* mode_number = std::get_if<int64_t>(&modes[0][0]);
  const std::string* scope_kind = Cell(modes[0], 1);
  const std::string* scope_id = Cell(modes[0], 2);
  const std::string* mode = Cell(modes[0], 3);
  const std::string* policy_digest = Cell(modes[0], 4);
  const std::string* policy_json = Cell(modes[0], 5);
  if (mode_number == nullptr || scope_kind == nullptr || scope_id == nullptr || mode == nullptr ||
      policy_digest == nullptr || policy_json == nullptr) {
    return ErrData;
  }
  auto policy_members = rawObjectMembers(*policy_json);
  if (!policy_members) return ErrData;
  std::map<std::string, std::string> policy;
  for (const auto& [name, raw] : *policy_members) policy[name] = std::string(raw);
  QUORVEL_ASSIGN_OR_RETURN(
      std::string scope,
      lifecycleOrderedJSON({{"kind", Quote(*scope_kind)}, {"id", Quote(*scope_id)}}, "kind id"));
  auto ordered_policy = lifecycleOrderedJSON(policy, kPolicyOrder);
  if (!ordered_policy.ok() || policy.size() != kPolicyMembers ||
      policy_members->size() != kPolicyMembers || textSHA(*ordered_policy) != *policy_digest) {
    return ErrData;
  }
  QUORVEL_RETURN_IF_ERROR(validateLifecycleSentinelPolicy(policy, *mode));
  QUORVEL_ASSIGN_OR_RETURN(int64_t maximum_attempts, Signed(policy, "maximum_attempts"));
  QUORVEL_ASSIGN_OR_RETURN(int64_t maximum_delay, Signed(policy, "maximum_delay_ms"));
  QUORVEL_ASSIGN_OR_RETURN(int64_t topic_limit, Signed(policy, "topic_state_byte_limit"));
  if (maximum_attempts < 1 || maximum_delay < 0 || topic_limit < 1) return ErrData;

  const std::string state = event.lifecycle.empty() ? std::string("visible") : event.lifecycle;
  const bool deletion = Deletion(state);
  if (!deletion && state != "edited") return base::Status();

  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> evidence_rows,
                           session.Query(kEvidence, {*context, *sequence}, kStoreLimits));
  std::vector<std::string> evidence;
  for (const Row& r : evidence_rows) {
    const std::string* ref = Cell(r, 0);
    if (ref == nullptr) return ErrData;
    evidence.push_back(*ref);
  }

  const std::string at = stamp(now);
  const std::string new_state = deletion ? "deleted" : "superseded";
  QUORVEL_RETURN_IF_ERROR(
      session.Exec(deletion ? kDeleteEvidence : kSupersedeEvidence, {at, *context, *sequence})
          .status());
  QUORVEL_RETURN_IF_ERROR(session.Exec(kSemantic, {new_state, at, *context, *sequence}).status());
  for (const std::string& ref : evidence) {
    for (const std::string* sql : {&kDeliveries, &kCandidates, &kObservations, &kReviews}) {
      QUORVEL_RETURN_IF_ERROR(session.Exec(*sql, {at, *context, ref}).status());
    }
  }
  QUORVEL_RETURN_IF_ERROR(session.Exec(kJobs, {at, *context}).status());

  std::string replacement;
  std::optional<std::string> replacement_text;
  base::Time replacement_time;
  if (!deletion) {
    QUORVEL_ASSIGN_OR_RETURN(replacement,
                             ReplacementOn(session, event, &replacement_text, &replacement_time));
  }
  const int64_t next = *revision == std::numeric_limits<int64_t>::max() ? *revision : *revision + 1;
  const std::string next_text = std::to_string(next);
  const std::string sequence_text = std::to_string(*sequence);
  const std::string digest =
      deletion ? textSHA("deleted:" + event.provider + ":" + next_text) : textSHA(replacement);

  QUORVEL_ASSIGN_OR_RETURN(
      std::string admission,
      lifecycleOrderedJSON({{"context_id", Quote(*context)},
                            {"scope", scope},
                            {"lane", Quote("reconciliation")},
                            {"reason", Quote(deletion ? "source_deleted" : "source_edited")},
                            {"sender_principal_or_participant_ref", Quote(m.SenderID)},
                            {"retention_due_at", Quote(conversationTime(*retention))}},
                           "context_id scope lane reason sender_principal_or_participant_ref "
                           "retention_due_at"));
  QUORVEL_RETURN_IF_ERROR(
      session
          .Exec(kUpdateLedger, {next, digest, std::string(deletion ? "committed" : "admitted"),
                                admission, at, *context, *sequence})
          .status());

  const bool extract = !deletion && replacement_text && !base::TrimSpace(*replacement_text).empty();
  if (extract) {
    if (!(*retention > replacement_time)) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> routed,
                             session.Query(kRouted, {*context, *sequence}, kStoreLimits));
    std::string routed_agent = "null";
    if (!routed.empty()) {
      if (const std::string* payload = Cell(routed[0], 0)) {
        if (auto members = rawObjectMembers(*payload)) {
          for (const auto& [name, raw] : *members) {
            if (name == "routed_agent_id") routed_agent = std::string(raw);
          }
        }
      }
    }
    QUORVEL_ASSIGN_OR_RETURN(
        std::string payload,
        lifecycleOrderedJSON({{"schema_version", "1"},
                              {"context_id", Quote(*context)},
                              {"scope", scope},
                              {"message_sequence", sequence_text},
                              {"message", replacement},
                              {"routed_agent_id", routed_agent},
                              {"mode", Quote(*mode)},
                              {"mode_revision_id", Quote(*mode_revision_id)},
                              {"mode_revision", std::to_string(*mode_number)},
                              {"policy", *ordered_policy},
                              {"policy_digest", Quote(*policy_digest)},
                              {"retention_due_at", Quote(conversationTime(*retention))},
                              {"installation_budget_microunits_per_day", "0"},
                              {"context_budget_microunits_per_day", "0"},
                              {"maximum_queue_depth", "0"}},
                             kPayloadOrder));
    const std::string job_id = lifecycleSentinelID("kelm.sentinel.reconciliation-job.v1",
                                                   {*context, sequence_text, next_text, digest});
    const std::string key =
        "sentinel-reconcile:" + *context + ":" + sequence_text + ":" + next_text + ":" + digest;
    const int64_t delay = maximum_delay == 0 ? 1 : maximum_delay;
    if (delay > kMaximumDelayMs) return ErrData;
    const std::string deadline = stamp(now.Add(std::chrono::milliseconds(delay)));
    QUORVEL_RETURN_IF_ERROR(
        session
            .Exec(kQueue, {job_id, *context, *mode_revision_id, *policy_digest, *sequence,
                           maximum_attempts, key, at, deadline, payload})
            .status());
  } else {
    const std::string receipt_id = lifecycleSentinelID("kelm.sentinel.reconciliation-receipt.v2",
                                                       {*context, sequence_text, next_text});
    QUORVEL_ASSIGN_OR_RETURN(
        std::string receipt,
        lifecycleOrderedJSON(
            {{"schema_version", "2"},
             {"id", Quote(receipt_id)},
             {"revision", "1"},
             {"scope", scope},
             {"context_id", Quote(*context)},
             {"context_revision", std::to_string(*mode_number)},
             {"mode_revision_id", Quote(*mode_revision_id)},
             {"policy_digest", Quote(*policy_digest)},
             {"mode", Quote(*mode)},
             {"job_id", "null"},
             {"attempt_ids", "[]"},
             {"first_message_sequence", sequence_text},
             {"last_message_sequence", sequence_text},
             {"evidence_refs", Strings(evidence)},
             {"semantic_event_refs", "[]"},
             {"watch_refs", "[]"},
             {"profile_influence_refs", "[]"},
             {"delivery_refs", "[]"},
             {"stages", "[\"reconciliation\",\"retraction\"]"},
             {"disposition", Quote("cancelled")},
             {"reason", Quote(deletion ? "source_deleted" : "replacement_not_extractable")},
             {"canary", "false"},
             {"inference_cost_microunits", "0"},
             {"latency_ms", "0"},
             {"contains_original_message_content", "false"},
             {"contains_unrelated_participant_evidence", "false"},
             {"committed_at", Quote(conversationTime(now))}},
            kReceiptOrder));
    QUORVEL_RETURN_IF_ERROR(
        session.Exec(kReceipt, {receipt_id, *context, *sequence, textSHA(receipt), receipt, at})
            .status());
  }

  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> revisions,
                           session.Query(kRevision, {*context}, Limits{1, 1, 1024}));
  const int64_t* latest = revisions.size() == 1 ? std::get_if<int64_t>(&revisions[0][0]) : nullptr;
  if (latest == nullptr) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> active,
                           session.Query(kTopics, {*context}, Limits{64, 4, 16 * 1024 * 1024}));
  std::vector<std::string> topics;
  for (const Row& r : active) {
    const std::string* ref = Cell(r, 0);
    if (ref == nullptr) return ErrData;
    const std::string* description = Cell(r, 1);
    const std::string* structural = Cell(r, 2);
    const std::string* participants = Cell(r, 3);
    std::string people = "[]";
    if (participants != nullptr && sourceJSONValid(*participants) &&
        base::TrimSpace(*participants).starts_with('[')) {
      people = compactJSON(*participants);
    }
    topics.push_back(
        "{\"description\":" + (description == nullptr ? std::string("null") : Quote(*description)) +
        ",\"evidence_ref\":" + Quote(*ref) + ",\"participants\":" + people +
        ",\"structural_kind\":" +
        (structural == nullptr ? std::string("null") : Quote(*structural)) + "}");
  }
  const std::string corrections = "[{\"kind\":" + Quote(deletion ? "deleted" : "edited") +
                                  ",\"message_sequence\":" + sequence_text + "}]";
  std::string topic_state;
  for (;;) {
    std::string list = "[";
    for (size_t i = 0; i < topics.size(); ++i) {
      if (i > 0) list.push_back(',');
      list.append(topics[i]);
    }
    list.push_back(']');
    const std::string raw =
        "{\"active_topics\":" + list +
        ",\"candidate_events\":[],\"commitments\":[],\"constraints\":[],\"context_id\":" +
        Quote(*context) + ",\"decisions\":[],\"expires_at\":" +
        Quote(conversationTime(now.Add(std::chrono::hours(24)))) +
        ",\"generated_at\":" + Quote(conversationTime(now)) +
        ",\"recent_corrections\":" + corrections +
        ",\"schema_version\":1,\"through_message_sequence\":" + sequence_text +
        ",\"unresolved_questions\":[]}";
    std::optional<std::string> canonical = CanonicalStoredJSON(raw);
    if (!canonical) return ErrData;
    topic_state = std::move(*canonical);
    if (static_cast<int64_t>(topic_state.size()) <= topic_limit || topics.empty()) break;
    topics.pop_back();
  }
  return session
      .Exec(kTopicState, {*context, *latest + 1, *sequence, textSHA(topic_state), topic_state, at})
      .status();
}

}  // namespace quorvel::corestore
