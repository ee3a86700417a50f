// The house document: house.md at the top of the home, replaced by one rename after the new
// text was staged and the previous one copied into the history, and never over a change
// that somebody else made meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/json_reader.h"
#include "base/sha256.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/internal/documents.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/internal/files_state.h"

namespace quorvel::configuration {

using internal::Dir;
using internal::Fd;
using internal::FileID;
using internal::IDOf;
using internal::TokenHold;

namespace {

constexpr size_t kMaxHouseBytes = 65536;

base::Error Failure(base::Error cause, bool activated) {
  return base::Error::OpaqueTyped(HouseDocumentFailure{cause, activated},
                                  "house document persistence failed", {cause});
}

}  // namespace

base::Status Files::PersistHouseDocument(const base::Context& ctx, std::string_view content,
                                         const FenceCheck& check, base::Clock* clock) {
  bool activated = false;
  internal::FilesState* s = s_.get();
  auto fail = [&](base::Error e) { return Failure(std::move(e), activated); };
  std::string text = internal::WithoutBidiControls(content);
  if (!check || !base::json::ValidUTF8(text) || internal::Blank(text) ||
      text.size() > kMaxHouseBytes) {
    return fail(ErrSourceBundle);
  }
  if (text.back() != '\n') text.push_back('\n');
  if (base::Status st = s->acquire(ctx); !st.ok()) return fail(st.error());
  TokenHold hold(s);
  if (s->pending) return fail(ErrFilesRecovery);
  auto currency = [&]() -> base::Status {
    QUORVEL_RETURN_IF_ERROR(check(ctx));
    QUORVEL_RETURN_IF_ERROR(s->currentDirectory());
    struct stat by_path{};
    auto held = s->home.Self();
    if (::lstat(s->home_path.c_str(), &by_path) != 0 || S_ISLNK(by_path.st_mode) || !held.ok() ||
        IDOf(*held) != IDOf(by_path)) {
      return ErrSourceChanged;
    }
    return base::Status();
  };
  if (base::Status st = currency(); !st.ok()) return fail(st.error());
  auto found = s->home.Lstat("house.md");
  std::optional<struct stat> previous;
  if (found.ok()) {
    if (!internal::PrivateDocumentFile(*found)) return fail(ErrSourceBundle);
    previous = *found;
  } else if (!found.error().Is(ErrNotExist)) {
    return fail(found.error());
  }
  const std::string staging = ".house.md.tmp";
  auto created = s->home.CreateExclusive(staging, 0600);
  if (!created.ok()) return fail(created.error());
  Fd file = std::move(created).value();
  auto staged_st = internal::StatOf(file);
  if (!staged_st.ok()) {
    s->home.Unlink(staging).IgnoreError();
    return fail(staged_st.error());
  }
  const FileID staged_id = IDOf(*staged_st);
  // Leaving removes the staging name only while it still is the file made here.
  struct Cleanup {
    internal::FilesState* s;
    FileID id;
    bool armed = true;
    ~Cleanup() {
      if (!armed) return;
      auto st = s->home.Lstat(".house.md.tmp");
      if (st.ok() && IDOf(*st) == id) s->home.Unlink(".house.md.tmp").IgnoreError();
    }
  } cleanup{s, staged_id};
  base::Status result = [&]() -> base::Status {
    QUORVEL_RETURN_IF_ERROR(internal::WriteAll(file, text));
    QUORVEL_RETURN_IF_ERROR(internal::SyncFile(file));
    QUORVEL_RETURN_IF_ERROR(file.Close());
    QUORVEL_RETURN_IF_ERROR(s->point(ctx, "house_staged"));
    std::optional<Dir> state, context, history;
    if (previous) {
      QUORVEL_ASSIGN_OR_RETURN(Fd old, s->home.OpenRead("house.md"));
      auto old_st = internal::StatOf(old);
      if (!old_st.ok() || IDOf(*old_st) != IDOf(*previous) ||
          !internal::PrivateDocumentFile(*old_st)) {
        return ErrSourceChanged;
      }
      QUORVEL_ASSIGN_OR_RETURN(state, s->checkedDir(s->home, "state", true));
      QUORVEL_ASSIGN_OR_RETURN(context, s->checkedDir(*state, "context", true));
      QUORVEL_ASSIGN_OR_RETURN(history, s->checkedDir(*context, "house-history", true));
      for (const Dir* d : {&*state, &*context, &*history}) {
        QUORVEL_ASSIGN_OR_RETURN(struct stat dst, d->Self());
        if (!internal::PrivateDocumentDirectory(dst)) return ErrSourceBundle;
      }
      base::Clock& c = clock != nullptr ? *clock : base::Clock::Real();
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       c.WallNow().time_since_epoch())
                       .count();
      const std::string copy_name = "house-" + std::to_string(nanos) + ".md";
      QUORVEL_ASSIGN_OR_RETURN(Fd copy, history->CreateExclusive(copy_name, 0600));
      QUORVEL_ASSIGN_OR_RETURN(std::string old_text, internal::ReadAll(old, 64 * 1024 * 1024));
      base::Status copied = internal::WriteAll(copy, old_text);
      if (copied.ok()) copied = internal::SyncFile(copy);
      QUORVEL_RETURN_IF_ERROR(base::JoinStatus({std::move(copied), copy.Close()}));
      // The chain must still be the directories held open.
      const std::pair<const Dir*, std::pair<const Dir*, const char*>> chain[] = {
          {&s->home, {&*state, "state"}},
          {&*state, {&*context, "context"}},
          {&*context, {&*history, "house-history"}}};
      for (const auto& [parent, child] : chain) {
        auto by_name = parent->Lstat(child.second);
        auto held = child.first->Self();
        if (!by_name.ok() || !held.ok() || S_ISLNK(by_name->st_mode) ||
            IDOf(*by_name) != IDOf(*held)) {
          return ErrSourceChanged;
        }
      }
    }
    QUORVEL_RETURN_IF_ERROR(currency());
    auto now = s->home.Lstat("house.md");
    if (previous) {
      if (!now.ok() || IDOf(*now) != IDOf(*previous) || !internal::PrivateDocumentFile(*now)) {
        return ErrSourceChanged;
      }
    } else if (now.ok() || !now.error().Is(ErrNotExist)) {
      return ErrSourceChanged;
    }
    auto staged_now = s->home.Lstat(staging);
    if (!staged_now.ok() || IDOf(*staged_now) != staged_id ||
        !internal::PrivateDocumentFile(*staged_now)) {
      return ErrSourceChanged;
    }
    QUORVEL_RETURN_IF_ERROR(s->point(ctx, "house_activate"));
    QUORVEL_RETURN_IF_ERROR(currency());
    QUORVEL_RETURN_IF_ERROR(internal::RenameBetween(s->home, staging, s->home, "house.md"));
    activated = true;
    cleanup.armed = false;
    QUORVEL_RETURN_IF_ERROR(s->point(ctx, "house_activated"));
    return s->home.Sync();
  }();
  if (!result.ok()) return fail(result.error());
  return base::Status();
}

std::string HouseDocumentImplementationDigest() {
  return base::Sha256Hex(internal::HouseDocumentUnit());
}

}  // namespace quorvel::configuration
