// Editing one configuration source file in place: replaces exactly one file atomically, and
// only while the sources on disk are still the ones the caller read.
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/internal/files_state.h"

namespace quorvel::configuration {

using internal::Dir;
using internal::DiskSources;
using internal::IDOf;
using internal::TokenHold;

namespace {

bool SameBundle(const SourceBundle& a, const SourceBundle& b) {
  return a.SchemaVersion == b.SchemaVersion && a.Files == b.Files && a.SHA256 == b.SHA256;
}

}  // namespace

base::Status Files::EditSourceFile(const base::Context& ctx, std::string_view expected_digest,
                                   const PreparedSource& candidate_in) {
  const PreparedSource candidate = candidate_in;
  internal::FilesState* s = s_.get();
  QUORVEL_RETURN_IF_ERROR(s->acquire(ctx));
  TokenHold hold(s);
  if (s->pending) return ErrFilesRecovery;
  QUORVEL_RETURN_IF_ERROR(s->currentDirectory());
  QUORVEL_ASSIGN_OR_RETURN(DiskSources disk, s->readSources(ctx, s->config));
  QUORVEL_ASSIGN_OR_RETURN(SourceSnapshot current, s->readBundle(ctx, disk));
  if (current.bundle.SHA256 != expected_digest) return ErrSourceChanged;
  auto verified = PrepareSource(ctx, s->compiler.get(), candidate.bundle);
  if (!verified.ok()) return base::Error::Join({ErrSourceBundle, verified.error()});
  if (!SameBundle(verified->bundle, candidate.bundle)) return ErrSourceBundle;
  const SourceFiles& have = current.bundle.Files;
  const SourceFiles& want = candidate.bundle.Files;
  if (have.size() != want.size()) return ErrSourceBundle;
  std::optional<std::string> changed;
  for (const auto& [path, text] : have) {
    auto it = want.find(path);
    if (it == want.end()) return ErrSourceBundle;
    if (it->second != text) {
      if (changed) return ErrSourceBundle;
      changed = path;
    }
  }
  if (!changed) return base::Status();
  std::string leaf;
  QUORVEL_ASSIGN_OR_RETURN(Dir parent, s->sourceParent(s->config, *changed, false, &leaf));
  QUORVEL_ASSIGN_OR_RETURN(struct stat held, parent.Self());
  QUORVEL_ASSIGN_OR_RETURN(std::string staging, internal::uniqueName(".config-edit-"));
  base::Status result = [&]() -> base::Status {
    QUORVEL_RETURN_IF_ERROR(internal::writeExclusive(parent, staging, want.at(*changed)));
    QUORVEL_RETURN_IF_ERROR(s->point(ctx, "source.edit.publish"));
    QUORVEL_ASSIGN_OR_RETURN(DiskSources again, s->readSources(ctx, s->config));
    QUORVEL_ASSIGN_OR_RETURN(SourceSnapshot reread, s->readBundle(ctx, again));
    if (!SameBundle(reread.bundle, current.bundle)) return ErrSourceChanged;
    QUORVEL_RETURN_IF_ERROR(s->currentDirectory());
    std::string leaf_again;
    auto fresh = s->sourceParent(s->config, *changed, false, &leaf_again);
    if (!fresh.ok()) return ErrSourceChanged;
    auto fresh_st = fresh->Self();
    if (!fresh_st.ok() || IDOf(*fresh_st) != IDOf(held)) return ErrSourceChanged;
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    QUORVEL_RETURN_IF_ERROR(internal::RenameBetween(parent, staging, parent, leaf));
    if (base::Status synced = parent.Sync(); !synced.ok()) {
      return base::Error::Join({ErrFilesRecovery, synced.error()});
    }
    return base::Status();
  }();
  // Nothing is left behind: after a successful rename the name is gone already.
  parent.Unlink(staging).IgnoreError();
  return result;
}

}  // namespace quorvel::configuration
