#include "storage/corestore/chat/surface_events.h"

#include <charconv>
#include <map>

#include "storage/corestore/chat/contract_tables.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/conversation/content_parts.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {
namespace {

using Members = std::map<std::string, std::string, std::less<>>;

const std::map<std::string_view, std::string_view>& KindFamilies() {
  static const auto* families = [] {
    auto* m = new std::map<std::string_view, std::string_view>;
    for (const chatcontract::SurfaceFamily& family : chatcontract::kFamilies) {
      std::string_view kinds = family.kinds;
      while (!kinds.empty()) {
        size_t space = kinds.find(' ');
        m->emplace(kinds.substr(0, space), family.family);
        kinds = space == std::string_view::npos ? std::string_view() : kinds.substr(space + 1);
      }
    }
    return m;
  }();
  return *families;
}

bool IsNull(const Members& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() || it->second == "null";
}

bool Nonblank(const Members& m, std::string_view name) {
  auto it = m.find(name);
  return it != m.end() && dtoNonblank(it->second);
}

// 64 hexadecimal digits of either case.
bool Digest(const Members& m, std::string_view name) {
  std::string text = dtoText(m.count(name) ? m.find(name)->second : std::string());
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ReleaseRules(std::string_view kind, const Members& p) {
  if (!Nonblank(p, "platform") || !Nonblank(p, "state")) return false;
  if (IsNull(p, "release_id") && IsNull(p, "generation_id") && IsNull(p, "manifest_digest")) {
    return false;
  }
  for (const char* name : {"release_id", "generation_id", "action_reference"}) {
    if (!IsNull(p, name) && !Nonblank(p, name)) return false;
  }
  if (!IsNull(p, "manifest_digest") && !Digest(p, "manifest_digest")) return false;
  for (const char* k :
       {"release.generation_staged", "release.activated", "release.restart_required",
        "release.ready", "release.rolled_back", "release.retained"}) {
    if (kind == k && (IsNull(p, "generation_id") || IsNull(p, "manifest_digest"))) return false;
  }
  if ((kind == "release.bootstrap_required" || kind == "release.restart_required") &&
      IsNull(p, "action_reference")) {
    return false;
  }
  return true;
}

bool FamilyRules(std::string_view family, std::string_view kind, const Members& p) {
  if (family == "delta") return Nonblank(p, "text");
  if (family == "presentation") return Nonblank(p, "reason") && Digest(p, "represented_digest");
  if (family == "config") return Nonblank(p, "state") && Digest(p, "digest");
  if (family == "notification") {
    return Nonblank(p, "kind") && Nonblank(p, "state") && Nonblank(p, "dedupe_key");
  }
  if (family == "release") return ReleaseRules(kind, p);
  return true;
}

}  // namespace

std::string_view surfaceKindFamily(std::string_view kind) {
  const auto& families = KindFamilies();
  auto it = families.find(kind);
  return it == families.end() ? std::string_view() : it->second;
}

base::Result<std::string> DecodeSurfaceEvent(std::string_view raw) {
  if (!sourceJSONValid(raw)) return ErrChatSession;
  QUORVEL_ASSIGN_OR_RETURN(std::string normal, dtoNormalize(raw, "surface_event"));
  Members event = dtoMap(normal);
  if (event["schema_version"] != "1" || event["sequence"] == "0") return ErrChatSession;
  if (event.count("chat_id") == 1 && event.count("account_id") == 0) return ErrChatSession;
  const std::string kind = dtoText(event["kind"]);
  Members payload = dtoMap(event["payload"]);
  const std::string family = dtoText(payload["family"]);
  if (surfaceKindFamily(kind) != family || !FamilyRules(family, kind, payload)) {
    return ErrChatSession;
  }
  return normal;
}

base::Status validateNewSurfaceEvent(std::string_view raw, std::string_view session) {
  QUORVEL_ASSIGN_OR_RETURN(std::string normal, DecodeSurfaceEvent(raw));
  Members event = dtoMap(normal);
  std::optional<std::string> id = normalizedUUID(dtoText(event["event_id"]));
  if (!id || *id == "00000000-0000-0000-0000-000000000000") return ErrChatSession;
  const std::string kind = dtoText(event["kind"]);
  if (kind == "surface.connection.changed" || kind == "run.text_delta") return ErrChatSession;
  Members payload = dtoMap(event["payload"]);
  const std::string family = dtoText(payload["family"]);
  if ((family == "session" || family == "run" || family == "queue" || family == "setting") &&
      dtoText(payload["session_id"]) != session) {
    return ErrChatSession;
  }
  return base::Status();
}

std::pair<uint64_t, std::string> surfaceEventIdentity(std::string_view text) {
  Members event = dtoMap(text);
  uint64_t sequence = 0;
  const std::string& raw = event["sequence"];
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), sequence);
  if (raw.empty() || r.ec != std::errc() || r.ptr != raw.data() + raw.size()) sequence = 0;
  return {sequence, dtoText(event["session_id"])};
}

}  // namespace quorvel::corestore
