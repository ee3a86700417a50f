// Context base preparation: the snapshot checked against the start request and its
// acknowledgement, the member and source rows, and the cache key.
#include "storage/corestore/context/base.h"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/json_writer.h"
#include "base/sha256.h"
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/canonical.h"
#include "runner/domain/start.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/records.h"
#include "storage/corestore/journal/runner_start.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace v1 = experiment::runner::v1;

namespace {

constexpr size_t kBindingsMax = 4096;
constexpr size_t kRowsMax = 4096;
constexpr size_t kPayloadMax = 1048576;
constexpr size_t kPayloadsMax = 33554432;
constexpr uint64_t kSignedMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool LowerHex64(std::string_view text) { return journalHex(text, 32); }

Value Text(std::string_view text) { return Value(std::string(text)); }
Value Int(uint64_t n) { return Value(static_cast<int64_t>(n)); }

std::optional<uint64_t> Unsigned(std::string_view raw) { return journalUnsigned(raw); }

std::string Canonical(const std::string& pairs) {
  return CanonicalJSONDocument(pairs, kStoredJSONMax).value_or(std::string());
}

}  // namespace

const std::string& ContextBase::field(std::string_view key) const {
  static const std::string kNone;
  auto it = fields_.find(key);
  return it == fields_.end() ? kNone : it->second;
}

Value contextOrdinal(const ContextFields& fields, std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end()) return Value();
  std::optional<uint64_t> n = Unsigned(it->second);
  return n && *n <= kSignedMax ? Int(*n) : Value();
}

bool sameContextDate(const Value& a, const Value& b) {
  const std::string* x = std::get_if<std::string>(&a);
  const std::string* y = std::get_if<std::string>(&b);
  if (x == nullptr || y == nullptr) return false;
  std::optional<base::Time> p = parseStoredTime(*x);
  std::optional<base::Time> q = parseStoredTime(*y);
  return p && q && *p == *q;
}

std::vector<Value> ContextBase::snapshotColumns() const {
  auto material = dtoMap(field("rendered_base"));
  std::optional<base::Time> created = parseStoredTime(dtoText(field("created_at")));
  return {Text(dtoText(field("snapshot_id"))),
          Text(run_),
          contextOrdinal(fields_, "schema_version"),
          Text(dtoText(field("snapshot_digest"))),
          Text(dtoText(field("account_id"))),
          Text(dtoText(field("chat_id"))),
          Text(dtoText(field("agent_id"))),
          Text(dtoText(field("session_id"))),
          contextOrdinal(fields_, "base_event_cutoff"),
          contextOrdinal(fields_, "projection_watermark"),
          contextOrdinal(fields_, "proposed_base_input_through_ordinal"),
          Text(dtoText(field("candidate_accepted_input_digest"))),
          Text(snapshot_),
          Text(storage_),
          Text(dtoText(material["renderer_version"])),
          Text(dtoText(material["digest"])),
          blob_ ? Text(*blob_) : Value(),
          Value(bytes_),
          Text(cacheKey_),
          Text("valid"),
          Value(),
          Value(),
          Text(created ? stamp(*created) : std::string())};
}

std::vector<Value> ContextBase::revisionColumns() const {
  auto preimage = dtoMap(projection_);
  auto material = dtoMap(field("rendered_base"));
  auto inputs = dtoItems(field("proposed_base_inputs"));
  auto first = inputs.empty() ? decltype(dtoMap("")){} : dtoMap(inputs.front());
  return {Text(dtoText(preimage["projection_id"])),
          Int(1),
          Text(run_),
          Text(dtoText(preimage["candidate_id"])),
          Int(0),
          Int(0),
          Text("projected"),
          Value(),
          Value(),
          Text(dtoText(preimage["input_id"])),
          Text(dtoText(first["conversation_event_id"])),
          Int(Unsigned(first["ordinal"]).value_or(0)),
          Value(),
          Text(dtoText(preimage["accepted_input_digest"])),
          contextOrdinal(fields_, "projection_watermark"),
          Int(Unsigned(preimage["event_cutoff"]).value_or(0)),
          Text(projectionDigest_),
          Text(projection_),
          Text(storage_),
          Text(dtoText(material["renderer_version"])),
          Text(dtoText(material["digest"])),
          blob_ ? Text(*blob_) : Value(),
          Value(bytes_),
          Text(projectedAt_),
          Text(projectedAt_),
          Text(projectedAt_),
          Value(),
          Text(projectedAt_)};
}

base::Status ContextBase::deriveMembers() {
  auto add = [&](std::string_view kind, size_t ordinal, Value id, Value event, Value sequence,
                 Value input, Value part, const std::string& payload) -> base::Status {
    if (payload.size() > kPayloadMax || members_.size() >= kRowsMax) return ErrContextBase;
    members_.push_back({Text(kind), Int(ordinal), std::move(id), std::move(event),
                        std::move(sequence), std::move(input), std::move(part),
                        Text(base::Sha256Hex(payload)), Text(payload)});
    return base::Status();
  };
  auto list = [&](std::string_view key) { return dtoItems(field(key)); };
  auto each = [&](std::string_view key, std::string_view kind, auto&& values) -> base::Status {
    std::vector<std::string> items = list(key);
    for (size_t i = 0; i < items.size(); ++i) {
      auto m = dtoMap(items[i]);
      auto [id, event, sequence, input] = values(m);
      QUORVEL_RETURN_IF_ERROR(add(kind, i, id, event, sequence, input, Value(), items[i]));
    }
    return base::Status();
  };
  using Members = decltype(dtoMap(""));
  auto textOf = [](Members& m, std::string_view k) { return Text(dtoText(m[std::string(k)])); };
  QUORVEL_RETURN_IF_ERROR(each("proposed_base_inputs", "base_input", [&](Members& m) {
    return std::make_tuple(textOf(m, "input_id"), textOf(m, "conversation_event_id"), Value(),
                           Int(Unsigned(m["ordinal"]).value_or(0)));
  }));
  QUORVEL_RETURN_IF_ERROR(each("supersession_edges", "supersession", [&](Members& m) {
    return std::make_tuple(Text(dtoText(m["superseded_input_id"]) + ":" +
                                dtoText(m["replacement_input_id"])),
                           Value(), Value(), Value());
  }));
  QUORVEL_RETURN_IF_ERROR(each("quote_thread_relations", "quote_relation", [&](Members& m) {
    return std::make_tuple(textOf(m, "target_event_id"), textOf(m, "target_event_id"), Value(),
                           Value());
  }));
  QUORVEL_RETURN_IF_ERROR(each("participants", "participant", [&](Members& m) {
    return std::make_tuple(textOf(m, "participant_id"), Value(), Value(), Value());
  }));
  QUORVEL_RETURN_IF_ERROR(each("recent_events", "recent_event", [&](Members& m) {
    return std::make_tuple(textOf(m, "event_id"), textOf(m, "event_id"),
                           Int(Unsigned(m["sequence"]).value_or(0)), Value());
  }));
  QUORVEL_RETURN_IF_ERROR(each("continuity_items", "continuity_item", [&](Members& m) {
    return std::make_tuple(textOf(m, "item_id"), Value(), Value(), Value());
  }));
  QUORVEL_RETURN_IF_ERROR(each("retrieval_hits", "retrieval", [&](Members& m) {
    auto events = dtoItems(m["source_event_ids"]);
    return std::make_tuple(textOf(m, "source_id"),
                           events.empty() ? Value() : Text(dtoText(events.front())), Value(),
                           Value());
  }));
  QUORVEL_RETURN_IF_ERROR(each("omissions", "omission", [&](Members& m) {
    return std::make_tuple(textOf(m, "component"), Value(), Value(), Value());
  }));
  std::vector<std::pair<std::string, uint64_t>> parts;
  for (const auto& [event, ordinals] : dtoMap(field("relevant_content_parts"))) {
    for (const std::string& o : dtoItems(ordinals)) {
      parts.emplace_back(event, Unsigned(o).value_or(0));
    }
  }
  std::sort(parts.begin(), parts.end());
  for (size_t i = 0; i < parts.size(); ++i) {
    const auto& [event, ordinal] = parts[i];
    const std::string payload = Canonical(R"({"content_part_ordinal":)" +
                                          std::to_string(ordinal) + R"(,"event_id":")" + event +
                                          R"("})");
    QUORVEL_RETURN_IF_ERROR(add("relevant_content_part", i,
                                Text(event + ":" + std::to_string(ordinal)), Text(event), Value(),
                                Value(), Int(ordinal), payload));
  }
  QUORVEL_RETURN_IF_ERROR(add("ambient", 0, Value(), Value(), Value(), Value(), Value(),
                              field("ambient_coverage")));
  for (auto [key, kind] : {std::pair{"degradation", "degradation"},
                           std::pair{"durable_work_recovery_summary", "durable_work"}}) {
    if (fields_.count(key) != 0 && field(key) != "null") {
      QUORVEL_RETURN_IF_ERROR(add(kind, 0, Value(), Value(), Value(), Value(), Value(), field(key)));
    }
  }
  QUORVEL_RETURN_IF_ERROR(
      add("budget", 0, Value(), Value(), Value(), Value(), Value(), field("budget")));
  return base::Status();
}

base::Result<std::vector<std::string>> ContextBase::deriveSources() {
  std::unordered_map<std::string, size_t> by_event;
  for (size_t i = 0; i < bindings_.size(); ++i) by_event.emplace(bindings_[i].EventID, i);
  std::vector<bool> referenced(bindings_.size(), false);
  std::vector<std::string> records;
  struct Source {
    std::string kind, id, revision;
    std::optional<std::string> digest, event;
    std::optional<uint64_t> input, part;
    std::string scope, payload;
  };
  auto add = [&](Source s) -> base::Status {
    if (!contextLabel(s.id) || !contextLabel(s.revision) || sources_.size() >= kRowsMax) {
      return ErrContextBase;
    }
    std::optional<std::string> payload = CanonicalStoredJSON(s.payload);
    if (!payload || payload->size() > kPayloadMax) return ErrContextBase;
    Value sequence, version, content, event_digest;
    if (s.event) {
      auto at = by_event.find(*s.event);
      if (at == by_event.end()) return ErrContextBase;
      const ContextEventBinding& b = bindings_[at->second];
      referenced[at->second] = true;
      sequence = Int(b.Sequence);
      version = Int(b.Version);
      content = Text(b.ContentDigest);
      event_digest = Text(b.EventDigest);
    }
    const size_t ordinal = sources_.size();
    auto opt_text = [](const std::optional<std::string>& t) { return t ? Text(*t) : Value(); };
    auto opt_int = [](const std::optional<uint64_t>& n) { return n ? Int(*n) : Value(); };
    sources_.push_back({Int(ordinal), Text(s.kind), Text(s.id), Text(s.revision),
                        opt_text(s.digest), opt_text(s.event), sequence, version, content,
                        event_digest, opt_int(s.input), opt_int(s.part), Text(s.scope),
                        Text(*payload)});
    // The record that enters the cache key: the row's non-null values with the payload.
    std::string record = R"({"source_ordinal":)" + std::to_string(ordinal) +
                         R"(,"source_kind":)" + base::json::Quote(s.kind) + R"(,"source_id":)" +
                         base::json::Quote(s.id) + R"(,"source_revision":)" + base::json::Quote(s.revision) +
                         R"(,"payload":)" + *payload;
    const std::vector<Value>& row = sources_.back();
    const char* names[] = {"source_digest",         "source_event_id",      "source_event_sequence",
                           "source_content_version", "source_content_digest", "source_event_digest",
                           "base_input_ordinal",     "content_part_ordinal", "scope_revision"};
    for (size_t i = 0; i < 9; ++i) {
      const Value& v = row[4 + i];
      if (const std::string* t = std::get_if<std::string>(&v)) {
        record += std::string(",\"") + names[i] + "\":" + base::json::Quote(*t);
      } else if (const int64_t* n = std::get_if<int64_t>(&v)) {
        record += std::string(",\"") + names[i] + "\":" + std::to_string(*n);
      }
    }
    record += "}";
    std::optional<std::string> canonical = CanonicalStoredJSON(record);
    if (!canonical) return ErrContextBase;
    records.push_back(std::move(*canonical));
    return base::Status();
  };
  auto version_text = [&](const std::string& event) {
    auto at = by_event.find(event);
    return at == by_event.end() ? std::string("content_version:0")
                                : "content_version:" + std::to_string(bindings_[at->second].Version);
  };
  auto binding_of = [&](const std::string& event) -> const ContextEventBinding* {
    auto at = by_event.find(event);
    return at == by_event.end() ? nullptr : &bindings_[at->second];
  };
  // A source of conversation event `event`; a missing binding refuses the base.
  auto event_source = [&](const std::string& event, std::optional<uint64_t> input,
                          std::optional<uint64_t> part, const std::string& payload) {
    const ContextEventBinding* b = binding_of(event);
    if (b == nullptr) return base::Status(ErrContextBase);
    return add(Source{"conversation_event", event, b->EventDigest, b->ContentDigest, event, input,
                      part, version_text(event), payload});
  };

  const std::string session = dtoText(field("session_id"));
  const std::string snapshot_digest = dtoText(field("snapshot_digest"));
  QUORVEL_RETURN_IF_ERROR(add(Source{"session", session, sessionRevision_, std::nullopt,
                                     std::nullopt, std::nullopt, std::nullopt, sessionRevision_,
                                     R"({"session_id":)" + base::json::Quote(session) + "}"}));
  auto material = dtoMap(field("rendered_base"));
  QUORVEL_RETURN_IF_ERROR(add(Source{
      "base", dtoText(field("snapshot_id")), snapshot_digest, snapshot_digest, std::nullopt,
      std::nullopt, std::nullopt,
      field("base_event_cutoff") + ":" + field("projection_watermark"),
      R"({"base_event_cutoff":)" + field("base_event_cutoff") + R"(,"budget":)" +
          field("budget") + R"(,"projection_watermark":)" + field("projection_watermark") +
          R"(,"renderer_version":)" + material["renderer_version"] + "}"}));
  const std::string accepted = dtoText(field("candidate_accepted_input_digest"));
  QUORVEL_RETURN_IF_ERROR(add(Source{"accepted_input", operation_, accepted, accepted,
                                     std::nullopt, Unsigned(field("proposed_base_input_through_ordinal")),
                                     std::nullopt, accepted, field("proposed_base_inputs")}));
  for (const std::string& item : dtoItems(field("proposed_base_inputs"))) {
    auto in = dtoMap(item);
    const std::optional<uint64_t> ordinal = Unsigned(in["ordinal"]);
    const std::string event = dtoText(in["conversation_event_id"]);
    for (const std::string& part : dtoItems(in["content_part_ordinals"])) {
      QUORVEL_RETURN_IF_ERROR(event_source(event, ordinal, Unsigned(part), item));
    }
    for (const std::string& relation : dtoItems(in["relations"])) {
      QUORVEL_RETURN_IF_ERROR(event_source(dtoText(dtoMap(relation)["target_event_id"]), ordinal,
                                           std::nullopt, relation));
    }
  }
  for (const std::string& relation : dtoItems(field("quote_thread_relations"))) {
    QUORVEL_RETURN_IF_ERROR(event_source(dtoText(dtoMap(relation)["target_event_id"]),
                                         std::nullopt, std::nullopt, relation));
  }
  for (const std::string& item : dtoItems(field("recent_events"))) {
    auto e = dtoMap(item);
    const std::string event = dtoText(e["event_id"]);
    const ContextEventBinding* b = binding_of(event);
    if (b == nullptr || Unsigned(e["sequence"]) != b->Sequence ||
        dtoText(e["content_digest"]) != b->ContentDigest) {
      return ErrContextBase;
    }
    std::vector<std::string> included = dtoItems(e["included_content_part_ordinals"]);
    if (included.empty()) {
      QUORVEL_RETURN_IF_ERROR(event_source(event, std::nullopt, std::nullopt, item));
    }
    for (const std::string& part : included) {
      QUORVEL_RETURN_IF_ERROR(event_source(event, std::nullopt, Unsigned(part), item));
    }
  }
  for (const std::string& item : dtoItems(field("continuity_items"))) {
    auto c = dtoMap(item);
    const std::string digest = base::Sha256Hex(item);
    for (const std::string& raw : dtoItems(c["source_event_ids"])) {
      const std::string event = dtoText(raw);
      QUORVEL_RETURN_IF_ERROR(add(Source{"continuity", dtoText(c["item_id"]), digest, digest,
                                         event, std::nullopt, std::nullopt, version_text(event),
                                         item}));
    }
  }
  for (const std::string& item : dtoItems(field("retrieval_hits"))) {
    auto h = dtoMap(item);
    const std::string kind =
        dtoText(h["source_kind"]) == "agent_record" ? "agent_record" : "retrieval";
    const std::string scope = dtoText(h["scope_revision"]);
    std::optional<std::string> digest;
    if (h.count("source_digest") != 0 && h["source_digest"] != "null") {
      digest = dtoText(h["source_digest"]);
    }
    std::vector<std::string> events = dtoItems(h["source_event_ids"]);
    if (events.empty()) {
      QUORVEL_RETURN_IF_ERROR(add(Source{kind, dtoText(h["source_id"]), scope, digest,
                                         std::nullopt, std::nullopt, std::nullopt, scope, item}));
    }
    for (const std::string& raw : events) {
      QUORVEL_RETURN_IF_ERROR(add(Source{kind, dtoText(h["source_id"]), scope, digest,
                                         dtoText(raw), std::nullopt, std::nullopt, scope, item}));
    }
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> relevant;
  for (const auto& [event, ordinals] : dtoMap(field("relevant_content_parts"))) {
    relevant.emplace_back(event, dtoItems(ordinals));
  }
  std::sort(relevant.begin(), relevant.end());
  for (const auto& [event, ordinals] : relevant) {
    for (const std::string& o : ordinals) {
      QUORVEL_RETURN_IF_ERROR(
          event_source(event, std::nullopt, Unsigned(o),
                       R"({"content_part_ordinal":)" + o + R"(,"event_id":")" + event + "\"}"));
    }
  }
  if (std::find(referenced.begin(), referenced.end(), false) != referenced.end()) {
    return ErrContextBase;
  }
  return records;
}

base::Result<ContextBase> PrepareContextBase(std::string_view operation, std::string_view raw,
                                             std::string_view session_revision,
                                             const std::vector<ContextEventBinding>& bindings,
                                             const v1::StartRequest& start,
                                             const v1::StartProjectionAck& ack) {
  std::optional<std::string> op = normalizedUUID(operation);
  if (!op || *op != operation || !contextLabel(session_revision)) return ErrContextBase;
  if (raw.size() > kDocumentMaxLimit || !sourceJSONValid(raw) ||
      !validateSourceStartProjection(start, ack).ok() ||
      start.candidate().admission_id() != operation) {
    return ErrContextBase;
  }
  base::Result<std::string> normal = dtoNormalize(raw, "context_snapshot");
  if (!normal.ok() || normal->size() > kDocumentMaxLimit) return ErrContextBase;
  ContextBase base;
  base.fields_ = dtoMap(*normal);
  if (base::Status valid = validateContextSnapshot(*normal, base.fields_); !valid.ok()) {
    return valid.Wrap("context snapshot envelope");
  }
  auto field = [&](std::string_view k) { return base.field(k); };
  const v1::ThreadKey& key = start.thread_key();
  std::vector<std::string> inputs = dtoItems(field("proposed_base_inputs"));
  if (dtoText(field("account_id")) != key.account_id() ||
      dtoText(field("chat_id")) != key.chat_id() || dtoText(field("agent_id")) != key.agent_id() ||
      dtoText(field("snapshot_id")) != ack.base_snapshot_id() ||
      dtoText(field("snapshot_digest")) != ack.base_snapshot_digest() ||
      dtoText(field("candidate_accepted_input_digest")) != ack.accepted_input_digest() ||
      Unsigned(field("base_event_cutoff")) != ack.event_cutoff() || inputs.empty() ||
      dtoText(dtoMap(inputs.front())["input_id"]) != ack.input_id()) {
    return ErrContextBase;
  }
  for (size_t k = 0; k < inputs.size(); ++k) {
    if (Unsigned(dtoMap(inputs[k])["ordinal"]) != k) return ErrContextBase;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string request, sourceRunStartJSON(start));
  std::optional<std::string> proposed;
  if (auto members = rawObjectMembers(request)) {
    for (const auto& [name, value] : *members) {
      if (name != "candidate") continue;
      if (auto candidate = rawObjectMembers(value)) {
        for (const auto& [inner, input] : *candidate) {
          if (inner == "proposed_input") proposed = std::string(input);
        }
      }
    }
  }
  if (!proposed) return ErrContextBase;
  base::Result<std::string> first = dtoNormalize(*proposed, "context_input");
  if (!first.ok() || *first != inputs.front()) return ErrContextBase;

  if (bindings.size() > kBindingsMax) return ErrContextBase;
  const uint64_t cutoff = Unsigned(field("base_event_cutoff")).value_or(0);
  const uint64_t watermark = Unsigned(field("projection_watermark")).value_or(0);
  std::unordered_set<std::string> ids;
  std::unordered_set<uint64_t> sequences;
  for (const ContextEventBinding& b : bindings) {
    std::optional<std::string> id = normalizedUUID(b.EventID);
    if (!id || b.Version < 1 || b.Version > kSignedMax || b.Sequence > kSignedMax ||
        b.Sequence > cutoff || !LowerHex64(b.ContentDigest) || !LowerHex64(b.EventDigest) ||
        !ids.insert(*id).second || !sequences.insert(b.Sequence).second) {
      return ErrContextBase;
    }
    ContextEventBinding canonical = b;
    canonical.EventID = *id;
    base.bindings_.push_back(std::move(canonical));
  }
  for (const std::string& item : inputs) {
    auto in = dtoMap(item);
    const std::string event = dtoText(in["conversation_event_id"]);
    auto b = std::find_if(base.bindings_.begin(), base.bindings_.end(),
                          [&](const ContextEventBinding& x) { return x.EventID == event; });
    if (b == base.bindings_.end() || b->Sequence <= watermark ||
        b->ContentDigest != dtoText(in["content_digest"])) {
      return ErrContextBase;
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string projection, domain::FullCodexProjectionPreimage(&ack));
  QUORVEL_ASSIGN_OR_RETURN(base::Time projected_at, domain::ParseCanonicalTime(ack.projected_at()));

  base.operation_ = std::string(operation);
  base.run_ = start.authority().run_id();
  base.sessionRevision_ = std::string(session_revision);
  base.snapshot_ = *normal;
  base.projection_ = std::move(projection);
  base.projectionDigest_ = ack.projected_revision_digest();
  base.request_ = std::move(request);
  base.projectedAt_ = stamp(projected_at);
  auto bytes = dtoMap(dtoMap(field("rendered_base"))["bytes"]);
  base.storage_ = dtoText(bytes["storage"]);
  if (base.storage_ == "inline") {
    base.bytes_ = static_cast<int64_t>(dtoText(bytes["text"]).size());
  } else {
    base.blob_ = dtoText(bytes["digest"]);
    base.bytes_ = static_cast<int64_t>(Unsigned(bytes["byte_size"]).value_or(0));
  }
  QUORVEL_RETURN_IF_ERROR(base.deriveMembers());
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> records, base.deriveSources());

  std::string cache = R"({"contract":"kelm-context-cache-v1","scope":{"account_id":)" +
                    field("account_id") + R"(,"chat_id":)" + field("chat_id") +
                    R"(,"agent_id":)" + field("agent_id") + R"(,"session_id":)" +
                    field("session_id") + R"(},"snapshot":)" + base.snapshot_ + R"(,"sources":[)";
  for (size_t i = 0; i < records.size(); ++i) cache += (i == 0 ? "" : ",") + records[i];
  cache += "]}";
  std::optional<std::string> canonical = CanonicalStoredJSON(cache);
  if (!canonical) return ErrContextBase;
  base.cacheKey_ = base::Sha256Hex(*canonical);

  size_t total = 0;
  for (const auto* rows : {&base.members_, &base.sources_}) {
    for (const std::vector<Value>& row : *rows) total += std::get<std::string>(row.back()).size();
  }
  if (total > kPayloadsMax) return ErrContextBase;
  base.prepared_ = true;
  return base;
}

}  // namespace quorvel::corestore
