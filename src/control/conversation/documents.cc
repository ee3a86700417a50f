// The house and agent documents of a projection, read from the home directory.

#include <fcntl.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/json_reader.h"
#include "control/conversation/errors.h"
#include "control/conversation/presentation.h"
#include "control/conversation/projection.h"

namespace quorvel::conversation {
namespace {

constexpr size_t kDocumentMax = 64 * 1024;

bool ValidAgentID(std::string_view agent) {
  if (agent.empty()) return false;
  for (char c : agent) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The text of one document, nullopt when it does not exist. The open never follows a final
// symbolic link and never blocks (a named pipe cannot stall the reader); the descriptor is
// closed on every path.
base::Result<std::optional<std::string>> readDocument(const base::Context& ctx,
                                                      const std::string& path) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  auto fd = base::fs::OpenPath(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) {
    if (base::fs::IsNotFound(fd.status())) return std::optional<std::string>();
    return ErrPrompt;
  }
  auto st = base::fs::Fstat(fd->get());
  if (!st.ok() || !S_ISREG(st->st_mode) || (st->st_mode & 077) != 0 ||
      st->st_size > static_cast<off_t>(kDocumentMax)) {
    return ErrPrompt;
  }
  auto text = base::fs::ReadAtMost(fd->get(), kDocumentMax + 1);
  if (!text.ok() || text->size() > kDocumentMax || !base::json::ValidUTF8(*text)) {
    return ErrPrompt;
  }
  std::string clean = LogicalAnswer(*text);
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  return std::optional<std::string>(std::move(clean));
}

}  // namespace

base::Status Projection::LoadDocuments(const base::Context& ctx, std::string_view home,
                                       std::string_view agent) {
  if (home.empty() || home.front() != '/' || !ValidAgentID(agent) || agent != agentID_) {
    return ErrPrompt;
  }
  const std::string agent_dir = base::fs::JoinPath(base::fs::JoinPath(home, "agents"), agent);
  QUORVEL_ASSIGN_OR_RETURN(auto house, readDocument(ctx, base::fs::JoinPath(home, "house.md")));
  QUORVEL_ASSIGN_OR_RETURN(auto persona,
                           readDocument(ctx, base::fs::JoinPath(agent_dir, "persona.md")));
  QUORVEL_ASSIGN_OR_RETURN(auto tools,
                           readDocument(ctx, base::fs::JoinPath(agent_dir, "tools.md")));
  QUORVEL_ASSIGN_OR_RETURN(auto heartbeat,
                           readDocument(ctx, base::fs::JoinPath(agent_dir, "heartbeat.md")));

  // Only now that every read succeeded do the documents change.
  conversation::Documents& docs = Input.Documents;
  docs.HousePresent = house.has_value();
  docs.House = docs.OnboardingAllowed ? std::move(house) : std::nullopt;
  docs.Persona = std::move(persona);
  docs.Tools = std::move(tools);
  docs.HeartbeatPresent = heartbeat.has_value();
  return base::Status::Ok();
}

}  // namespace quorvel::conversation
