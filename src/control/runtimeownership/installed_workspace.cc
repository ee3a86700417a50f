// The installed agent-workspace runtime: its manifest, the walk of its tree and the pinned
// inspection bound to a lease.
#include "control/runtimeownership/installed_workspace.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/json_reader.h"
#include "control/runtimeownership/captured_secrets.h"
#include "control/runtimeownership/workspace_package.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr size_t kPathLimit = 4096;
const char* const kRequired[] = {"quorvel/bin/sh", "quorvel/bin/python3", "quorvel/bin/node"};

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fs::SystemError("realpath", errno);
  return std::string(buf);
}

bool EqualFoldHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'F' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'F' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<workspaceManifest> installedManifest(std::string_view bytes) {
  auto m = exactObject(bytes, {"version", "files", "links"});
  if (!m.ok() || m->count("version") == 0 || m->count("files") == 0) {
    return Error(ErrInstalledWorkspace);
  }
  workspaceManifest out;
  QUORVEL_ASSIGN_OR_RETURN(out.version, workspaceString((*m)["version"]));
  QUORVEL_ASSIGN_OR_RETURN(out.files, workspaceMap((*m)["files"]));
  if (m->count("links") != 0) {
    QUORVEL_ASSIGN_OR_RETURN(out.links, workspaceMap((*m)["links"]));
  }
  return out;
}

bool installedLogicalName(std::string_view name) {
  if (name.empty() || !base::json::ValidUTF8(name)) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < name.size()) {
      unsigned char d = static_cast<unsigned char>(name[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return false;
    }
  }
  return true;
}

namespace {

struct Header {
  std::string bytes;
  workspaceEntry entry;
};

Result<Header> readHeader(const Context& ctx, int root, int home) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  // The header may be a link to a file; the walk records and checks the link itself.
  auto handle = fs::OpenAtFollow(root, "manifest.json", O_PATH);
  if (!handle.ok()) return Error(ErrInstalledWorkspace);
  auto st = fs::Fstat(handle->get());
  if (!st.ok() || !S_ISREG(st->st_mode) || st->st_size < 0) return Error(ErrInstalledWorkspace);
  QUORVEL_RETURN_IF_ERROR(secretNotSQLiteMember(home, *st));
  auto content = fs::Reopen(handle->get(), O_RDONLY | O_NONBLOCK);
  if (!content.ok()) return Error(ErrInstalledWorkspace);
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes,
                           fs::ReadAtMost(content->get(), static_cast<size_t>(st->st_size)));
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  auto read_st = fs::Fstat(content->get());
  auto named = fs::StatAt(root, "manifest.json", true);
  if (!read_st.ok() || !named.ok() || !fs::SameMetadata(*read_st, *st) ||
      !fs::SameMetadata(*named, *st)) {
    return Error(ErrRecovery);
  }
  Header out;
  out.entry.metadata = *st;
  out.entry.digest = base::Sha256(bytes);
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace

Result<InspectedInstalledWorkspace::Walk> InspectedInstalledWorkspace::inspect(const Context& ctx) {
  int home = gate_->homeFd();
  QUORVEL_ASSIGN_OR_RETURN(Header header, readHeader(ctx, root_.get(), home));
  QUORVEL_ASSIGN_OR_RETURN(workspaceManifest manifest, installedManifest(header.bytes));
  Walk out;
  std::unique_ptr<InspectedReleaseGeneration> probe(new InspectedReleaseGeneration());
  probe->gate_ = gate_;
  probe->lease_ = lease_;
  QUORVEL_ASSIGN_OR_RETURN(probe->root_, root_.Dup());
  probe->path_ = path_;
  size_t files = 0, links = 0;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    std::string rel = std::move(pending.back());
    pending.pop_back();
    QUORVEL_ASSIGN_OR_RETURN(Fd dir, releaseDirectoryAt(root_.get(), rel));
    auto before = fs::Fstat(dir.get());
    if (!before.ok()) return Error(ErrInstalledWorkspace);
    out.snapshot.directories[rel] = *before;
    QUORVEL_ASSIGN_OR_RETURN(fs::DirReader reader, fs::DirReader::Open(dir.get()));
    for (;;) {
      std::vector<std::string> names;
      QUORVEL_ASSIGN_OR_RETURN(bool more, reader.Next(128, &names));
      for (const std::string& name : names) {
        QUORVEL_RETURN_IF_ERROR(ctx.Err());
        if (!installedLogicalName(name)) return Error(ErrInstalledWorkspace);
        std::string key = rel.empty() ? name : rel + "/" + name;
        if (path_.size() + 1 + key.size() >= kPathLimit) return Error(ErrInstalledWorkspace);
        auto st = fs::StatAt(dir.get(), name, false);
        if (!st.ok()) return Error(ErrInstalledWorkspace);
        if (S_ISDIR(st->st_mode)) {
          pending.push_back(key);
        } else if (S_ISREG(st->st_mode)) {
          QUORVEL_ASSIGN_OR_RETURN(auto read,
                                   probe->readRelative(ctx, key, INT64_MAX, false, false));
          if (!fs::SameMetadata(read.entry.metadata, *st)) return Error(ErrRecovery);
          out.snapshot.files[key] = read.entry;
          if (key != "manifest.json") {
            auto listed = manifest.files.find(key);
            if (listed == manifest.files.end() ||
                !EqualFoldHex(listed->second, base::HexLower(read.entry.digest))) {
              return Error(ErrInstalledWorkspace);
            }
            ++files;
          }
        } else if (S_ISLNK(st->st_mode)) {
          auto target = fs::ReadLinkAt(AT_FDCWD, fs::JoinPath(path_, key), kPathLimit + 1);
          if (!target.ok() || !base::json::ValidUTF8(*target)) {
            return Error(ErrInstalledWorkspace);
          }
          auto listed = manifest.links.find(key);
          if (listed == manifest.links.end() || listed->second != *target) {
            return Error(ErrInstalledWorkspace);
          }
          auto again = fs::StatAt(dir.get(), name, false);
          if (!again.ok() || !fs::SameMetadata(*again, *st)) return Error(ErrRecovery);
          workspaceEntry entry;
          entry.metadata = *st;
          entry.target = *target;
          out.snapshot.links[key] = entry;
          ++links;
        } else {
          return Error(ErrInstalledWorkspace);
        }
      }
      if (!more) break;
    }
    auto after = fs::Fstat(dir.get());
    if (!after.ok() || !fs::SameMetadata(*after, *before)) return Error(ErrRecovery);
  }
  if (files != manifest.files.size() || links != manifest.links.size()) {
    return Error(ErrInstalledWorkspace);
  }
  for (const char* required : kRequired) {
    auto it = out.snapshot.files.find(required);
    if (it == out.snapshot.files.end() || it->second.metadata.st_nlink != 1) {
      return Error(ErrInstalledWorkspace);
    }
  }
  auto again = readHeader(ctx, root_.get(), home);
  if (!again.ok() || !fs::SameMetadata(again->entry.metadata, header.entry.metadata) ||
      again->entry.digest != header.entry.digest) {
    return Error(ErrRecovery);
  }
  out.header = header.entry;
  return out;
}

Status InspectedInstalledWorkspace::checkRoot() {
  auto resolved = RealPath(named_path_);
  if (!resolved.ok() || *resolved != path_) return Error(ErrRecovery);
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return Error(ErrRecovery);
  auto held = id(root_.get());
  if (!held.ok() || *held != fs::IdOf(st)) return Error(ErrRecovery);
  return Status();
}

Result<std::shared_ptr<InspectedInstalledWorkspace>> Lease::InspectInstalledWorkspace(
    const Context& ctx, const std::string& root) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  return inspectInstalledWorkspaceForUseLocked(ctx, root, false);
}

Result<std::shared_ptr<InspectedInstalledWorkspace>> Lease::inspectInstalledWorkspaceForUseLocked(
    const Context& ctx, const std::string& root, bool executing) {
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (preparing_native_ || (bound_store_ && !executing)) return Error(ErrBusy);
  auto canonical = RealPath(root);
  if (!canonical.ok()) return Error(ErrInstalledWorkspace);
  QUORVEL_ASSIGN_OR_RETURN(Fd root_fd, releaseOpenRoot(*canonical));
  std::shared_ptr<InspectedInstalledWorkspace> w(new InspectedInstalledWorkspace());
  w->gate_ = gate_;
  w->lease_ = this;
  w->root_ = std::move(root_fd);
  w->path_ = *canonical;
  w->named_path_ = root;
  auto walked = w->inspect(ctx);
  Status s = walked.ok() ? w->checkRoot() : walked.status();
  if (!s.ok()) {
    w->root_.Close().IgnoreError();
    w->closed_ = true;
    w->lease_ = nullptr;
    return s.error();
  }
  w->header_ = walked->header;
  w->snapshot_ = std::move(walked->snapshot);
  installed_workspaces_.push_back(w);
  return w;
}

Status InspectedInstalledWorkspace::revalidateLocked(const Context& ctx) {
  if (closed_ || lease_ == nullptr) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(lease_->checkSecretLeaseLocked(ctx));
  QUORVEL_RETURN_IF_ERROR(checkRoot());
  QUORVEL_ASSIGN_OR_RETURN(Walk fresh, inspect(ctx));
  if (!fs::SameMetadata(fresh.header.metadata, header_.metadata) ||
      fresh.header.digest != header_.digest || !sameReleaseSnapshot(snapshot_, fresh.snapshot)) {
    return Error(ErrRecovery);
  }
  return checkRoot();
}

Status InspectedInstalledWorkspace::Revalidate(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  return revalidateLocked(ctx);
}

Status InspectedInstalledWorkspace::closeLocked() {
  if (closed_) return Status();
  Status closed = root_.Close();
  closed_ = true;
  if (lease_ != nullptr) Lease::Unregister(&lease_->installed_workspaces_, this);
  lease_ = nullptr;
  if (!closed.ok()) return Error(ErrUnavailable);
  return Status();
}

Status InspectedInstalledWorkspace::Close() {
  return closeLeaseHandle(gate_.get(), closed_, lease_, [this] { return closeLocked(); });
}

}  // namespace quorvel::runtimeownership
