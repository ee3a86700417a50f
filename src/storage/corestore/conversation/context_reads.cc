#include <algorithm>

#include "storage/corestore/catalogs.h"
#include "storage/corestore/conversation/reads.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/tasks/background_branches.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {
namespace {

constexpr int64_t kRecentContextMax = 10000;
constexpr int64_t kDisplayHistoryMax = 1001;
constexpr Limits kMessagesPage(int64_t rows) { return Limits{rows, 7, 40 * 1024 * 1024}; }

const std::vector<std::string_view> kThinkLevels = {"minimal", "low",  "medium", "high",
                                                    "xhigh",   "max", "ultra"};

// A single optional text cell of a one-row read; `ErrData` for another type.
base::Result<std::optional<std::string>> OptionalCell(Session& session, const std::string& sql,
                                                      const std::vector<Value>& args) {
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(session, sql, args));
  if (rows.empty() || sqlcipher::IsNull(rows[0][0])) return std::optional<std::string>();
  const std::string* text = std::get_if<std::string>(&rows[0][0]);
  if (text == nullptr) return ErrData;
  return std::optional<std::string>(*text);
}

base::Result<std::vector<MessageEnvelope>> Envelopes(std::string_view account,
                                                     std::string_view chat,
                                                     const std::vector<Row>& rows) {
  std::vector<MessageEnvelope> out;
  out.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {  // oldest first
    QUORVEL_ASSIGN_OR_RETURN(MessageEnvelope m, storedContextMessage(account, chat, *it));
    out.push_back(std::move(m));
  }
  return out;
}

bool Unsigned32(const Value& v, uint32_t* out) {
  const int64_t* i = std::get_if<int64_t>(&v);
  if (i == nullptr || *i < 0 || *i > 4294967295) return false;
  *out = static_cast<uint32_t>(*i);
  return true;
}

bool Unsigned64(const Value& v, uint64_t* out) {
  const int64_t* i = std::get_if<int64_t>(&v);
  if (i == nullptr || *i < 0) return false;
  *out = static_cast<uint64_t>(*i);
  return true;
}

}  // namespace

base::Result<ConversationVoiceProfile> voiceProfileOn(Session& session, std::string_view account,
                                                      std::string_view chat,
                                                      std::string_view agent) {
  static const std::string kSQL = conversationSQL("voice_profile_on", "SELECT");
  ConversationVoiceProfile profile;
  base::Result<std::vector<Row>> rows = session.Query(
      kSQL, {std::string(account), std::string(chat), std::string(agent)}, Limits{1, 1, 1048576});
  if (!rows.ok()) return std::move(rows).error();
  if (rows->empty()) return profile;
  const std::string* json = std::get_if<std::string>(&(*rows)[0][0]);
  if (json == nullptr) return ErrData;
  base::Result<MemberMap> members =
      sourceFields(*json, {{"language", false}, {"voice_id", false}, {"mode", true}});
  if (!members.ok() || members->at("mode") == "null") return ErrData;
  for (auto [name, field] : {std::pair<const char*, std::optional<std::string>*>{
                                 "language", &profile.Language},
                             {"voice_id", &profile.VoiceID}}) {
    auto it = members->find(name);
    if (it == members->end() || it->second == "null") continue;
    base::Result<std::string> text = decodeText(it->second);
    if (!text.ok()) return ErrData;
    *field = std::move(text).value();
  }
  base::Result<std::string> mode = decodeText(members->at("mode"));
  if (!mode.ok() || !oneOf(*mode, {"off", "incoming", "always"})) return ErrData;
  profile.Mode = std::move(mode).value();
  return profile;
}

base::Result<bool> conversationOwnerPrivateOn(Session& session, std::string_view run) {
  if (normalizedUUID(run) != run) return ErrData;
  static const std::string kSQL = conversationSQL("conversation_owner_private_on", "SELECT");
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                           session.Query(kSQL, {std::string(run)}, Limits{1, 1, 1024}));
  const int64_t* answer = rows.size() == 1 ? std::get_if<int64_t>(&rows[0][0]) : nullptr;
  if (answer == nullptr || (*answer != 0 && *answer != 1)) return ErrData;
  return *answer == 1;
}

// ---- Store operations ----

base::Result<ConversationSettings> Store::ConversationSettings(const base::Context& ctx,
                                                               std::string_view account,
                                                               std::string_view chat,
                                                               std::string_view agent) {
  static const std::string kModel = conversationSQL("conversation_settings", "SELECT model");
  static const std::string kThink = conversationSQL("conversation_settings", "SELECT think");
  corestore::ConversationSettings settings;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    const std::vector<Value> args{std::string(account), std::string(chat), std::string(agent)};
    QUORVEL_ASSIGN_OR_RETURN(settings.Model, OptionalCell(s, kModel, args));
    QUORVEL_ASSIGN_OR_RETURN(settings.Think, OptionalCell(s, kThink, args));
    if (settings.Think) {
      std::string& think = *settings.Think;
      // Only ASCII letters are folded; anything else must already be one of the levels.
      for (char& c : think) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (!oneOf(think, kThinkLevels)) return ErrData;
    }
    return base::Status();
  }));
  return settings;
}

base::Result<std::vector<MessageEnvelope>> Store::RecentContextThrough(const base::Context& ctx,
                                                                       std::string_view account,
                                                                       std::string_view chat,
                                                                       std::string_view source,
                                                                       int64_t limit) {
  if (limit < 0 || limit > kRecentContextMax) return ErrData;
  static const std::string kSource = conversationSQL("recent_context_through", "SELECT id");
  static const std::string kRecent = conversationSQL("recent_context_through", "SELECT transport");
  std::vector<MessageEnvelope> messages;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> found,
        s.Query(kSource, {std::string(account), std::string(chat), std::string(source)},
                Limits{1, 4, 1048576}));
    if (found.size() != 1) return ErrData;
    const int64_t* id = std::get_if<int64_t>(&found[0][0]);
    const std::string* at = std::get_if<std::string>(&found[0][1]);
    if (id == nullptr || at == nullptr) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kRecent, {std::string(account), std::string(chat), *at, *id, limit},
                kMessagesPage(limit)));
    QUORVEL_ASSIGN_OR_RETURN(messages, Envelopes(account, chat, rows));
    return base::Status();
  }));
  return messages;
}

base::Result<std::vector<MessageEnvelope>> Store::ConversationHistoryForDisplay(
    const base::Context& ctx, std::string_view account, std::string_view chat, bool local,
    const std::optional<std::string>& before, int64_t limit) {
  if (limit < 0 || limit > kDisplayHistoryMax) return ErrData;
  static const std::string kSQL = conversationSQL("conversation_history_for_display", "SELECT");
  const int64_t everything = local && account == "local" ? 1 : 0;
  std::vector<MessageEnvelope> messages;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows,
                             s.Query(kSQL,
                                     {std::string(account), std::string(chat), everything,
                                      nullable(before), limit},
                                     kMessagesPage(limit)));
    QUORVEL_ASSIGN_OR_RETURN(messages, Envelopes(account, chat, rows));
    return base::Status();
  }));
  return messages;
}

base::Result<ConversationVoiceProfile> Store::ConversationVoiceProfile(const base::Context& ctx,
                                                                       std::string_view account,
                                                                       std::string_view chat,
                                                                       std::string_view agent) {
  corestore::ConversationVoiceProfile profile;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(profile, voiceProfileOn(s, account, chat, agent));
    return base::Status();
  }));
  return profile;
}

base::Result<std::vector<ConversationBranchSummary>> Store::ConversationBranches(
    const base::Context& ctx, std::string_view account, std::string_view chat,
    std::string_view agent) {
  static const std::string kSQL = conversationSQL("conversation_branches", "SELECT");
  std::vector<ConversationBranchSummary> branches;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    branches.clear();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kSQL, {std::string(account), std::string(chat), std::string(agent)},
                Limits{100000, 1, 64 * 1024 * 1024}));
    for (const Row& row : rows) {
      const std::string* json = std::get_if<std::string>(&row[0]);
      if (json == nullptr) return ErrData;
      QUORVEL_ASSIGN_OR_RETURN(BackgroundBranch branch, decodeBackgroundBranch(*json));
      branches.push_back(ConversationBranchSummary{branch.ID, branch.Title, branch.Current,
                                                   branch.Archived, branch.UpdatedAt});
    }
    return base::Status();
  }));
  return branches;
}

base::Result<std::vector<ConversationMediaReference>> Store::RecentConversationMedia(
    const base::Context& ctx, std::string_view account, std::string_view chat, uint32_t limit) {
  if (account.empty() || chat.empty() || limit < 1 || limit > 50) return ErrData;
  static const std::string kSQL = conversationSQL("recent_conversation_media", "SELECT");
  std::vector<ConversationMediaReference> media;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    media.clear();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<Row> rows,
        s.Query(kSQL, {std::string(account), std::string(chat), static_cast<int64_t>(limit)},
                Limits{limit, 10, 1048576}));
    for (const Row& row : rows) {
      ConversationMediaReference ref;
      const std::string* transport = std::get_if<std::string>(&row[0]);
      const std::string* sender = std::get_if<std::string>(&row[1]);
      const std::string* at = std::get_if<std::string>(&row[2]);
      const std::string* digest = std::get_if<std::string>(&row[3]);
      const std::string* type = std::get_if<std::string>(&row[4]);
      if (transport == nullptr || sender == nullptr || at == nullptr || digest == nullptr ||
          type == nullptr) {
        return ErrData;
      }
      std::optional<base::Time> time = parseStoredTime(*at);
      if (!time || !Unsigned32(row[5], &ref.Image.Ordinal) ||
          !Unsigned64(row[6], &ref.Image.SourceRevision) || !Unsigned64(row[7], &ref.Image.Size) ||
          !Unsigned32(row[8], &ref.Image.Width) || !Unsigned32(row[9], &ref.Image.Height)) {
        return ErrData;
      }
      ref.Image.TransportID = *transport;
      ref.Image.Digest = *digest;
      ref.Image.MIMEType = *type;
      ref.SenderID = *sender;
      ref.Timestamp = *time;
      media.push_back(std::move(ref));
    }
    return base::Status();
  }));
  return media;
}

base::Result<bool> Store::ConversationOwnerPrivate(const base::Context& ctx, std::string_view run) {
  if (normalizedUUID(run) != run) return ErrData;
  bool owner_private = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(owner_private, conversationOwnerPrivateOn(s, run));
    return base::Status();
  }));
  return owner_private;
}

base::Result<bool> Store::ConversationRecoveryRequired(const base::Context& ctx) {
  static const std::string kSQL = conversationSQL("conversation_recovery_required", "SELECT");
  bool required = false;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> rows, scalarRows(s, kSQL, {}));
    const int64_t* answer = rows.size() == 1 ? std::get_if<int64_t>(&rows[0][0]) : nullptr;
    if (answer == nullptr) return ErrRunJournal;
    required = *answer != 0;
    return base::Status();
  }));
  return required;
}

}  // namespace quorvel::corestore
