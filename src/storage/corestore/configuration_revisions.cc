#include "storage/corestore/configuration_revisions.h"

#include <set>

#include "base/json_reader.h"
#include "base/sha256.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

const base::Sentinel ErrConfigurationConflict("active configuration changed before commit");

namespace {

constexpr size_t kActorMax = 16384;
constexpr Limits kRevisionRow{1, 8, 41943040};

bool ValidRevisionJSON(std::string_view text) {
  return !text.empty() && text.size() <= kStoredJSONMax && sourceJSONValid(text);
}

// The id of the row just inserted.
base::Result<int64_t> LastInsertID(Session& s) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           s.Query("SELECT last_insert_rowid()", {}, Limits{1, 4, 1048576}));
  if (rows.size() != 1) return ErrData;
  const int64_t* id = std::get_if<int64_t>(&rows[0][0]);
  if (id == nullptr || *id <= 0) return ErrData;
  return *id;
}

base::Result<std::optional<ConfigurationRevision>> RevisionOn(Session& s, int64_t id) {
  return configurationRevisionOn(s, id);
}

}  // namespace

std::string configurationHash(std::string_view text) { return base::Sha256Hex(text); }

base::Result<std::vector<ConfigurationRevision>> configurationRevisionRows(
    const std::vector<Row>& rows) {
  std::vector<ConfigurationRevision> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    if (row.size() != 8) return ErrData;
    ConfigurationRevision r;
    const int64_t* id = std::get_if<int64_t>(&row[0]);
    const std::string* created = std::get_if<std::string>(&row[1]);
    const std::string* actor = std::get_if<std::string>(&row[2]);
    const std::string* json = std::get_if<std::string>(&row[3]);
    const std::string* sha = std::get_if<std::string>(&row[4]);
    const int64_t* active = std::get_if<int64_t>(&row[5]);
    if (id == nullptr || *id <= 0 || created == nullptr || actor == nullptr || json == nullptr ||
        sha == nullptr || active == nullptr || (*active != 0 && *active != 1)) {
      return ErrData;
    }
    std::optional<base::Time> at = parseStoredTime(*created);
    if (!at || !validStoreTime(*at)) return ErrData;
    for (auto [index, field] :
         {std::pair<size_t, std::optional<std::string>*>{6, &r.SourceJSON}, {7, &r.SourceSHA256}}) {
      if (sqlcipher::IsNull(row[index])) continue;
      const std::string* t = std::get_if<std::string>(&row[index]);
      if (t == nullptr) return ErrData;
      *field = *t;
    }
    if (!base::json::ValidUTF8(*actor) || actor->size() > kActorMax) return ErrData;
    if (!ValidRevisionJSON(*json) || *sha != configurationHash(*json)) return ErrData;
    if (r.SourceJSON.has_value() != r.SourceSHA256.has_value()) return ErrData;
    if (r.SourceJSON && (!ValidRevisionJSON(*r.SourceJSON) ||
                         *r.SourceSHA256 != configurationHash(*r.SourceJSON))) {
      return ErrData;
    }
    r.ID = *id;
    r.CreatedAt = *at;
    r.Actor = *actor;
    r.JSON = *json;
    r.SHA256 = *sha;
    r.Active = *active == 1;
    out.push_back(std::move(r));
  }
  return out;
}

base::Result<std::optional<ConfigurationRevision>> configurationRevisionOn(Session& session,
                                                                           int64_t id) {
  static const std::string kSQL = jobSQL("config_revision_on", "SELECT id");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, session.Query(kSQL, {id}, kRevisionRow));
  QUORVEL_ASSIGN_OR_RETURN(std::vector<ConfigurationRevision> revisions,
                           configurationRevisionRows(rows));
  if (revisions.empty()) return std::optional<ConfigurationRevision>();
  return std::optional<ConfigurationRevision>(std::move(revisions.front()));
}

ConfigurationRevision stagedConfigurationRevision(base::Time now, std::string_view actor,
                                                  std::string json,
                                                  std::optional<std::string> source) {
  ConfigurationRevision revision;
  revision.CreatedAt = now;
  revision.Actor = std::string(actor);
  revision.SHA256 = configurationHash(json);
  revision.JSON = std::move(json);
  if (source) revision.SourceSHA256 = configurationHash(*source);
  revision.SourceJSON = std::move(source);
  return revision;
}

base::Status insertConfigurationRevisionOn(Session& session, const std::string& insert,
                                           ConfigurationRevision& revision) {
  QUORVEL_RETURN_IF_ERROR(
      session
          .Exec(insert, {stamp(revision.CreatedAt), revision.Actor, revision.JSON, revision.SHA256,
                         nullable(revision.SourceJSON), nullable(revision.SourceSHA256)})
          .status());
  QUORVEL_ASSIGN_OR_RETURN(revision.ID, LastInsertID(session));
  return base::Status();
}

std::vector<conversationBinding> changedConfigurationBindings(const configurationFences& before,
                                                              const configurationFences& after) {
  std::set<conversationBinding> keys;
  for (const auto& [key, agent] : before.bindings) keys.insert(key);
  for (const auto& [key, agent] : after.bindings) keys.insert(key);
  std::vector<conversationBinding> changed;
  for (const conversationBinding& key : keys) {
    auto b = before.bindings.find(key);
    auto a = after.bindings.find(key);
    if (b == before.bindings.end() || a == after.bindings.end() || b->second != a->second) {
      changed.push_back(key);
    }
  }
  return changed;
}

std::map<std::string, std::string> changedConfigurationContexts(const configurationFences& before,
                                                                const configurationFences& after) {
  std::set<std::string> agents;
  for (const configurationFences* f : {&before, &after}) {
    for (const auto& [agent, addons] : f->addons) agents.insert(agent);
    for (const auto& [agent, links] : f->links) agents.insert(agent);
  }
  static const std::set<configurationLink> kNoLinks;
  std::map<std::string, std::string> changed;
  for (const std::string& agent : agents) {
    auto lb = before.links.find(agent);
    auto la = after.links.find(agent);
    const auto& links_before = lb == before.links.end() ? kNoLinks : lb->second;
    const auto& links_after = la == after.links.end() ? kNoLinks : la->second;
    if (links_before != links_after) {
      changed[agent] = "AgentLinks changed";
      continue;
    }
    auto ab = before.addons.find(agent);
    auto aa = after.addons.find(agent);
    // An agent declared in only one of the two counts as changed even with no add-ons.
    if ((ab == before.addons.end()) != (aa == after.addons.end()) ||
        (ab != before.addons.end() && ab->second != aa->second)) {
      changed[agent] = "Agent add-ons changed";
    }
  }
  return changed;
}

base::Result<uint64_t> advanceConversationGenerationOn(Session& session, std::string_view account,
                                                       std::string_view chat,
                                                       std::string_view reason,
                                                       const std::optional<std::string>& preserve,
                                                       std::string_view now) {
  static const std::vector<std::string> kSQL =
      jobStatements("advance_conversation_generation_on", 7);
  const std::string a(account);
  const std::string c(chat);
  const std::string t(now);
  const std::string why(reason);
  std::optional<DurableJob> kept_job;
  if (preserve) {
    if (!lowerUUID(*preserve)) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<AcceptedOperation> kept, operationOn(session, *preserve));
    if (!kept || kept->AccountID != a || kept->ChatID != c) return ErrData;
    if (kept->JobID) {
      QUORVEL_ASSIGN_OR_RETURN(kept_job, durableOn(session, *kept->JobID));
    }
  }
  QUORVEL_RETURN_IF_ERROR(session.Exec(kSQL[0], {a, c, t}).status());
  QUORVEL_RETURN_IF_ERROR(session.Exec(kSQL[1], {t, a, c}).status());
  QUORVEL_RETURN_IF_ERROR(session.Exec(kSQL[2], {t, why, a, c, nullable(preserve)}).status());
  QUORVEL_RETURN_IF_ERROR(session.Exec(kSQL[3], {t, why, a, c}).status());
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(session, kSQL[4], {a, c}));
  if (rows.size() != 1) return ErrData;
  const int64_t* generation = std::get_if<int64_t>(&rows[0][0]);
  if (generation == nullptr || *generation < 0) return ErrData;
  if (preserve) {
    // The kept turn moves to the new generation, in its operation and in its job's origin,
    // so that its lease checks keep passing.
    QUORVEL_RETURN_IF_ERROR(
        session.Exec(kSQL[5], {*generation, t, *preserve, a, c}).status());
    if (kept_job) {
      base::Result<JobOrigin> origin = kept_job->Origin();
      if (!origin.ok()) return ErrData;
      origin->Generation = static_cast<uint64_t>(*generation);
      std::optional<std::string> moved = origin->SourceJSON();
      if (!moved) return ErrData;
      QUORVEL_RETURN_IF_ERROR(
          session.Exec(kSQL[6], {*moved, kept_job->ID, kept_job->OriginJSON}).status());
    }
  }
  return static_cast<uint64_t>(*generation);
}

base::Result<std::optional<ConfigurationRevision>> ReadActiveConfigurationRevision(
    const base::Context& ctx, std::string_view path, std::string_view key) {
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<sqlcipher::DB> db,
                           sqlcipher::DB::InspectExisting(ctx, path, key));
  std::optional<ConfigurationRevision> revision;
  base::Status read = db->View(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<Configuration> active, configurationOn(s));
    if (!active) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(revision, configurationRevisionOn(s, active->ID));
    return base::Status();
  });
  db->Close().IgnoreError();  // a failure to close is not reported
  QUORVEL_RETURN_IF_ERROR(read);
  return revision;
}

// ---- Store operations ----

base::Result<std::optional<ConfigurationRevision>> Store::ConfigurationRevision(
    const base::Context& ctx, int64_t id) {
  std::optional<corestore::ConfigurationRevision> revision;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(revision, RevisionOn(s, id));
    return base::Status();
  }));
  return revision;
}

base::Result<std::vector<ConfigurationRevision>> Store::ConfigurationRevisions(
    const base::Context& ctx, int64_t limit) {
  if (limit < 0 || limit > 1000) return ErrData;
  static const std::string kSQL = jobSQL("list_config_revisions_on", "SELECT id");
  std::vector<corestore::ConfigurationRevision> revisions;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kSQL, {limit}, Limits{std::max<int64_t>(1, limit), 8, 67108864}));
    QUORVEL_ASSIGN_OR_RETURN(revisions, configurationRevisionRows(rows));
    return base::Status();
  }));
  return revisions;
}

base::Result<ConfigurationRevision> Store::StageConfiguration(
    const base::Context& ctx, std::string_view json, std::string_view actor,
    const std::optional<std::string>& source, base::Time now) {
  if (!decodeConfigurationFences(json).ok() || !base::json::ValidUTF8(actor) ||
      actor.size() > kActorMax || !validStoreTime(now) ||
      (source && !canonicalProducerValue(*source).ok())) {
    return ErrData;
  }
  corestore::ConfigurationRevision revision =
      stagedConfigurationRevision(now, actor, std::string(json), source);
  static const std::string kSQL =
      jobSQL("stage_config_revision_with_source", "INSERT INTO config_revisions");
  QUORVEL_RETURN_IF_ERROR(
      update(ctx, [&](Session& s) { return insertConfigurationRevisionOn(s, kSQL, revision); }));
  return revision;
}

base::Result<FencedActivation> Store::ActivateConfigurationFenced(const base::Context& ctx,
                                                                  int64_t id,
                                                                  std::optional<int64_t> expected,
                                                                  std::string_view running_before,
                                                                  base::Time now) {
  if (!validStoreTime(now)) return ErrData;
  static const std::string kFence = jobSQL("fence_agent_contexts", "UPDATE codex_context_epochs");
  static const std::string kDeactivate =
      jobSQL("activate_config_revision_fenced", "UPDATE config_revisions SET active=0");
  static const std::string kActivate =
      jobSQL("activate_config_revision_fenced", "UPDATE config_revisions SET active=1");
  const std::string now_text = stamp(now);
  FencedActivation result;
  bool changed = false;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    result = FencedActivation();
    changed = false;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<Configuration> active, configurationOn(s));
    if (expected ? (!active || active->ID != *expected) : active.has_value()) {
      return ErrConfigurationConflict;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::optional<corestore::ConfigurationRevision> target,
                             RevisionOn(s, id));
    if (!target) return ErrData;
    if (expected && *expected == id) {
      result.Revision = std::move(*target);
      result.Revision.Active = true;
      return base::Status();
    }
    QUORVEL_ASSIGN_OR_RETURN(configurationFences before, decodeConfigurationFences(running_before));
    QUORVEL_ASSIGN_OR_RETURN(configurationFences after, decodeConfigurationFences(target->JSON));
    // A conversation now routed to another agent starts a new generation, which supersedes
    // and cancels its unfinished work.
    for (const conversationBinding& binding : changedConfigurationBindings(before, after)) {
      QUORVEL_RETURN_IF_ERROR(advanceConversationGenerationOn(s, binding.account, binding.chat,
                                                              "conversation binding changed",
                                                              std::nullopt, now_text)
                                  .status());
    }
    // An agent whose tool surface changed starts its next turn in a fresh context.
    for (const auto& [agent, reason] : changedConfigurationContexts(before, after)) {
      QUORVEL_ASSIGN_OR_RETURN(int64_t rotated, s.Exec(kFence, {reason, now_text, agent}));
      result.RotatedContexts[agent] = static_cast<uint64_t>(rotated);
    }
    QUORVEL_ASSIGN_OR_RETURN(int64_t deactivated, s.Exec(kDeactivate));
    if (deactivated != (active ? 1 : 0)) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(int64_t activated, s.Exec(kActivate, {id}));
    if (activated != 1) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::optional<Configuration> now_active, configurationOn(s));
    if (!now_active || now_active->ID != target->ID || now_active->JSON != target->JSON ||
        now_active->SHA256 != target->SHA256) {
      return ErrData;
    }
    result.Revision = std::move(*target);
    result.Revision.Active = true;
    changed = true;
    return base::Status();
  }));
  if (changed) notifyJobs();
  return result;
}

}  // namespace quorvel::corestore
