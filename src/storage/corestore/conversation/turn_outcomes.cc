#include "storage/corestore/conversation/turn_outcomes.h"

#include "runner/domain/failure.h"
#include "storage/corestore/catalogs.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace v1 = experiment::runner::v1;

base::Result<std::shared_ptr<const v1::FullRunFailure>> reconciledConversationFailure(
    const v1::FullRunFailure& failure, std::string_view effects, int64_t attempts) {
  QUORVEL_RETURN_IF_ERROR(domain::FullRunFailureJSON(&failure).status());
  auto out = std::make_shared<v1::FullRunFailure>(failure);
  out->set_retry_disposition(v1::RUN_RETRY_DISPOSITION_RECONCILE_FIRST);
  if (effects == "none") {
    out->set_effect_status(v1::RUN_EFFECT_STATUS_NONE);
    switch (failure.code()) {
      case v1::FAILURE_CODE_PROVIDER_UNAVAILABLE:
      case v1::FAILURE_CODE_RUNTIME_UNAVAILABLE:
        out->set_retry_disposition(attempts > 1 ? v1::RUN_RETRY_DISPOSITION_NONE
                                                : v1::RUN_RETRY_DISPOSITION_AUTOMATIC);
        break;
      case v1::FAILURE_CODE_PROVIDER_REJECTED:
      case v1::FAILURE_CODE_INPUT_INVALID:
        out->set_retry_disposition(v1::RUN_RETRY_DISPOSITION_CALLER_ACTION);
        break;
      case v1::FAILURE_CODE_AUTHENTICATION_REQUIRED:
      case v1::FAILURE_CODE_STORE_UNAVAILABLE:
        out->set_retry_disposition(v1::RUN_RETRY_DISPOSITION_OPERATOR_ACTION);
        break;
      case v1::FAILURE_CODE_CANCELLED:
        out->set_retry_disposition(v1::RUN_RETRY_DISPOSITION_NONE);
        break;
      default:
        break;
    }
  } else if (effects == "unknown") {
    out->set_effect_status(v1::RUN_EFFECT_STATUS_UNKNOWN);
  } else if (effects == "confirmed") {
    out->set_effect_status(v1::RUN_EFFECT_STATUS_CONFIRMED);
  } else {
    return ErrRunJournal;
  }
  return std::shared_ptr<const v1::FullRunFailure>(std::move(out));
}

base::Status recordConversationBranchOn(sqlcipher::Session&, const ControlRunRecord&,
                                        const committedConversationText& output, base::Time) {
  if (output.Thread.empty() || output.Turn.empty()) return base::Status();
  return ErrPendingControl;
}


base::Status failConversationJobOn(Session& session, const ControlRunRecord& record, bool queued,
                                   base::Time available, base::Time now, std::string_view reason) {
  const std::string now_text = stamp(now);
  const Value marker = queued ? Value(stamp(available)) : Value();
  const std::string error(reason);
  static const std::vector<std::string> kFail = {
      jobSQL("fail_job_with_followup", "UPDATE jobs SET"),
      jobSQL("fail_job_with_followup", "UPDATE job_attempts"),
      jobSQL("fail_job_with_followup", "UPDATE accepted_operations"),
      jobSQL("fail_job_with_followup", "UPDATE operation_attempts")};
  const std::vector<std::vector<Value>> args = {
      {marker, stamp(queued ? available : now), now_text, error, record.JobID, record.LeaseOwner,
       record.LeaseToken},
      {now_text, error, record.JobID},
      {marker, now_text, error, record.JobID},
      {now_text, error, record.JobID}};
  for (size_t i = 0; i < kFail.size(); ++i) {
    QUORVEL_ASSIGN_OR_RETURN(int64_t changed, session.Exec(kFail[i], args[i]));
    if (changed != 1) return ErrRunJournal;
  }
  return base::Status();
}

}  // namespace quorvel::corestore
