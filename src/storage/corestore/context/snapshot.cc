#include "storage/corestore/context/snapshot.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/content_parts.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

using Members = std::map<std::string, std::string, std::less<>>;

constexpr uint64_t kMaxSigned = std::numeric_limits<int64_t>::max();
constexpr size_t kSnapshotMax = 32 * 1024 * 1024;
constexpr size_t kRenderedMax = 8 * 1024 * 1024;
constexpr size_t kContinuityTextMax = 512;
constexpr size_t kActiveContinuityMax = 128;

const std::string& Get(const Members& m, std::string_view name) {
  static const std::string kNone;
  auto it = m.find(name);
  return it == m.end() ? kNone : it->second;
}

bool Has(const Members& m, std::string_view name) { return m.find(name) != m.end(); }

// The value of a normal unsigned member; nullopt when it is not one.
std::optional<uint64_t> Unsigned(const Members& m, std::string_view name) {
  const std::string& raw = Get(m, name);
  uint64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (raw.empty() || r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
  return v;
}

bool Hex64(std::string_view text, bool lower_only) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !(upper && !lower_only)) return false;
  }
  return true;
}

bool DigestMember(const Members& m, std::string_view name) {
  return Hex64(dtoText(Get(m, name)), false);
}

bool Nonblank(const Members& m, std::string_view name) { return dtoNonblank(Get(m, name)); }

base::Status BaseInputs(const Members& fields) {
  const std::vector<std::string> inputs = dtoItems(Get(fields, "proposed_base_inputs"));
  if (inputs.empty()) return ErrContextBase;
  std::set<std::string> ids;
  std::optional<uint64_t> previous;
  for (const std::string& text : inputs) {
    Members input = dtoMap(text);
    if (!ids.insert(Get(input, "input_id")).second) return ErrContextBase;
    std::optional<uint64_t> ordinal = Unsigned(input, "ordinal");
    if (!ordinal || (previous && *ordinal <= *previous)) return ErrContextBase;
    previous = ordinal;
    const std::vector<std::string> parts = dtoItems(Get(input, "content_part_ordinals"));
    if (parts.empty() || std::set<std::string>(parts.begin(), parts.end()).size() != parts.size()) {
      return ErrContextBase;
    }
    const std::string disposition = dtoText(Get(input, "disposition"));
    if (dtoItems(Get(input, "target_input_ids")).empty() == (disposition == "correct")) {
      return ErrContextBase;
    }
    if (Has(input, "separate_target") != (disposition == "separate")) return ErrContextBase;
    if (!DigestMember(input, "content_digest")) return ErrContextBase;
    for (const std::string& relation : dtoItems(Get(input, "relations"))) {
      if (!validContextRelation(dtoMap(relation))) return ErrContextBase;
    }
  }
  if (Unsigned(fields, "proposed_base_input_through_ordinal") != previous) return ErrContextBase;
  return base::Status();
}

// The edges in (superseded, replacement) order, each as its normal text; refused when an
// edge joins an input to itself, names an input that is not a base input, or repeats.
base::Result<std::vector<std::string>> SortedEdges(const Members& fields) {
  std::set<std::string> inputs;
  for (const std::string& input : dtoItems(Get(fields, "proposed_base_inputs"))) {
    inputs.insert(dtoText(Get(dtoMap(input), "input_id")));
  }
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> edges;
  for (const std::string& edge : dtoItems(Get(fields, "supersession_edges"))) {
    Members e = dtoMap(edge);
    edges.push_back(
        {{dtoText(Get(e, "superseded_input_id")), dtoText(Get(e, "replacement_input_id"))}, edge});
  }
  std::sort(edges.begin(), edges.end());
  std::vector<std::string> sorted;
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto& [superseded, replacement] = edges[i].first;
    if (superseded == replacement || !inputs.count(superseded) || !inputs.count(replacement) ||
        (i > 0 && edges[i - 1].first == edges[i].first)) {
      return ErrContextBase;
    }
    sorted.push_back(edges[i].second);
  }
  return sorted;
}

base::Status Digests(std::string_view normal, const Members& fields,
                     const std::vector<std::string>& edges) {
  std::string accepted = "{\"schema_version\":2,\"inputs\":";
  accepted += Get(fields, "proposed_base_inputs");
  accepted += ",\"supersession_edges\":[";
  for (size_t i = 0; i < edges.size(); ++i) {
    if (i > 0) accepted.push_back(',');
    accepted += edges[i];
  }
  accepted += "]}";
  if (textSHA(accepted) != dtoText(Get(fields, "candidate_accepted_input_digest"))) {
    return base::Error(ErrContextBase).Wrap("accepted input digest");
  }
  const std::string stored = Get(fields, "snapshot_digest");
  const std::string member = "\"snapshot_digest\":" + stored;
  std::string zeroed(normal);
  size_t at = zeroed.find(member);
  if (at == std::string::npos) return base::Error(ErrContextBase).Wrap("snapshot digest");
  zeroed.replace(at, member.size(), "\"snapshot_digest\":\"" + std::string(64, '0') + "\"");
  if (textSHA(zeroed) != dtoText(stored)) {
    return base::Error(ErrContextBase).Wrap("snapshot digest");
  }
  return base::Status();
}

base::Status Continuity(const Members& fields) {
  std::set<std::string> ids;
  size_t active = 0;
  for (const std::string& text : dtoItems(Get(fields, "continuity_items"))) {
    Members item = dtoMap(text);
    if (!ids.insert(Get(item, "item_id")).second) return ErrContextBase;
    for (const char* name : {"label", "value"}) {
      if (!Nonblank(item, name) ||
          base::CodePoints(dtoText(Get(item, name))) > kContinuityTextMax) {
        return ErrContextBase;
      }
    }
    const size_t sources = dtoItems(Get(item, "source_event_ids")).size();
    if (sources < 1 || sources > 32) return ErrContextBase;
    std::optional<base::Time> created = parseStoredTime(dtoText(Get(item, "created_at")));
    std::optional<base::Time> updated = parseStoredTime(dtoText(Get(item, "updated_at")));
    if (!created || !updated || *updated < *created) return ErrContextBase;
    const bool is_active = dtoText(Get(item, "state")) == "active";
    if (Has(item, "resolved_at") == is_active) return ErrContextBase;
    if (!Nonblank(item, "generator") || Get(item, "generator_schema_version") == "0") {
      return ErrContextBase;
    }
    if (is_active && ++active > kActiveContinuityMax) return ErrContextBase;
  }
  return base::Status();
}

base::Status Coverage(const Members& fields, uint64_t cutoff) {
  for (const std::string& relation : dtoItems(Get(fields, "quote_thread_relations"))) {
    if (!validContextRelation(dtoMap(relation))) return ErrContextBase;
  }
  for (const std::string& text : dtoItems(Get(fields, "recent_events"))) {
    Members event = dtoMap(text);
    std::optional<uint64_t> sequence = Unsigned(event, "sequence");
    if (!DigestMember(event, "content_digest") || !sequence || *sequence > cutoff) {
      return ErrContextBase;
    }
  }
  for (const std::string& text : dtoItems(Get(fields, "retrieval_hits"))) {
    Members hit = dtoMap(text);
    if (!Nonblank(hit, "source_id") || !Nonblank(hit, "scope_revision") ||
        (Has(hit, "source_digest") && !DigestMember(hit, "source_digest"))) {
      return ErrContextBase;
    }
  }
  Members ambient = dtoMap(Get(fields, "ambient_coverage"));
  std::optional<uint64_t> from = Unsigned(ambient, "from_exclusive");
  std::optional<uint64_t> through = Unsigned(ambient, "through_inclusive");
  if (!from || !through || *through > cutoff || *from > *through) return ErrContextBase;
  Members budget = dtoMap(Get(fields, "budget"));
  std::optional<uint64_t> bytes = Unsigned(budget, "rendered_bytes");
  std::optional<uint64_t> max_bytes = Unsigned(budget, "maximum_bytes");
  std::optional<uint64_t> tokens = Unsigned(budget, "rendered_tokens");
  std::optional<uint64_t> max_tokens = Unsigned(budget, "maximum_tokens");
  if (!bytes || !max_bytes || !tokens || !max_tokens || *bytes > *max_bytes ||
      *tokens > *max_tokens) {
    return ErrContextBase;
  }
  return base::Status();
}

base::Status RenderedBase(const Members& fields) {
  Members material = dtoMap(Get(fields, "rendered_base"));
  const std::string version = dtoText(Get(material, "renderer_version"));
  const std::string digest = dtoText(Get(material, "digest"));
  if (!Nonblank(material, "renderer_version") || version.size() > 256 || !Hex64(digest, true)) {
    return ErrContextBase;
  }
  Members bytes = dtoMap(Get(material, "bytes"));
  const std::string storage = dtoText(Get(bytes, "storage"));
  if (storage == "inline") {
    const std::string text = dtoText(Get(bytes, "text"));
    if (text.size() > kRenderedMax || textSHA(text) != digest) return ErrContextBase;
    return base::Status();
  }
  std::optional<uint64_t> size = Unsigned(bytes, "byte_size");
  if (storage != "blob" || dtoText(Get(bytes, "digest")) != digest || !size || *size < 1 ||
      *size > kRenderedMax) {
    return ErrContextBase;
  }
  return base::Status();
}

}  // namespace

base::Status validateContextSnapshot(std::string_view normal, const ContextFields& fields) {
  if (normal.size() > kSnapshotMax) return ErrContextBase;
  std::optional<uint64_t> cutoff = Unsigned(fields, "base_event_cutoff");
  std::optional<uint64_t> watermark = Unsigned(fields, "projection_watermark");
  std::optional<uint64_t> through = Unsigned(fields, "proposed_base_input_through_ordinal");
  if (!cutoff || !watermark || !through || *cutoff > kMaxSigned || *watermark > kMaxSigned ||
      *through > kMaxSigned) {
    return ErrContextBase;
  }
  if (Get(fields, "schema_version") != "1" || !DigestMember(fields, "snapshot_digest") ||
      !DigestMember(fields, "candidate_accepted_input_digest") || !Nonblank(fields, "account_id") ||
      !Nonblank(fields, "chat_id") || !Nonblank(fields, "agent_id")) {
    return ErrContextBase;
  }
  if (*watermark > *cutoff) return ErrContextBase;
  QUORVEL_RETURN_IF_ERROR(BaseInputs(fields));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<std::string> edges, SortedEdges(fields));
  QUORVEL_RETURN_IF_ERROR(Digests(normal, fields, edges));
  QUORVEL_RETURN_IF_ERROR(Continuity(fields));
  QUORVEL_RETURN_IF_ERROR(Coverage(fields, *cutoff));
  return RenderedBase(fields);
}

bool contextLabel(std::string_view text) {
  return base::json::ValidUTF8(text) && text.size() <= 4096 && !base::TrimSpace(text).empty();
}

base::Result<std::string> contextValue(const OwnedValue& value) {
  std::optional<std::string> text = encodeOwnedValue(value);
  if (!text) return ErrContextBase;
  return std::move(*text);
}

bool validContextRelation(const std::map<std::string, std::string, std::less<>>& relation) {
  auto target = relation.find("provider_target");
  if (target == relation.end()) return true;
  Members ref = dtoMap(target->second);
  return Nonblank(ref, "account_id") && Nonblank(ref, "chat_id") &&
         Nonblank(ref, "provider_message_id");
}

}  // namespace quorvel::corestore
