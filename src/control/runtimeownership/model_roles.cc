#include "control/runtimeownership/model_roles.h"

#include "base/json_value.h"
#include "control/runtimeownership/errors.h"

namespace quorvel::runtimeownership {

namespace {

base::Result<base::json::Value> Producer(const RuntimeDerivation& derived) {
  auto doc = base::json::Parse(derived.JSON());
  if (!doc.ok() || !doc->is_object()) return ErrStartupAssets;
  return std::move(*doc);
}

const base::json::Value* Path(const base::json::Value& doc, const char* a, const char* b) {
  const base::json::Value* first = doc.Find(a);
  return first && first->is_object() ? first->Find(b) : nullptr;
}

base::Status CommonPreconditions(const base::Context& ctx, PreparedAssetStartup* assets,
                                 const RuntimeDerivation* derived) {
  if (assets == nullptr || assets->closed() || derived == nullptr) return ErrStartupAssets;
  QUORVEL_RETURN_IF_ERROR(assets->Revalidate(ctx));
  if (assets->producer() != derived->JSON()) return ErrStartupAssets;
  return base::Status();
}

}  // namespace

base::Result<bool> TranscriptionWanted(const RuntimeDerivation& derived) {
  QUORVEL_ASSIGN_OR_RETURN(base::json::Value doc, Producer(derived));
  const base::json::Value* t = Path(doc, "speech", "transcription");
  return t != nullptr && t->is_string() && t->text == "whisper";
}

base::Result<bool> ModelWorkerWanted(const RuntimeDerivation& derived) {
  QUORVEL_ASSIGN_OR_RETURN(base::json::Value doc, Producer(derived));
  const base::json::Value* e = Path(doc, "semantic_index", "enabled");
  return !(e != nullptr && e->kind == base::json::Value::Kind::kBool && !e->boolean);
}

base::Result<std::shared_ptr<SupervisedProcess>> StartSupervisorTranscription(
    const base::Context& ctx, PreparedAssetStartup* assets, const RuntimeDerivation* derived) {
  QUORVEL_RETURN_IF_ERROR(CommonPreconditions(ctx, assets, derived));
  QUORVEL_ASSIGN_OR_RETURN(bool wanted, TranscriptionWanted(*derived));
  (void)wanted;  // wanted or not: no release pins the worker program, so transcription is off
  return std::shared_ptr<SupervisedProcess>();
}

base::Result<std::shared_ptr<SupervisedProcess>> StartSupervisorModelWorker(
    const base::Context& ctx, PreparedAssetStartup* assets, const RuntimeDerivation* derived) {
  QUORVEL_RETURN_IF_ERROR(CommonPreconditions(ctx, assets, derived));
  QUORVEL_ASSIGN_OR_RETURN(bool wanted, ModelWorkerWanted(*derived));
  if (!wanted) return std::shared_ptr<SupervisedProcess>();
  return ErrStartupAssets;  // the release pins no model worker
}

}  // namespace quorvel::runtimeownership
