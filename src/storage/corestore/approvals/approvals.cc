#include "storage/corestore/approvals/approvals.h"

#include "base/json_writer.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

base::Result<std::optional<Approval>> Store::FindApproval(const base::Context& ctx,
                                                          std::string_view key, base::Time) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (key.empty()) return ErrData;
  return std::optional<Approval>();
}

base::Result<std::optional<PostedApprovalPrompt>> Store::ApprovalPromptForTransport(
    const base::Context& ctx, std::string_view account, std::string_view chat,
    std::string_view transport_message) {
  static const std::string kSQL =
      "SELECT approval_id,terminal_at FROM approval_prompts WHERE account_id=? AND chat_id=? AND "
      "transport_message_id=?";
  std::optional<PostedApprovalPrompt> out;
  QUORVEL_RETURN_IF_ERROR(view(ctx, [&](sqlcipher::Session& s) -> base::Status {
    out.reset();
    QUORVEL_ASSIGN_OR_RETURN(
        std::vector<sqlcipher::Row> rows,
        s.Query(kSQL,
                {std::string(account), std::string(chat), std::string(transport_message)},
                sqlcipher::Limits{1, 2, 65536}));
    if (rows.empty()) return base::Status();
    const auto* id = std::get_if<std::string>(&rows[0][0]);
    if (id == nullptr) return ErrData;
    PostedApprovalPrompt prompt{*id, std::nullopt};
    if (!sqlcipher::IsNull(rows[0][1])) {
      const auto* terminal = std::get_if<std::string>(&rows[0][1]);
      if (terminal == nullptr) return ErrData;
      prompt.TerminalAt = *terminal;
    }
    out = std::move(prompt);
    return base::Status();
  }));
  return out;
}

base::Result<ProviderPollAnswerResult> Store::AcceptProviderPollAnswer(
    const base::Context& ctx, std::string_view account, std::string_view update_id,
    std::string_view poll, std::string_view responder, const std::vector<uint32_t>& options,
    base::Time responded_at, base::Time now) {
  if (account.empty() || update_id.empty() || poll.empty() || responder.empty() ||
      !validStoreTime(responded_at) || !validStoreTime(now)) {
    return ErrData;
  }
  base::json::Writer w;
  w.BeginArray();
  for (uint32_t o : options) w.Uint(o);
  w.EndArray();
  const std::string option_json = w.Take();
  static const std::string kExists =
      "SELECT EXISTS(SELECT 1 FROM provider_poll_answers WHERE account_id=? AND update_id=?)";
  static const std::string kQuestion =
      "SELECT EXISTS(SELECT 1 FROM provider_polls WHERE account_id=? AND poll_id=? AND "
      "interaction_id IS NOT NULL)";
  static const std::string kInsert =
      "INSERT INTO provider_poll_answers(account_id,update_id,poll_id,responder_id,"
      "option_ids_json,created_at) VALUES(?,?,?,?,?,?)";
  ProviderPollAnswerResult result;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](sqlcipher::Session& s) -> base::Status {
    result = {};
    const std::string a(account), u(update_id), p(poll);
    QUORVEL_ASSIGN_OR_RETURN(auto exists, s.Query(kExists, {a, u}, sqlcipher::Limits{1, 1, 64}));
    if (std::get<int64_t>(exists[0][0]) != 0) return base::Status();
    // Answering an agent question needs the interaction store, which comes later; until
    // then such a vote stays with the transport.
    QUORVEL_ASSIGN_OR_RETURN(auto question, s.Query(kQuestion, {a, p}, sqlcipher::Limits{1, 1, 64}));
    if (std::get<int64_t>(question[0][0]) != 0) return ErrPendingControl;
    QUORVEL_RETURN_IF_ERROR(
        s.Exec(kInsert, {a, u, p, std::string(responder), option_json, stamp(now)}).status());
    result.Stored = true;
    return base::Status();
  }));
  return result;
}

}  // namespace quorvel::corestore
