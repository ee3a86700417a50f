// Provider cooldowns: after a failure that says the provider cannot serve now, later runs
// skip its account or model until the cooldown ends; then one run at a time probes it.
#include <limits>

#include "storage/corestore/catalogs.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/reasoning/millis.h"
#include "storage/corestore/reasoning/reasoning.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::corestore {
namespace {

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

int64_t SaturatingAdd(int64_t a, int64_t b) { return b > 0 && a > kForever - b ? kForever : a + b; }

int64_t BlockedUntil(const reasoningCooldown& row, std::string_view run) {
  int64_t until = std::max(row.opened, row.until);
  if (!(row.probe && *row.probe == run) && row.probeUntil) until = std::max(until, *row.probeUntil);
  return until;
}

bool CooldownKind(std::string_view kind) {
  return oneOf(kind, {"unavailable", "rate_limited", "quota_exhausted", "authentication"});
}

// The keys of an entry for a run that must be a canonical identifier.
base::Result<std::pair<std::string, std::string>> GateKeys(const ReasoningEntry& entry,
                                                           std::string_view run) {
  base::Result<std::pair<std::string, std::string>> keys = reasoningCooldownKeys(entry);
  if (!keys.ok() || !lowerUUID(run)) return ErrReasoningChain;
  return keys;
}

}  // namespace

base::Result<std::pair<std::string, std::string>> reasoningCooldownKeys(
    const ReasoningEntry& entry) {
  if (!reasoningEntryWire(entry, nullptr).ok()) return ErrReasoningChain;
  return std::make_pair("account:\"" + entry.Provider + "\"", "model:" + entry.Target());
}

base::Result<std::optional<reasoningCooldown>> reasoningCooldownOn(Session& session,
                                                                   std::string_view key) {
  static const std::string kSQL = jobSQL("cooldown_on", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {std::string(key)}, Limits{1, 5, 8192}));
  if (rows.empty()) return std::optional<reasoningCooldown>();
  const Row& r = rows.front();
  const std::string* failure = std::get_if<std::string>(&r[0]);
  const int64_t* opened = std::get_if<int64_t>(&r[1]);
  const int64_t* until = std::get_if<int64_t>(&r[2]);
  if (failure == nullptr || opened == nullptr || until == nullptr) return ErrReasoningChain;
  QUORVEL_ASSIGN_OR_RETURN(std::string normal, dtoNormalize(*failure, "provider_failure"));
  auto members = dtoMap(normal);
  reasoningCooldown row;
  row.failure = ReasoningFailure{dtoText(members["kind"]), dtoText(members["scope"])};
  if (row.failure.Kind.empty() || row.failure.Scope.empty()) return ErrReasoningChain;
  row.opened = *opened;
  row.until = *until;
  if (!sqlcipher::IsNull(r[3])) {
    const std::string* probe = std::get_if<std::string>(&r[3]);
    if (probe == nullptr) return ErrReasoningChain;
    row.probe = *probe;
  }
  if (!sqlcipher::IsNull(r[4])) {
    const int64_t* probe_until = std::get_if<int64_t>(&r[4]);
    if (probe_until == nullptr) return ErrReasoningChain;
    row.probeUntil = *probe_until;
  }
  return std::optional<reasoningCooldown>(std::move(row));
}

base::Status settleReasoningProviderOn(Session& session, const ReasoningEntry& entry,
                                       std::string_view run,
                                       const std::optional<ReasoningFailure>& failure,
                                       std::optional<uint64_t> retry_after, base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(auto keys, GateKeys(entry, run));
  static const std::vector<std::string> kSQL = jobStatements("settle_reasoning_provider", 3);
  const int64_t now_ms = reasoningMS(now);
  if (!failure) {
    return session.Exec(kSQL[2], {keys.first, keys.second, std::string(run)}).status();
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string written, failure->JSON());
  QUORVEL_ASSIGN_OR_RETURN(std::string stored, dtoNormalize(written, "provider_failure"));
  if (!CooldownKind(failure->Kind)) return base::Status();
  const std::string& key =
      failure->Scope == "account" || failure->Scope == "adapter" ? keys.first : keys.second;
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(session, kSQL[0], {key}));
  int64_t count = 1;
  if (!rows.empty()) {
    const int64_t* stored_count = std::get_if<int64_t>(&rows[0][0]);
    if (stored_count == nullptr) return ErrReasoningChain;
    count = std::min<int64_t>(*stored_count + 1, 5);
  }
  const uint64_t seconds =
      retry_after ? *retry_after : std::min<uint64_t>(60ULL << (count - 1), 900);
  int64_t until = kForever;
  const bool permanent = failure->Kind == "authentication" ||
                         (failure->Kind == "quota_exhausted" && entry.Provider == "openrouter");
  if (!permanent && seconds <= 9223372036854775ULL) {
    until = SaturatingAdd(now_ms, static_cast<int64_t>(seconds) * 1000);
  }
  return session.Exec(kSQL[1], {key, stored, count, now_ms, until}).status();
}

base::Status settleRecordedReasoningProviderWithRetryAfterOn(
    Session& session, const ReasoningEntry& entry, std::string_view run,
    const std::optional<ReasoningFailure>& failure, std::optional<uint64_t> retry_after,
    base::Time observed) {
  QUORVEL_ASSIGN_OR_RETURN(auto keys, reasoningCooldownKeys(entry));
  const int64_t observed_ms = reasoningMS(observed);
  for (const std::string& key : {keys.first, keys.second}) {
    QUORVEL_ASSIGN_OR_RETURN(std::optional<reasoningCooldown> row,
                             reasoningCooldownOn(session, key));
    if (row && row->opened >= observed_ms) return base::Status();  // a newer failure is recorded
  }
  return settleReasoningProviderOn(session, entry, run, failure, retry_after, observed);
}

base::Status settleRecordedReasoningProviderOn(Session& session, const ReasoningEntry& entry,
                                               std::string_view run,
                                               const std::optional<ReasoningFailure>& failure,
                                               base::Time observed) {
  return settleRecordedReasoningProviderWithRetryAfterOn(session, entry, run, failure, std::nullopt,
                                                         observed);
}

base::Result<std::optional<ReasoningFailure>> Store::ReasoningProviderGate(
    const base::Context& ctx, const ReasoningEntry& entry, std::string_view run, base::Time now) {
  QUORVEL_ASSIGN_OR_RETURN(auto keys, GateKeys(entry, run));
  static const std::vector<std::string> kSQL = jobStatements("reasoning_provider_gate", 2);
  const int64_t now_ms = reasoningMS(now);
  std::optional<ReasoningFailure> blocked;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    blocked.reset();
    std::vector<std::string> probed;
    for (const std::string& key : {keys.first, keys.second}) {
      QUORVEL_ASSIGN_OR_RETURN(std::optional<reasoningCooldown> row, reasoningCooldownOn(s, key));
      if (!row) continue;
      if (now_ms < BlockedUntil(*row, run)) {
        blocked = row->failure;
        return base::Status();
      }
      probed.push_back(key);
    }
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> chain, scalarRows(s, kSQL[0], {std::string(run)}));
    int64_t hold = SaturatingAdd(now_ms, 60000);
    if (!chain.empty()) {
      const int64_t* deadline = std::get_if<int64_t>(&chain[0][0]);
      if (deadline == nullptr) return ErrReasoningChain;
      hold = *deadline;
    }
    for (const std::string& key : probed) {
      QUORVEL_RETURN_IF_ERROR(s.Exec(kSQL[1], {std::string(run), hold, key}).status());
    }
    return base::Status();
  }));
  return blocked;
}

base::Status Store::SettleReasoningProvider(const base::Context& ctx, const ReasoningEntry& entry,
                                            std::string_view run,
                                            const std::optional<ReasoningFailure>& failure,
                                            std::optional<uint64_t> retry_after, base::Time now) {
  return update(ctx, [&](Session& s) {
    return settleReasoningProviderOn(s, entry, run, failure, retry_after, now);
  });
}

base::Status Store::ResetReasoningProviderCooldowns(const base::Context& ctx) {
  static const std::string kSQL = jobSQL("reset_reasoning_provider_cooldowns", "DELETE");
  return update(ctx, [](Session& s) { return s.Exec(kSQL, {}).status(); });
}

}  // namespace quorvel::corestore
