#include "storage/corestore/tool_effects.h"

#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/run_subject.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

const base::Sentinel ErrToolEffect(
    "tool effect requires exact retained identity and reconciliation");

namespace {

constexpr size_t kSafeTextMax = 512;  // code points

// The retained output: a stored JSON document of 1 byte to 16 MiB, else `ErrToolEffect`.
base::Result<std::string> Retained(const Value& cell) {
  const std::string* text = std::get_if<std::string>(&cell);
  if (text == nullptr || !storedDocument(*text)) return ErrToolEffect;
  return *text;
}

// The texts under which an operation's tool effects may have been recorded.
std::vector<std::string> EffectSources(const AcceptedOperation& op) {
  std::vector<std::string> sources{"operation:" + op.ID};
  if (op.SourceTransportID) sources.push_back(*op.SourceTransportID);
  if (auto principal = principalObject(op)) {
    auto it = principal->find("transport_id");
    if (it != principal->end() && it->second.kind == StoredValue::Kind::kString) {
      sources.push_back(it->second.text);
    }
  }
  return sources;
}

// The first `count` code points of UTF-8 `text`.
std::string FirstCodePoints(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

}  // namespace

base::Result<std::string> toolEffectHash(std::string_view account, std::string_view chat,
                                         std::string_view source, std::string_view path,
                                         std::string_view arguments) {
  base::json::Writer w;
  w.BeginObject()
      .Key("account_id")
      .String(account)
      .Key("arguments")
      .Raw(arguments)
      .Key("chat_id")
      .String(chat)
      .Key("source_transport_id")
      .String(source)
      .Key("tool_path")
      .String(path)
      .EndObject();
  QUORVEL_ASSIGN_OR_RETURN(std::string written, sourceStructJSON(w.str()));
  return base::Sha256Hex(written);
}

base::Result<ToolEffectStart> Store::ConversationToolEffect(const base::Context& ctx,
                                                            std::string_view operation_id,
                                                            std::string_view path,
                                                            std::string_view arguments) {
  if (!canonicalProducerValue(arguments).ok()) return ErrToolEffect;
  static const std::string kExisting = jobSQL("continuation_existing_effect_key", "SELECT EXISTS");
  ToolEffectStart start;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    base::Result<std::optional<corestore::AcceptedOperation>> read = operationOn(s, operation_id);
    if (!read.ok() || !*read) return ErrToolEffect;
    const corestore::AcceptedOperation& op = **read;
    base::Result<corestore::AcceptedOperation> root = continuationRootOn(s, op.ID);
    if (!root.ok()) return ErrToolEffect;
    std::string source = "operation:" + op.ID;
    bool linked = false;
    if (auto principal = principalObject(op)) {
      auto it = principal->find("transport_id");
      if (it != principal->end() && it->second.kind == StoredValue::Kind::kString) {
        source = it->second.text;
      }
      for (const char* link :
           {"request_root_operation_id", "task_root_operation_id", "hil_root_operation_id"}) {
        if (principal->count(link) != 0) linked = true;
      }
    }
    // A continuation of a request acts for the source message of the request's root.
    if (linked && root->ID != op.ID) {
      if (!root->SourceTransportID) return ErrToolEffect;
      source = *root->SourceTransportID;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::string key,
                             toolEffectHash(op.AccountID, op.ChatID, source, path, arguments));
    if (linked) {
      // The effect an earlier turn of the same request recorded for this very call is the
      // one this call must replay or be refused by; two of them make the identity inexact.
      QUORVEL_ASSIGN_OR_RETURN(std::vector<corestore::AcceptedOperation> turns,
                               requestTurnsOn(s, op.ID));
      std::set<std::string> retained;
      for (const corestore::AcceptedOperation& turn : turns) {
        for (const std::string& text : EffectSources(turn)) {
          QUORVEL_ASSIGN_OR_RETURN(
              std::string candidate,
              toolEffectHash(root->AccountID, root->ChatID, text, path, arguments));
          QUORVEL_ASSIGN_OR_RETURN(
              std::vector<Row> rows,
              scalarRows(s, kExisting,
                         {candidate, root->AccountID, root->ChatID, std::string(path)}));
          const int64_t* exists = rows.size() == 1 ? std::get_if<int64_t>(&rows[0][0]) : nullptr;
          if (exists != nullptr && *exists == 1) retained.insert(candidate);
        }
      }
      if (retained.size() > 1) return ErrToolEffect;
      if (retained.size() == 1) key = *retained.begin();
    }
    start = ToolEffectStart{key,    op.AccountID,      op.ChatID,
                            source, std::string(path), std::string(arguments)};
    return base::Status();
  }));
  return start;
}

base::Result<std::optional<std::string>> Store::CompletedToolEffect(const base::Context& ctx,
                                                                    std::string_view key) {
  static const std::string kSQL = jobSQL("completed_tool_effect", "SELECT");
  std::optional<std::string> output;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(s, kSQL, {std::string(key)}));
    if (rows.empty()) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(output, Retained(rows[0][0]));
    return base::Status();
  }));
  return output;
}

base::Result<std::optional<std::string>> Store::BeginToolEffect(const base::Context& ctx,
                                                                const ToolEffectStart& start,
                                                                base::Time now) {
  if (!canonicalProducerValue(start.ArgumentsJSON).ok() || start.Key.empty() ||
      !validStoreTime(now)) {
    return ErrToolEffect;
  }
  static const std::vector<std::string> kSQL = jobStatements("begin_tool_effect", 3);
  const std::string digest = base::Sha256Hex(start.ArgumentsJSON);
  const std::string now_text = stamp(now);
  std::optional<std::string> output;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    output.reset();
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t inserted,
        s.Exec(kSQL[0], {start.Key, start.AccountID, start.ChatID, start.SourceTransportID,
                         start.ToolPath, start.ArgumentsJSON, now_text, now_text, digest}));
    if (inserted == 1) return base::Status();
    base::Result<std::vector<Row>> rows = s.Query(kSQL[1], {start.Key}, Limits{1, 6, 1048576});
    if (!rows.ok() || rows->size() != 1) return ErrToolEffect;
    const Row& r = rows->front();
    auto text = [&](size_t i) { return std::get_if<std::string>(&r[i]); };
    if (text(0) == nullptr || *text(0) != start.AccountID || text(1) == nullptr ||
        *text(1) != start.ChatID || text(2) == nullptr || *text(2) != start.ToolPath ||
        text(3) == nullptr || *text(3) != digest || text(4) == nullptr) {
      return ErrToolEffect;
    }
    const std::string& state = *text(4);
    if (state == "failed") {
      QUORVEL_ASSIGN_OR_RETURN(int64_t rearmed,
                               s.Exec(kSQL[2], {start.ArgumentsJSON, digest, now_text, start.Key}));
      return rearmed == 1 ? base::Status() : base::Status(ErrToolEffect);
    }
    if (state == "completed" || state == "settled_applied" || state == "redacted") {
      QUORVEL_ASSIGN_OR_RETURN(output, Retained(r[5]));
      return base::Status();
    }
    // In flight, of unknown outcome, or settled as not applied without a retry authorised.
    return ErrToolEffect;
  }));
  return output;
}

base::Status Store::DispatchToolEffect(const base::Context& ctx, std::string_view key,
                                       const corestore::DurableJob& lease, int64_t revision,
                                       base::Time now) {
  static const std::vector<std::string> kSQL = jobStatements("dispatch_tool_effect", 2);
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        auto current, validateInteractiveLeaseOn(s, lease, revision, now, false, "agent_turn"));
    const corestore::AcceptedOperation& op = current.first;
    base::Result<corestore::AcceptedOperation> root = continuationRootOn(s, op.ID);
    if (!root.ok()) return ErrToolEffect;
    QUORVEL_ASSIGN_OR_RETURN(std::vector<corestore::AcceptedOperation> turns,
                             requestTurnsOn(s, op.ID));
    base::Result<std::vector<Row>> rows =
        s.Query(kSQL[0], {std::string(key)}, Limits{1, 4, 1048576});
    if (!rows.ok() || rows->size() != 1) return ErrToolEffect;
    const Row& row = rows->front();
    const std::string* account = std::get_if<std::string>(&row[0]);
    const std::string* chat = std::get_if<std::string>(&row[1]);
    const std::string* source = std::get_if<std::string>(&row[2]);
    if (account == nullptr || *account != root->AccountID || chat == nullptr ||
        *chat != root->ChatID || source == nullptr) {
      return ErrToolEffect;
    }
    // The lease may dispatch only an effect that a turn of its own request recorded.
    bool owned = false;
    for (const corestore::AcceptedOperation& turn : turns) {
      for (const std::string& text : EffectSources(turn)) owned = owned || text == *source;
    }
    if (!owned) return ErrToolEffect;
    QUORVEL_ASSIGN_OR_RETURN(int64_t changed,
                             s.Exec(kSQL[1], {op.ID, stamp(now), std::string(key)}));
    return changed == 1 ? base::Status() : base::Status(ErrToolEffect);
  });
}

base::Status Store::CompleteToolEffect(const base::Context& ctx, std::string_view key,
                                       std::string_view output, base::Time now) {
  if (!canonicalProducerValue(output).ok() || !validStoreTime(now)) return ErrToolEffect;
  static const char* const kReferenceKeys[] = {"provider_reference", "transport_id", "message_id",
                                               "id", "receipt"};
  static const char* const kSafeKeys[] = {
      "id",      "status", "state", "provider_reference", "transport_id", "message_id",
      "receipt", "job_id", "digest"};
  MemberMap members;
  {
    std::map<std::string, bool, std::less<>> names;
    for (const char* k : kSafeKeys) names[k] = false;
    base::Result<MemberMap> read = sourceFields(output, names);
    if (read.ok()) members = std::move(read).value();  // not an object: no members
  }
  Value reference;
  for (const char* k : kReferenceKeys) {
    auto it = members.find(k);
    if (it == members.end()) continue;
    if (it->second == "null") {
      reference = std::string();
      break;
    }
    base::Result<std::string> text = decodeText(it->second);
    if (text.ok()) {
      reference = std::move(text).value();
      break;
    }
  }
  std::vector<taskPair> safe;
  for (const char* k : kSafeKeys) {
    auto it = members.find(k);
    if (it == members.end()) continue;
    const std::string& raw = it->second;
    if (raw == "true" || raw == "false" || raw.front() == '-' ||
        (raw.front() >= '0' && raw.front() <= '9')) {
      safe.push_back({k, raw});
    } else if (raw.front() == '"') {
      base::Result<std::string> text = decodeText(raw);
      if (!text.ok()) continue;
      std::string quoted;
      if (!sourceString(FirstCodePoints(*text, kSafeTextMax), &quoted)) continue;
      safe.push_back({k, quoted});
    }
  }
  std::optional<std::string> safe_json = CanonicalStoredJSON(taskObject(safe));
  if (!safe_json) return ErrData;
  static const std::string kSQL = jobSQL("complete_tool_effect", "UPDATE");
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        int64_t changed,
        s.Exec(kSQL, {std::string(output), *safe_json, reference, stamp(now), std::string(key)}));
    return changed == 1 ? base::Status() : base::Status(ErrToolEffect);
  });
}

base::Status Store::MarkToolEffectAmbiguous(const base::Context& ctx, std::string_view key,
                                            std::string_view reason, base::Time now) {
  if (!validStoreTime(now)) return ErrToolEffect;
  static const std::string kSQL = jobSQL("mark_tool_effect_ambiguous", "UPDATE");
  return update(ctx, [&](Session& s) -> base::Status {
    return s.Exec(kSQL, {stamp(now), std::string(reason), std::string(key)}).status();
  });
}

base::Status Store::FailDispatchedToolEffect(const base::Context& ctx, std::string_view key,
                                             std::string_view reason, base::Time now) {
  if (!validStoreTime(now)) return ErrToolEffect;
  static const std::string kSQL = jobSQL("fail_dispatched_tool_effect", "UPDATE");
  return update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(int64_t changed,
                             s.Exec(kSQL, {stamp(now), std::string(reason), std::string(key)}));
    return changed == 1 ? base::Status() : base::Status(ErrToolEffect);
  });
}

// ---- add-on run leases ----

base::Result<std::vector<std::string>> Store::AddonsForRun(const base::Context& ctx,
                                                           std::string_view agent,
                                                           std::string_view run, base::Time now) {
  if (!lowerUUID(run) || !base::json::ValidUTF8(agent) || !validStoreTime(now)) return ErrData;
  const std::string now_text = stamp(now);
  std::vector<std::string> addons;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    addons.clear();
    QUORVEL_RETURN_IF_ERROR(
        s.Exec("DELETE FROM addon_run_leases WHERE julianday(expires_at)<=julianday(?)", {now_text})
            .status());
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query("SELECT addon_id FROM addon_run_leases WHERE agent_id=? AND run_id=? AND "
                "julianday(expires_at)>julianday(?) ORDER BY addon_id",
                {std::string(agent), std::string(run), now_text}, Limits{10000, 1, 4194304}));
    for (const Row& row : rows) {
      const std::string* id = std::get_if<std::string>(&row[0]);
      if (id == nullptr || !base::json::ValidUTF8(*id)) return ErrData;
      addons.push_back(*id);
    }
    return base::Status();
  }));
  return addons;
}

}  // namespace quorvel::corestore
