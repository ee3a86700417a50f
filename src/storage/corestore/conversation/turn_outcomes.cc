#include "storage/corestore/conversation/turn_outcomes.h"

#include "runner/domain/failure.h"
#include "storage/corestore/errors.h"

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


}  // namespace quorvel::corestore
