// Which of the house and agent documents exist, without returning any of their text.
#include <sys/stat.h>

#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/internal/documents.h"
#include "control/configuration/internal/files_state.h"

namespace quorvel::configuration {

using internal::TokenHold;

base::Result<DocumentPresenceMap> Files::DocumentPresence(const base::Context& ctx,
                                                          std::string_view agent) {
  QUORVEL_ASSIGN_OR_RETURN(AgentDocumentMap documents, AgentDocuments(ctx, agent));
  internal::FilesState* s = s_.get();
  QUORVEL_RETURN_IF_ERROR(s->acquire(ctx));
  TokenHold hold(s);
  if (s->pending) return ErrFilesRecovery;
  QUORVEL_RETURN_IF_ERROR(s->currentDirectory());
  DocumentPresenceMap out;
  for (const auto& [key, text] : documents) out[key] = text.has_value();
  out["house"] = false;
  auto house = s->home.Lstat("house.md");
  if (!house.ok()) {
    if (house.error().Is(ErrNotExist)) return out;
    return house.error();
  }
  if (!internal::PrivateDocumentFile(*house)) return ErrSourceBundle;
  out["house"] = true;
  return out;
}

}  // namespace quorvel::configuration
