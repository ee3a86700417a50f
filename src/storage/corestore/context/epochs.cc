#include "storage/corestore/context/epochs.h"

#include <limits>

#include "base/json_reader.h"
#include "base/text.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr size_t kLabelMax = 4096;
constexpr size_t kFingerprintMax = 8192;
constexpr uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr std::string_view kFingerprintChanged = "worker or prompt fingerprint changed";

bool KeyPart(std::string_view text) {
  return !base::TrimSpace(text).empty() && base::json::ValidUTF8(text) && text.size() <= kLabelMax;
}

bool Worker(std::string_view worker) { return KeyPart(worker); }

bool Fingerprint(std::string_view fingerprint) {
  return base::json::ValidUTF8(fingerprint) && fingerprint.size() <= kFingerprintMax;
}

bool OptionalLabel(const std::optional<std::string>& text) {
  return !text || (base::json::ValidUTF8(*text) && text->size() <= kLabelMax);
}

std::vector<Value> KeyArgs(const ThreadContext& key) {
  return {key.Account, key.Chat, key.Agent, key.DelegationTarget};
}

}  // namespace

bool validThreadContext(const ThreadContext& key) {
  return KeyPart(key.Account) && KeyPart(key.Chat) && KeyPart(key.Agent) &&
         base::json::ValidUTF8(key.DelegationTarget) && key.DelegationTarget.size() <= kLabelMax;
}

base::Result<std::optional<ContextEpoch>> currentContextOn(Session& session,
                                                           const ThreadContext& key) {
  static const std::string kSQL =
      conversationSQL("reserve_context_epoch", "SELECT epoch,worker_id");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, KeyArgs(key), Limits{1, 8, 65536}));
  if (rows.empty()) return std::optional<ContextEpoch>();
  const Row& row = rows.front();
  auto text = [&](size_t i) { return std::get_if<std::string>(&row[i]); };
  auto optional_text = [&](size_t i, std::optional<std::string>* out) {
    if (sqlcipher::IsNull(row[i])) return true;
    if (text(i) == nullptr || !base::json::ValidUTF8(*text(i))) return false;
    *out = *text(i);
    return true;
  };
  ContextEpoch epoch;
  epoch.Key = key;
  const int64_t* number = std::get_if<int64_t>(&row[0]);
  if (number == nullptr || *number <= 0 || text(1) == nullptr || text(4) == nullptr ||
      text(5) == nullptr || text(6) == nullptr || text(7) == nullptr ||
      !optional_text(2, &epoch.CodexThreadID) ||
      !optional_text(3, &epoch.ProjectedThroughTransportID)) {
    return ErrData;
  }
  std::optional<base::Time> created = parseStoredTime(*text(6));
  std::optional<base::Time> updated = parseStoredTime(*text(7));
  if (!created || !updated || !base::json::ValidUTF8(*text(1)) ||
      !base::json::ValidUTF8(*text(4)) || !oneOf(*text(5), {"reserved", "active"}) ||
      !Worker(*text(1))) {
    return ErrData;
  }
  epoch.Epoch = static_cast<uint64_t>(*number);
  epoch.WorkerID = *text(1);
  epoch.PromptFingerprint = *text(4);
  epoch.State = *text(5);
  epoch.CreatedAt = *created;
  epoch.UpdatedAt = *updated;
  return std::optional<ContextEpoch>(std::move(epoch));
}

base::Result<bool> commitContextEpochOn(Session& session, const std::optional<std::string>& thread,
                                        const std::optional<std::string>& projected,
                                        base::Time now, const ContextEpoch& expected) {
  static const std::string kMessage =
      conversationSQL("commit_provider_context_epoch", "SELECT EXISTS");
  static const std::string kUpdate =
      conversationSQL("commit_provider_context_epoch", "UPDATE codex_context_epochs");
  static const std::string kRemember =
      conversationSQL("commit_provider_context_epoch", "INSERT INTO codex_threads");
  static const std::string kForget =
      conversationSQL("commit_provider_context_epoch", "DELETE FROM codex_threads");
  const ThreadContext& key = expected.Key;
  const std::string now_text = stamp(now);
  if (projected) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> found,
                             scalarRows(session, kMessage, {key.Account, key.Chat, *projected}));
    const int64_t* exists = found.size() == 1 ? std::get_if<int64_t>(&found[0][0]) : nullptr;
    if (exists == nullptr || *exists != 1) return ErrData;
  }
  std::vector<Value> args{nullable(thread), nullable(projected), now_text};
  for (Value& v : KeyArgs(key)) args.push_back(std::move(v));
  args.insert(args.end(), {static_cast<int64_t>(expected.Epoch), expected.WorkerID,
                           expected.PromptFingerprint});
  QUORVEL_ASSIGN_OR_RETURN(int64_t updated, session.Exec(kUpdate, args));
  if (updated == 0) return false;
  if (updated != 1) return ErrData;
  if (thread) {
    std::vector<Value> row = KeyArgs(key);
    row.insert(row.end(), {*thread, expected.PromptFingerprint, now_text});
    QUORVEL_ASSIGN_OR_RETURN(int64_t remembered, session.Exec(kRemember, row));
    if (remembered != 1) return ErrData;
  } else {
    QUORVEL_RETURN_IF_ERROR(session.Exec(kForget, KeyArgs(key)).status());
  }
  return true;
}

base::Status rotateBoundContextEpochOn(Session& session, const ThreadContext& key, uint64_t epoch,
                                       std::string_view reason, base::Time now,
                                       const base::Sentinel& error) {
  QUORVEL_ASSIGN_OR_RETURN(std::optional<ContextEpoch> current, currentContextOn(session, key));
  if (!current || current->Epoch != epoch) return base::Status();
  static const std::string kRotate =
      conversationSQL("rotate_context_epoch", "UPDATE codex_context_epochs") + " AND epoch=?";
  std::vector<Value> args{std::string(reason), stamp(now)};
  for (Value& v : KeyArgs(key)) args.push_back(std::move(v));
  args.emplace_back(static_cast<int64_t>(epoch));
  QUORVEL_ASSIGN_OR_RETURN(int64_t rotated, session.Exec(kRotate, args));
  if (rotated != 1) return error;
  return base::Status();
}

// ---- Store operations ----

base::Result<std::optional<ContextEpoch>> Store::CurrentContextEpoch(const base::Context& ctx,
                                                                     const ThreadContext& key) {
  if (!validThreadContext(key)) return ErrData;
  std::optional<ContextEpoch> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, currentContextOn(s, key));
    return base::Status();
  }));
  return out;
}

base::Result<ContextEpoch> Store::ReserveContextEpoch(const base::Context& ctx,
                                                      std::string_view worker,
                                                      std::string_view fingerprint,
                                                      const ThreadContext& key, base::Time now) {
  if (!validThreadContext(key) || !Worker(worker) || !Fingerprint(fingerprint) ||
      !validStoreTime(now)) {
    return ErrData;
  }
  static const std::string kRotate =
      conversationSQL("rotate_context_epoch", "UPDATE codex_context_epochs");
  static const std::string kHighest = conversationSQL("reserve_context_epoch", "SELECT COALESCE");
  static const std::string kCarried =
      conversationSQL("reserve_context_epoch", "SELECT codex_thread_id,projected_through");
  static const std::string kAdopted =
      conversationSQL("reserve_context_epoch", "SELECT codex_thread_id FROM codex_threads");
  static const std::string kInsert =
      conversationSQL("reserve_context_epoch", "INSERT INTO codex_context_epochs");
  const std::string w(worker);
  const std::string fp(fingerprint);
  const std::string now_text = stamp(now);
  std::optional<ContextEpoch> out;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(out, currentContextOn(s, key));
    if (out && out->WorkerID == w && out->PromptFingerprint == fp) return base::Status();
    std::vector<Value> rotate{std::string(kFingerprintChanged), now_text};
    for (Value& v : KeyArgs(key)) rotate.push_back(std::move(v));
    QUORVEL_RETURN_IF_ERROR(s.Exec(kRotate, rotate).status());
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> highest, scalarRows(s, kHighest, KeyArgs(key)));
    const int64_t* top = highest.size() == 1 ? std::get_if<int64_t>(&highest[0][0]) : nullptr;
    if (top == nullptr || *top < 0 || static_cast<uint64_t>(*top) >= kMaxSigned) return ErrData;
    const int64_t next = *top + 1;
    Value thread, projected;
    std::vector<Value> previous = KeyArgs(key);
    previous.insert(previous.end(), {next - 1, std::string(kRestartRotation), w, fp});
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> carried, scalarRows(s, kCarried, previous));
    if (!carried.empty()) {
      if (!std::holds_alternative<std::string>(carried[0][0]) ||
          (!sqlcipher::IsNull(carried[0][1]) &&
           !std::holds_alternative<std::string>(carried[0][1]))) {
        return ErrData;
      }
      thread = carried[0][0];
      projected = carried[0][1];
    } else if (next == 1) {
      std::vector<Value> adopt = KeyArgs(key);
      adopt.push_back(fp);
      QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> adopted, scalarRows(s, kAdopted, adopt));
      if (!adopted.empty()) {
        if (!std::holds_alternative<std::string>(adopted[0][0])) return ErrData;
        thread = adopted[0][0];
      }
    }
    std::vector<Value> insert = KeyArgs(key);
    insert.insert(insert.end(),
                  {next, w, thread, projected, fp,
                   std::string(sqlcipher::IsNull(thread) ? "reserved" : "active"), now_text,
                   now_text});
    QUORVEL_ASSIGN_OR_RETURN(int64_t inserted, s.Exec(kInsert, insert));
    if (inserted != 1) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(out, currentContextOn(s, key));
    if (!out || out->Epoch != static_cast<uint64_t>(next) || out->WorkerID != w ||
        out->PromptFingerprint != fp) {
      return ErrData;
    }
    return base::Status();
  }));
  return std::move(*out);
}

base::Result<bool> Store::CommitContextEpoch(const base::Context& ctx,
                                             const std::optional<std::string>& thread,
                                             const std::optional<std::string>& projected,
                                             base::Time now, const ContextEpoch& expected) {
  if (!validThreadContext(expected.Key) || expected.Epoch < 1 || expected.Epoch > kMaxSigned ||
      !Worker(expected.WorkerID) || !Fingerprint(expected.PromptFingerprint) ||
      !validStoreTime(now) || !OptionalLabel(thread) || !OptionalLabel(projected)) {
    return ErrData;
  }
  bool changed = false;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(changed, commitContextEpochOn(s, thread, projected, now, expected));
    return base::Status();
  }));
  return changed;
}

base::Result<bool> Store::RotateContextEpoch(const base::Context& ctx, std::string_view reason,
                                             base::Time now, const ThreadContext& key) {
  if (!validThreadContext(key) || !Fingerprint(reason) || !validStoreTime(now)) return ErrData;
  static const std::string kRotate =
      conversationSQL("rotate_context_epoch", "UPDATE codex_context_epochs");
  int64_t changed = 0;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    std::vector<Value> args{std::string(reason), stamp(now)};
    for (Value& v : KeyArgs(key)) args.push_back(std::move(v));
    QUORVEL_ASSIGN_OR_RETURN(changed, s.Exec(kRotate, args));
    return base::Status();
  }));
  return changed > 0;
}

}  // namespace quorvel::corestore
