// An agent's context documents (persona, tools, heartbeat), read without creating,
// repairing or following anything, and re-verified against concurrent changes.
#include <sys/stat.h>

#include "base/json_reader.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/internal/documents.h"
#include "control/configuration/internal/files_state.h"

namespace quorvel::configuration {

using internal::Dir;
using internal::IDOf;
using internal::TokenHold;

namespace {

constexpr size_t kMaxDocument = 65536;

bool AgentID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<AgentDocumentMap> Files::AgentDocuments(const base::Context& ctx,
                                                     std::string_view agent) {
  internal::FilesState* s = s_.get();
  if (!AgentID(agent)) return ErrSourceBundle;
  QUORVEL_RETURN_IF_ERROR(s->acquire(ctx));
  TokenHold hold(s);
  if (s->pending) return ErrFilesRecovery;
  QUORVEL_RETURN_IF_ERROR(s->currentDirectory());
  AgentDocumentMap out{{"persona", std::nullopt}, {"tools", std::nullopt},
                       {"heartbeat", std::nullopt}};
  auto agents = s->checkedDir(s->home, "agents", false);
  if (!agents.ok()) {
    if (agents.error().Is(ErrNotExist)) return out;
    return agents.error();
  }
  QUORVEL_ASSIGN_OR_RETURN(struct stat agents_st, agents->Self());
  if (!internal::PrivateDocumentDirectory(agents_st)) return ErrSourceBundle;
  auto folder = s->checkedDir(*agents, agent, false);
  if (!folder.ok()) {
    if (folder.error().Is(ErrNotExist)) return out;
    return folder.error();
  }
  QUORVEL_ASSIGN_OR_RETURN(struct stat folder_st, folder->Self());
  if (!internal::PrivateDocumentDirectory(folder_st)) return ErrSourceBundle;
  for (auto& [key, text] : out) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    const std::string name = key + ".md";
    auto file = folder->OpenRead(name);
    if (!file.ok()) {
      if (file.error().Is(ErrNotExist)) continue;
      return ErrSourceBundle;
    }
    auto st = internal::StatOf(*file);
    if (!st.ok() || !internal::PrivateDocumentFile(*st) ||
        static_cast<size_t>(st->st_size) > kMaxDocument) {
      return ErrSourceBundle;
    }
    auto bytes = internal::ReadAll(*file, kMaxDocument);
    file->Close().IgnoreError();
    auto again = folder->Lstat(name);
    if (!bytes.ok() || !again.ok() || S_ISLNK(again->st_mode) || IDOf(*again) != IDOf(*st) ||
        bytes->size() > kMaxDocument || !base::json::ValidUTF8(*bytes)) {
      return ErrSourceChanged;
    }
    text = internal::WithoutBidiControls(*bytes);
  }
  auto folder_again = agents->Lstat(agent);
  auto agents_again = s->home.Lstat("agents");
  if (!folder_again.ok() || !agents_again.ok() || S_ISLNK(folder_again->st_mode) ||
      S_ISLNK(agents_again->st_mode) || IDOf(*folder_again) != IDOf(folder_st) ||
      IDOf(*agents_again) != IDOf(agents_st)) {
    return ErrSourceChanged;
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return out;
}

}  // namespace quorvel::configuration
