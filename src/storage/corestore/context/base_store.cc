// Context bases in the store: the facts a base asserts about conversation events, the
// comparison with its stored rows, storing it once per (operation, run), and the check of a
// runner's start against it.
#include "quorvel/experiment/runner/v1/runner.pb.h"
#include "runner/domain/start.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/bootstrap.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/context/base.h"
#include "storage/corestore/conversation/start_material.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/journal_json.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/journal/runner_start.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace v1 = experiment::runner::v1;

namespace {

constexpr int64_t kPage = 8;
constexpr size_t kRowsMax = 4096;

// Equal in kind and value.
bool Same(const Value& a, const Value& b) { return a == b; }

std::optional<uint64_t> Unsigned(std::string_view raw) { return journalUnsigned(raw); }

// Every row of `sql` for the snapshot, in pages of eight.
base::Result<std::vector<Row>> Paged(Session& session, const std::string& sql,
                                     const std::string& snapshot, size_t columns) {
  std::vector<Row> rows;
  for (int64_t offset = 0;; offset += kPage) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> page,
                             session.Query(sql, {snapshot, kPage, offset},
                                           Limits{kPage, static_cast<int64_t>(columns), 16777216}));
    for (Row& row : page) rows.push_back(std::move(row));
    if (rows.size() > kRowsMax) return ErrContextBase;
    if (page.size() < static_cast<size_t>(kPage)) return rows;
  }
}

}  // namespace

base::Status validateContextFactsOn(Session& session, const ContextBase& base) {
  const std::string account = dtoText(base.field("account_id"));
  const std::string chat = dtoText(base.field("chat_id"));
  std::map<std::string, contextEventFacts, std::less<>> facts;
  std::map<std::string, const ContextEventBinding*, std::less<>> bound;
  for (const ContextEventBinding& b : base.bindings()) {
    contextEventFacts f;
    QUORVEL_RETURN_IF_ERROR(
        canonicalTranscriptVersionOn(session, b.EventID, account, chat, b.Version, &f).status());
    if (f.ContentDigest != b.ContentDigest || f.EventDigest != b.EventDigest) {
      return ErrContextBase;
    }
    facts[b.EventID] = f;
    bound[b.EventID] = &b;
  }
  for (const std::string& item : dtoItems(base.field("proposed_base_inputs"))) {
    auto in = dtoMap(item);
    auto b = bound.find(dtoText(in["conversation_event_id"]));
    if (b == bound.end() || b->second->ContentDigest != dtoText(in["content_digest"])) {
      return ErrContextBase;
    }
    const std::string& lifecycle = facts[b->first].Lifecycle;
    if (lifecycle != "visible" && lifecycle != "edited") return ErrContextBase;
  }
  for (const std::string& item : dtoItems(base.field("recent_events"))) {
    auto e = dtoMap(item);
    auto b = bound.find(dtoText(e["event_id"]));
    if (b == bound.end() || Unsigned(e["sequence"]) != b->second->Sequence ||
        dtoText(e["content_digest"]) != b->second->ContentDigest ||
        dtoText(e["lifecycle"]) != facts[b->first].Lifecycle) {
      return ErrContextBase;
    }
    for (const std::string& part : dtoItems(e["included_content_part_ordinals"])) {
      std::optional<uint64_t> n = Unsigned(part);
      if (!n || *n >= static_cast<uint64_t>(facts[b->first].Parts)) return ErrContextBase;
    }
  }
  for (const std::vector<Value>& source : base.sources()) {
    const int64_t* part = std::get_if<int64_t>(&source[11]);
    if (part == nullptr) continue;
    const std::string* event = std::get_if<std::string>(&source[5]);
    if (event == nullptr || facts.count(*event) == 0 || *part >= facts[*event].Parts) {
      return ErrContextBase;
    }
  }
  QUORVEL_ASSIGN_OR_RETURN(ContextSequenceHistory history,
                           contextSequenceHistoryOn(session, account, chat));
  for (const auto& [id, sequence] : history.SequenceOf) {
    if (!normalizedUUID(id)) return ErrContextBase;
  }
  for (const ContextEventBinding& b : base.bindings()) {
    auto known = history.SequenceOf.find(b.EventID);
    if (known != history.SequenceOf.end() && known->second != b.Sequence) return ErrContextBase;
    auto owner = history.EventAt.find(b.Sequence);
    if (owner != history.EventAt.end() && owner->second != b.EventID) return ErrContextBase;
  }
  return base::Status();
}

base::Result<std::optional<ContextBaseState>> contextBaseForOn(Session& session,
                                                               const ContextBase& base) {
  static const std::string kSnapshot = conversationSQL("context_operation_run_on", "SELECT");
  static const std::string kMembers = conversationSQL("conversation_snapshot_members_on", "SELECT");
  static const std::string kSources = conversationSQL("conversation_snapshot_sources_on", "SELECT");
  static const std::string kRevision = conversationSQL("start_context_projection_on", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(
      std::vector<Row> rows,
      session.Query(kSnapshot, {base.operation(), base.run()}, Limits{1, 23, 41943040}));
  if (rows.empty()) return std::optional<ContextBaseState>();
  const Row& row = rows.front();
  const std::vector<Value> expected = base.snapshotColumns();
  for (size_t i = 0; i < expected.size(); ++i) {
    if (i >= 19 && i <= 21) continue;  // the cache state, checked below
    if (i == 12) {
      const std::string* json = std::get_if<std::string>(&row[i]);
      base::Result<std::string> normal =
          json != nullptr ? dtoNormalize(*json, "context_snapshot") : base::Result<std::string>(ErrContextBase);
      if (!normal.ok() || *normal != base.snapshot()) return ErrContextBase;
    } else if (i == 22) {
      if (!sameContextDate(row[i], expected[i])) return ErrContextBase;
    } else if (!Same(row[i], expected[i])) {
      return ErrContextBase;
    }
  }
  const std::string* state = std::get_if<std::string>(&row[19]);
  if (state == nullptr || (*state != "valid" && *state != "invalidated")) return ErrContextBase;
  if (const std::string* at = std::get_if<std::string>(&row[20])) {
    if (!parseStoredTime(*at)) return ErrData;
  } else if (!sqlcipher::IsNull(row[20])) {
    return ErrContextBase;
  }
  if (!sqlcipher::IsNull(row[21]) && !std::holds_alternative<std::string>(row[21])) {
    return ErrContextBase;
  }
  QUORVEL_RETURN_IF_ERROR(validateContextFactsOn(session, base));

  const std::string snapshot = std::get<std::string>(row[0]);
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> members, Paged(session, kMembers, snapshot, 9));
  std::vector<std::vector<Value>> sorted = base.members();
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    const std::string& x = std::get<std::string>(a[0]);
    const std::string& y = std::get<std::string>(b[0]);
    return x != y ? x < y : std::get<int64_t>(a[1]) < std::get<int64_t>(b[1]);
  });
  if (members != sorted) return ErrContextBase;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> sources, Paged(session, kSources, snapshot, 14));
  for (Row& source : sources) {
    const std::string* payload = std::get_if<std::string>(&source[13]);
    std::optional<std::string> canonical =
        payload != nullptr ? CanonicalStoredJSON(*payload) : std::nullopt;
    if (!canonical) return ErrContextBase;
    source[13] = *canonical;
  }
  if (sources != base.sources()) return ErrContextBase;

  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> revisions,
                           session.Query(kRevision, {snapshot}, Limits{2, 28, 20971520}));
  if (revisions.size() != 1) return ErrContextBase;
  const std::vector<Value> revision = base.revisionColumns();
  for (size_t i = 0; i < revision.size(); ++i) {
    const Value& stored = revisions[0][i];
    if (i == 17) {
      const std::string* json = std::get_if<std::string>(&stored);
      base::Result<std::string> normal = json != nullptr
                                             ? dtoNormalize(*json, "runner_projection")
                                             : base::Result<std::string>(ErrContextBase);
      if (!normal.ok() || *normal != base.projection()) return ErrContextBase;
    } else if (i == 23 || i == 24 || i == 25 || i == 27) {
      if (!sameContextDate(stored, revision[i])) return ErrContextBase;
    } else if (!Same(stored, revision[i])) {
      return ErrContextBase;
    }
  }
  return std::optional<ContextBaseState>(ContextBaseState{*state});
}

base::Result<bool> Store::PersistContextBase(const base::Context& ctx, const ContextBase& base,
                                             base::Time now) {
  if (!base.prepared() || !validStoreTime(now)) return ErrContextBase;
  static const std::string kScope =
      conversationSQL("validate_context_operation_scope_on", "SELECT");
  static const std::string kExists =
      conversationSQL("persist_context_operation_base", "SELECT EXISTS");
  static const std::string kSnapshot =
      conversationSQL("persist_context_operation_base", "INSERT INTO conversation_snapshots");
  static const std::string kMember =
      conversationSQL("insert_conversation_snapshot_members_on", "INSERT");
  static const std::string kSource =
      conversationSQL("insert_conversation_snapshot_sources_on", "INSERT");
  static const std::string kRevision = conversationSQL("insert_start_context_revision_on", "INSERT");
  bool inserted = false;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> scope,
                             s.Query(kScope, {base.operation()}, Limits{1, 3, 65536}));
    if (scope.size() != 1 ||
        !Same(scope[0][0], Value(dtoText(base.field("account_id")))) ||
        !Same(scope[0][1], Value(dtoText(base.field("chat_id")))) ||
        !Same(scope[0][2], Value(dtoText(base.field("agent_id"))))) {
      return ErrContextBase;
    }
    QUORVEL_RETURN_IF_ERROR(validateContextFactsOn(s, base));
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ContextBaseState> stored, contextBaseForOn(s, base));
    if (stored) return base::Status();
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> exists,
                             s.Query(kExists, {base.operation()}, Limits{1, 1, 64}));
    const int64_t* other = exists.size() == 1 ? std::get_if<int64_t>(&exists[0][0]) : nullptr;
    if (other == nullptr) return ErrContextBase;
    if (*other != 0) QUORVEL_RETURN_IF_ERROR(validateRetryStartOn(s, base.operation(), base.run(), now));
    auto once = [](base::Result<int64_t> changed) -> base::Status {
      if (!changed.ok()) return changed.status();
      return *changed == 1 ? base::Status() : base::Status(ErrContextBase);
    };
    std::vector<Value> row = base.snapshotColumns();
    row.insert(row.begin(), Value(base.operation()));
    QUORVEL_RETURN_IF_ERROR(once(s.Exec(kSnapshot, row)));
    const Value snapshot(dtoText(base.field("snapshot_id")));
    for (const auto* rows : {&base.members(), &base.sources()}) {
      for (std::vector<Value> r : *rows) {
        r.insert(r.begin(), snapshot);
        QUORVEL_RETURN_IF_ERROR(once(s.Exec(rows == &base.members() ? kMember : kSource, r)));
      }
    }
    std::vector<Value> revision = base.revisionColumns();
    revision.push_back(snapshot);
    QUORVEL_RETURN_IF_ERROR(once(s.Exec(kRevision, revision)));
    QUORVEL_ASSIGN_OR_RETURN(stored, contextBaseForOn(s, base));
    if (!stored) return ErrContextBase;
    inserted = true;
    return base::Status();
  }));
  return inserted;
}

base::Result<std::optional<ContextBaseState>> Store::ContextBaseFor(const base::Context& ctx,
                                                                    const ContextBase& base) {
  if (!base.prepared()) return ErrContextBase;
  std::optional<ContextBaseState> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, contextBaseForOn(s, base));
    return base::Status();
  }));
  return out;
}

base::Status Store::ValidateRunnerStartContext(const base::Context& ctx,
                                               const v1::StartRequest& start,
                                               const v1::StartProjectionAck& ack,
                                               const ContextBase& base) {
  if (!base.prepared() || !validateSourceStartProjection(start, ack).ok()) return ErrContextBase;
  base::Result<std::string> bytes = canonicalStartBytes(start);
  if (!bytes.ok() || *bytes != base.request()) return ErrContextBase;
  base::Result<std::string> preimage = domain::FullCodexProjectionPreimage(&ack);
  if (!preimage.ok() || *preimage != base.projection()) return ErrContextBase;
  return view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<RunnerStartRecord> record,
                             runnerStartForOn(s, start, *bytes));
    if (!record || record->Lifecycle != "projected" || !record->Acknowledgement ||
        !sameStartAck(*record->Acknowledgement, ack)) {
      return ErrContextBase;
    }
    QUORVEL_ASSIGN_OR_RETURN(std::optional<ContextBaseState> stored, contextBaseForOn(s, base));
    if (!stored) return ErrContextBase;
    return base::Status();
  });
}

}  // namespace quorvel::corestore
