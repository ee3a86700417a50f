// Once a result has been proven for a request, the final failure notice the request may
// already have got must not stand: a notice not yet delivered is withdrawn, a delivered one
// is followed by a correction. This is the delivery queue's share of storing a result.
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr char kCorrection[] =
    "Update: the earlier failure notice is no longer current. A result has been saved for this "
    "request; its delivery is tracked separately.";
constexpr char kCorrectionHebrew[] =
    "עדכון: הודעת הכישלון הקודמת אינה עדכנית. נשמרה תוצאה לבקשה הזו; מצב המסירה שלה נבדק בנפרד.";

// True when the text holds a character of the Hebrew block (U+0590 to U+05FF), whose UTF-8
// forms begin with the bytes D6 or D7.
bool HasHebrew(std::string_view text) {
  for (char c : text) {
    if (c == '\xD6' || c == '\xD7') return true;
  }
  return false;
}

bool IntegerOne(const std::vector<Row>& rows) {
  if (rows.size() != 1) return false;
  const int64_t* v = std::get_if<int64_t>(&rows[0][0]);
  return v != nullptr && *v == 1;
}

std::string Quoted(std::string_view text) {
  std::string out;
  sourceString(text, &out);
  return out;
}

}  // namespace

base::Status reconcileProvenResult(Session& session, std::string_view operation_id,
                                   base::Time now) {
  static const std::vector<std::string> kSQL = jobStatements("reconcile_proven_result_on", 4);
  const std::string operation(operation_id);
  const std::string notice_key = "delivery:operation:" + operation + ":request-failed-final";
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> notices,
                           session.Query(kSQL[0], {notice_key}, sqlcipher::Limits{1, 6, 16777216}));
  if (notices.empty()) return base::Status();
  const Row& n = notices[0];
  const std::string* notice_id = std::get_if<std::string>(&n[0]);
  const std::string* account = std::get_if<std::string>(&n[2]);
  const std::string* chat = std::get_if<std::string>(&n[3]);
  const std::string* text = std::get_if<std::string>(&n[4]);
  const std::string* reply_to = std::get_if<std::string>(&n[5]);
  if (notice_id == nullptr || account == nullptr || chat == nullptr || text == nullptr ||
      (!sqlcipher::IsNull(n[5]) && reply_to == nullptr)) {
    return ErrData;
  }
  // The notice may be on its way: its outcome decides, not this result.
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> sending, scalarRows(session, kSQL[1], {operation}));
  if (IntegerOne(sending)) return base::Status();
  QUORVEL_ASSIGN_OR_RETURN(std::vector<Row> delivered,
                           scalarRows(session, kSQL[2], {*notice_id, operation}));
  const std::string now_text = stamp(now);
  if (!IntegerOne(delivered)) {
    return session.Exec(kSQL[3], {now_text, *notice_id}).status();
  }
  const std::string source = "operation:" + operation + ":presentation:failure-correction";
  std::string action =
      taskObject({{"kind", "\"send_text\""},
                  {"mentions", "[]"},
                  {"reply_to", reply_to != nullptr ? Quoted(*reply_to) : "null"},
                  {"reply_to_sender", "null"},
                  {"text", Quoted(HasHebrew(*text) ? kCorrectionHebrew : kCorrection)}});
  std::optional<std::string> payload = CanonicalStoredJSON(taskObject(
      {{"account_id", Quoted(*account)},
       {"action", action},
       {"chat_id", Quoted(*chat)},
       {"delivery_class", "\"final\""},
       {"effect_slot_prefix", "\"request-failure-correction\""},
       {"expires_at", Quoted(notificationDate(base::Time{now.seconds + 86400, now.nanos}))},
       {"logical_message_transport_id", "null"},
       {"source_transport_id", Quoted(source)},
       {"supersession_key", "null"}}));
  if (!payload) return ErrData;
  JobOrigin origin;
  origin.AccountID = *account;
  origin.ChatID = *chat;
  origin.OperationID = operation;
  std::optional<std::string> origin_text = origin.SourceJSON();
  if (!origin_text) return ErrData;
  QUORVEL_ASSIGN_OR_RETURN(
      DurableJob correction,
      NewQueuedJob("delivery", *payload, *origin_text,
                   "delivery:operation:" + operation + ":request-failure-correction", now));
  correction.Queue = "delivery";
  correction.Priority = 100;
  return enqueueOn(session, correction).status();
}

}  // namespace quorvel::corestore
