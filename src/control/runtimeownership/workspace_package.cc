// The agent-workspace runtime as a package: documents, pinned inspection, the component
// cache and the generation workspace profile.
#include "control/runtimeownership/workspace_package.h"

#include <set>

#include "base/json_reader.h"
#include "control/runtimeownership/captured_secrets.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

namespace {

std::string Hex(const base::Digest256& d) { return base::HexLower(d); }

bool ControlCharacter(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

bool BlankText(std::string_view text) {
  for (char c : text) {
    if (!(c == ' ' || (c >= 0x09 && c <= 0x0d))) return false;
  }
  return true;
}

Result<uint64_t> DescriptorNumber(std::string_view raw, uint64_t max) {
  if (raw.empty() || raw.size() > 20) return Error(ErrWorkspacePackage);
  unsigned __int128 v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return Error(ErrWorkspacePackage);
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return Error(ErrWorkspacePackage);
  return static_cast<uint64_t>(v);
}

std::string ParentPath(const std::string& path) {
  std::string clean = fs::CleanPath(path);
  size_t last = clean.rfind('/');
  return last == std::string::npos ? std::string() : clean.substr(0, last);
}

bool SameAnchor(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

bool SameAnchors(const std::vector<struct stat>& a, const std::vector<struct stat>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameAnchor(a[i], b[i])) return false;
  }
  return true;
}

bool ContextEnded(const Context& ctx) { return !ctx.Err().ok(); }

// The pinned member read shared by packages, caches and profiles.
Result<InspectedWorkspacePackage::MemberRead> PinnedRead(const Context& ctx, int home, bool sealed,
                                                         int parent, const std::string& name,
                                                         uint64_t limit, bool want_bytes) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  auto handle = fs::OpenAt(parent, name, O_PATH);
  if (!handle.ok()) return Error(ErrWorkspacePackage);
  auto reference = fs::Fstat(handle->get());
  if (!reference.ok()) return Error(ErrWorkspacePackage);
  const struct stat& st = *reference;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != fs::ProcessUser() ||
      (st.st_mode & 07022) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit ||
      (sealed && (st.st_mode & 0222) != 0)) {
    return Error(ErrWorkspacePackage);
  }
  // Before any ordinary open: closing an ordinary descriptor of the database would drop
  // the connection's record locks.
  if (home >= 0) QUORVEL_RETURN_IF_ERROR(secretNotSQLiteMember(home, st));
  auto content = fs::Reopen(handle->get(), O_RDONLY | O_NONBLOCK);
  if (!content.ok()) return Error(ErrUnavailable);
  auto opened = fs::Fstat(content->get());
  if (!opened.ok() || !fs::SameMetadata(*opened, st)) return Error(ErrRecovery);
  InspectedWorkspacePackage::MemberRead out;
  out.entry.metadata = st;
  if (want_bytes) {
    QUORVEL_ASSIGN_OR_RETURN(std::string bytes, fs::ReadAtMost(content->get(), limit + 1));
    if (bytes.size() > limit) return Error(ErrWorkspacePackage);
    out.entry.digest = base::Sha256(bytes);
    out.bytes = std::move(bytes);
  } else {
    QUORVEL_ASSIGN_OR_RETURN(out.entry.digest, hashNativeFile(ctx, content->get()));
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  auto after = fs::Fstat(content->get());
  if (!after.ok() || !fs::SameMetadata(*after, st)) return Error(ErrRecovery);
  return out;
}

}  // namespace

// ---- documents ----

Result<std::string> workspaceString(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return Error(ErrWorkspacePackage);
  auto text = recordString(raw);
  if (!text.ok()) return Error(ErrWorkspacePackage);
  return std::move(*text);
}

Result<std::map<std::string, std::string>> workspaceMap(std::string_view raw) {
  base::json::Reader reader(raw);
  if (reader.Next() != base::json::Token::kBeginObject) return Error(ErrWorkspacePackage);
  std::map<std::string, std::string> out;
  for (;;) {
    base::json::Token t = reader.Next();
    if (t == base::json::Token::kEndObject) break;
    if (t != base::json::Token::kKey) return Error(ErrWorkspacePackage);
    std::string key = base::json::Unescape(reader.text());
    base::json::Token first = reader.Next();
    std::string_view value;
    if (first == base::json::Token::kError || !reader.SkipValue(first, &value)) {
      return Error(ErrWorkspacePackage);
    }
    QUORVEL_ASSIGN_OR_RETURN(std::string text, workspaceString(value));
    out.insert_or_assign(std::move(key), std::move(text));  // a repeated name keeps the last
  }
  if (reader.Next() != base::json::Token::kEnd) return Error(ErrWorkspacePackage);
  return out;
}

Result<workspaceDescriptor> decodeWorkspaceDescriptor(std::string_view bytes) {
  auto m = exactObject(bytes, {"schema_version", "component", "version", "archive_url",
                               "archive_bytes", "archive_sha256", "runtime_manifest_sha256"});
  if (!m.ok() || m->size() != 7) return Error(ErrWorkspacePackage);
  workspaceDescriptor d;
  QUORVEL_ASSIGN_OR_RETURN(d.Schema, DescriptorNumber((*m)["schema_version"], UINT16_MAX));
  QUORVEL_ASSIGN_OR_RETURN(d.Bytes, DescriptorNumber((*m)["archive_bytes"], UINT64_MAX));
  QUORVEL_ASSIGN_OR_RETURN(d.Component, workspaceString((*m)["component"]));
  QUORVEL_ASSIGN_OR_RETURN(d.Version, workspaceString((*m)["version"]));
  QUORVEL_ASSIGN_OR_RETURN(d.URL, workspaceString((*m)["archive_url"]));
  QUORVEL_ASSIGN_OR_RETURN(d.Archive, workspaceString((*m)["archive_sha256"]));
  QUORVEL_ASSIGN_OR_RETURN(d.Manifest, workspaceString((*m)["runtime_manifest_sha256"]));
  if (d.Schema != 1 || d.Component != "agent-workspace-v1" || BlankText(d.Version) ||
      d.Version.size() > 200 || ControlCharacter(d.Version) || !lowerHexDigest(d.Archive) ||
      !lowerHexDigest(d.Manifest) || d.Bytes < 1 || d.Bytes > 536870912 ||
      d.URL != std::string(kComponentOrigin) + "/updates/components/sha256/" + d.Archive +
                   "/agent-workspace-v1.tar.gz") {
    return Error(ErrWorkspacePackage);
  }
  return d;
}

Result<workspaceManifest> decodeWorkspaceManifest(std::string_view bytes) {
  auto m = exactObject(bytes, {"version", "files", "links"});
  if (!m.ok() || m->size() != 3) return Error(ErrWorkspacePackage);
  workspaceManifest out;
  QUORVEL_ASSIGN_OR_RETURN(out.version, workspaceString((*m)["version"]));
  QUORVEL_ASSIGN_OR_RETURN(out.files, workspaceMap((*m)["files"]));
  QUORVEL_ASSIGN_OR_RETURN(out.links, workspaceMap((*m)["links"]));
  return out;
}

Result<std::string> workspaceLink(const std::string& link, const std::string& target) {
  if (target.empty() || target.size() > 4096 || target.find('\0') != std::string::npos) {
    return Error(ErrWorkspacePackage);
  }
  std::vector<std::string> base;
  if (target.front() != '/') base = pathSegments(ParentPath(link));
  std::optional<std::string> joined = joinLinkTarget(std::move(base), target);
  if (!joined) return Error(ErrWorkspacePackage);
  return *joined;
}

std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") out.emplace_back(part);
    i = j + 1;
  }
  return out;
}

std::optional<std::string> joinLinkTarget(std::vector<std::string> parts, std::string_view target) {
  if (!target.empty() && target.front() == '/') parts.clear();
  for (std::string& part : pathSegments(target)) {
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

Status validateWorkspaceManifest(const workspaceManifest& m) {
  if (BlankText(m.version) || m.version == kWorkspaceStubVersion ||
      m.files.size() + m.links.size() > workspaceEntries) {
    return Error(ErrWorkspacePackage);
  }
  for (const auto& [name, digest] : m.files) {
    if (!workspaceRelative(name) || name == "manifest.json" || !lowerHexDigest(digest) ||
        m.links.count(name) != 0) {
      return Error(ErrWorkspacePackage);
    }
  }
  for (const auto& [name, target] : m.links) {
    if (!workspaceRelative(name) || name == "manifest.json" || !workspaceLink(name, target).ok()) {
      return Error(ErrWorkspacePackage);
    }
  }
  auto below_link = [&](const std::string& name) {
    for (std::string p = ParentPath(name); !p.empty(); p = ParentPath(p)) {
      if (m.links.count(p) != 0) return true;
    }
    return false;
  };
  for (const auto& [name, digest] : m.files) {
    if (below_link(name)) return Error(ErrWorkspacePackage);
  }
  for (const auto& [name, target] : m.links) {
    if (below_link(name)) return Error(ErrWorkspacePackage);
  }
  for (const auto& [name, target] : m.links) {
    QUORVEL_ASSIGN_OR_RETURN(std::string current, workspaceLink(name, target));
    std::set<std::string> recorded;
    for (;;) {
      if (recorded.size() >= 128 || recorded.count(current) != 0) {
        return Error(ErrWorkspacePackage);
      }
      recorded.insert(current);
      std::vector<std::string> segments = pathSegments(current);
      std::string run;
      size_t used = 0;
      bool found = false;
      for (size_t k = 0; k < segments.size(); ++k) {
        run = k == 0 ? segments[0] : run + "/" + segments[k];
        if (m.links.count(run) != 0) {
          used = k + 1;
          found = true;
          break;
        }
      }
      if (!found) break;
      QUORVEL_ASSIGN_OR_RETURN(std::string next, workspaceLink(run, m.links.at(run)));
      for (size_t k = used; k < segments.size(); ++k) {
        next = next.empty() ? segments[k] : next + "/" + segments[k];
      }
      current = next;
    }
  }
  for (const char* required : {"quorvel/bin/sh", "quorvel/bin/python3", "quorvel/bin/node",
                               "quorvel/bin/quorvel-workspace-relay"}) {
    if (m.files.count(required) == 0) return Error(ErrWorkspacePackage);
  }
  return Status();
}

bool workspaceOwned(const struct stat& st, bool sealed) {
  return S_ISDIR(st.st_mode) && st.st_uid == fs::ProcessUser() && (st.st_mode & 022) == 0 &&
         (!sealed || (st.st_mode & 0222) == 0);
}

Result<Fd> workspaceOpenRoot(const std::string& path) {
  if (!base::json::ValidUTF8(path) || path.empty() || path.front() != '/' ||
      path.find('\0') != std::string::npos) {
    return Error(ErrWorkspacePackage);
  }
  auto root = fs::OpenPath("/", O_RDONLY | O_DIRECTORY);
  if (!root.ok()) return Error(ErrUnavailable);
  Fd current = std::move(*root);
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Error(ErrWorkspacePackage);
    auto next = fs::OpenAt(current.get(), part, O_RDONLY | O_DIRECTORY);
    if (!next.ok()) return Error(ErrWorkspacePackage);
    current = std::move(*next);
  }
  auto st = fs::Fstat(current.get());
  if (!st.ok() || !workspaceOwned(*st, false)) return Error(ErrWorkspacePackage);
  return current;
}

bool validWorkspaceCacheName(std::string_view name) {
  return base::json::ValidUTF8(name) && workspaceRelative(name) &&
         name.find('/') == std::string_view::npos;
}

// ---- the package ----

Result<InspectedWorkspacePackage::MemberRead> InspectedWorkspacePackage::read(
    const Context& ctx, int parent, const std::string& name, uint64_t limit, bool want_bytes) {
  return PinnedRead(ctx, gate_ ? gate_->homeFd() : -1, sealed_, parent, name, limit, want_bytes);
}

struct InspectedWorkspacePackage::WalkState {
  std::map<std::string, workspaceEntry> entries;
  uint64_t total = 0;
  size_t files = 0;
  size_t links = 0;
};

Status InspectedWorkspacePackage::walkDirectory(const Context& ctx, int dir,
                                                const std::string& prefix,
                                                const struct stat& opened, WalkState* state) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  const struct stat& before = opened;
  if (!workspaceOwned(before, sealed_)) return Error(ErrWorkspacePackage);
  auto reader = fs::DirReader::Open(dir);
  if (!reader.ok()) return Error(ErrUnavailable);
  for (;;) {
    std::vector<std::string> names;
    auto more = reader->Next(128, &names);
    if (!more.ok()) return Error(ErrUnavailable);
    for (const std::string& name : names) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      if (!base::json::ValidUTF8(name)) return Error(ErrWorkspacePackage);
      std::string full = prefix.empty() ? name : prefix + "/" + name;
      if (!workspaceRelative(full) || state->entries.size() >= workspaceEntries) {
        return Error(ErrWorkspacePackage);
      }
      auto st = fs::StatAt(dir, name, false);
      if (!st.ok() || st->st_uid != fs::ProcessUser()) return Error(ErrWorkspacePackage);
      workspaceEntry entry;
      entry.metadata = *st;
      state->entries[full] = entry;
      if (S_ISDIR(st->st_mode)) {
        auto child = fs::OpenAt(dir, name, O_RDONLY | O_DIRECTORY);
        if (!child.ok()) return Error(ErrWorkspacePackage);
        auto child_st = fs::Fstat(child->get());
        if (!child_st.ok() || !fs::SameMetadata(*child_st, *st)) return Error(ErrRecovery);
        QUORVEL_RETURN_IF_ERROR(walkDirectory(ctx, child->get(), full, *child_st, state));
      } else if (S_ISREG(st->st_mode)) {
        uint64_t size = static_cast<uint64_t>(st->st_size);
        if (st->st_size < 0 || size > workspaceBytes - state->total) {
          return Error(ErrWorkspacePackage);
        }
        state->total += size;
        QUORVEL_ASSIGN_OR_RETURN(MemberRead r, read(ctx, dir, name, workspaceBytes, false));
        if (!fs::SameMetadata(r.entry.metadata, *st)) return Error(ErrRecovery);
        entry.digest = r.entry.digest;
        if (full != "manifest.json") {
          auto listed = manifest_.files.find(full);
          if (listed == manifest_.files.end() || listed->second != Hex(entry.digest) ||
              (full.rfind("quorvel/bin/", 0) == 0 && (st->st_mode & 0111) == 0)) {
            return Error(ErrWorkspacePackage);
          }
          ++state->files;
        }
      } else if (S_ISLNK(st->st_mode)) {
        if (st->st_nlink != 1) return Error(ErrWorkspacePackage);
        auto target = fs::ReadLinkAt(dir, name, 4097);
        if (!target.ok() || !base::json::ValidUTF8(*target)) return Error(ErrWorkspacePackage);
        auto listed = manifest_.links.find(full);
        if (listed == manifest_.links.end() || listed->second != *target) {
          return Error(ErrWorkspacePackage);
        }
        entry.target = *target;
        ++state->links;
      } else {
        return Error(ErrWorkspacePackage);
      }
      auto again = fs::StatAt(dir, name, false);
      if (!again.ok() || !fs::SameMetadata(*again, *st)) return Error(ErrRecovery);
      state->entries[full] = entry;
    }
    if (!*more) break;
  }
  auto after = fs::Fstat(dir);
  if (!after.ok() || !fs::SameMetadata(*after, before)) return Error(ErrRecovery);
  if (prefix.empty()) {
    workspaceEntry root;
    root.metadata = before;
    state->entries[""] = root;
  }
  return Status();
}

Result<std::map<std::string, workspaceEntry>> InspectedWorkspacePackage::walk(const Context& ctx) {
  WalkState state;
  auto st = fs::Fstat(root_.get());
  if (!st.ok()) return Error(ErrWorkspacePackage);
  QUORVEL_RETURN_IF_ERROR(walkDirectory(ctx, root_.get(), "", *st, &state));
  if (state.files != manifest_.files.size() || state.links != manifest_.links.size()) {
    return Error(ErrWorkspacePackage);
  }
  return std::move(state.entries);
}

Status InspectedWorkspacePackage::checkRoot() {
  auto fresh = workspaceOpenRoot(path_);
  if (!fresh.ok()) return Error(ErrRecovery);
  auto held = id(root_.get());
  auto now = id(fresh->get());
  if (!held.ok() || !now.ok() || *held != *now) return Error(ErrRecovery);
  return Status();
}

Result<std::shared_ptr<InspectedWorkspacePackage>> Lease::InspectWorkspacePackage(
    const Context& ctx, const std::string& root, const std::optional<std::string>& descriptor,
    bool sealed) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  return inspectWorkspacePackageForUseLocked(ctx, root, descriptor, sealed, false);
}

Result<std::shared_ptr<InspectedWorkspacePackage>> Lease::inspectWorkspacePackageForUseLocked(
    const Context& ctx, const std::string& root, const std::optional<std::string>& descriptor,
    bool sealed, bool executing) {
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (preparing_native_ || (bound_store_ && !executing)) return Error(ErrBusy);
  std::optional<workspaceDescriptor> bound;
  if (descriptor) {
    if (descriptor->size() > kWorkspaceDescriptorBytes) return Error(ErrWorkspacePackage);
    QUORVEL_ASSIGN_OR_RETURN(bound, decodeWorkspaceDescriptor(*descriptor));
  }
  QUORVEL_ASSIGN_OR_RETURN(Fd root_fd, workspaceOpenRoot(root));
  std::shared_ptr<InspectedWorkspacePackage> p(new InspectedWorkspacePackage());
  p->gate_ = gate_;
  p->lease_ = this;
  p->root_ = std::move(root_fd);
  p->path_ = fs::CleanPath(root);
  p->sealed_ = sealed;
  QUORVEL_ASSIGN_OR_RETURN(
      InspectedWorkspacePackage::MemberRead manifest,
      p->read(ctx, p->root_.get(), "manifest.json", workspaceManifestBytes, true));
  QUORVEL_ASSIGN_OR_RETURN(p->manifest_, decodeWorkspaceManifest(manifest.bytes));
  QUORVEL_RETURN_IF_ERROR(validateWorkspaceManifest(p->manifest_));
  if (bound && (bound->Version != p->manifest_.version ||
                bound->Manifest != base::Sha256Hex(manifest.bytes))) {
    return Error(ErrWorkspacePackage);
  }
  QUORVEL_ASSIGN_OR_RETURN(p->entries_, p->walk(ctx));
  auto walked = p->entries_.find("manifest.json");
  if (walked == p->entries_.end() ||
      !fs::SameMetadata(walked->second.metadata, manifest.entry.metadata) ||
      walked->second.digest != manifest.entry.digest) {
    return Error(ErrRecovery);
  }
  QUORVEL_RETURN_IF_ERROR(p->checkRoot());
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  workspace_packages_.push_back(p);
  return p;
}

Status InspectedWorkspacePackage::revalidateLocked(const Context& ctx) {
  if (closed_ || lease_ == nullptr) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(lease_->checkSecretLeaseLocked(ctx));
  if (generation_) QUORVEL_RETURN_IF_ERROR(revalidateGenerationLocked(ctx));
  if (cache_) QUORVEL_RETURN_IF_ERROR(revalidateCacheLocked(ctx));
  QUORVEL_RETURN_IF_ERROR(checkRoot());
  QUORVEL_ASSIGN_OR_RETURN(auto fresh, walk(ctx));
  if (fresh.size() != entries_.size()) return Error(ErrRecovery);
  for (const auto& [name, entry] : entries_) {
    auto it = fresh.find(name);
    if (it == fresh.end() || !fs::SameMetadata(it->second.metadata, entry.metadata) ||
        it->second.digest != entry.digest || it->second.target != entry.target) {
      return Error(ErrRecovery);
    }
  }
  QUORVEL_RETURN_IF_ERROR(checkRoot());
  if (cache_) QUORVEL_RETURN_IF_ERROR(revalidateCacheLocked(ctx));
  if (generation_) QUORVEL_RETURN_IF_ERROR(revalidateGenerationLocked(ctx));
  return Status();
}

Status InspectedWorkspacePackage::Revalidate(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  return revalidateLocked(ctx);
}

Status InspectedWorkspacePackage::closeLocked() {
  if (closed_) return Status();
  std::vector<Status> errors;
  if (!root_.Close().ok()) errors.push_back(Error(ErrUnavailable));
  if (generation_ && !generation_->root.Close().ok()) errors.push_back(Error(ErrUnavailable));
  closed_ = true;
  if (lease_ != nullptr) Lease::Unregister(&lease_->workspace_packages_, this);
  lease_ = nullptr;
  return base::JoinStatus(std::move(errors));
}

Status InspectedWorkspacePackage::Close() {
  return closeLeaseHandle(gate_.get(), closed_, lease_, [this] { return closeLocked(); });
}

// ---- the component cache ----

namespace {

struct CacheDirectory {
  Fd dir;
  std::vector<struct stat> anchors;
};

Result<CacheDirectory> workspaceCacheDirectory(int home, const std::string& relative) {
  auto start = fs::OpenAt(home, ".", O_RDONLY | O_DIRECTORY);
  if (!start.ok()) return start.error();
  CacheDirectory out;
  out.dir = std::move(*start);
  for (const std::string& segment : pathSegments(relative)) {
    QUORVEL_ASSIGN_OR_RETURN(Fd next, fs::OpenAt(out.dir.get(), segment, O_RDONLY | O_DIRECTORY));
    out.dir = std::move(next);
    auto st = fs::Fstat(out.dir.get());
    if (!st.ok()) return st.error();
    if (!workspaceOwned(*st, false)) return Error(ErrWorkspaceComponentCache);
    out.anchors.push_back(*st);
  }
  return out;
}

constexpr char kCacheRoot[] = "assets/runtime/components";

}  // namespace

Status InspectedWorkspacePackage::revalidateCacheLocked(const Context& ctx) {
  if (!cache_ || !gate_) return Error(ErrRecovery);
  auto entry = workspaceCacheDirectory(gate_->homeFd(), cache_->relative);
  if (!entry.ok() || !SameAnchors(entry->anchors, cache_->anchors)) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(MemberRead receipt,
                           PinnedRead(ctx, gate_->homeFd(), true, entry->dir.get(), "complete.json",
                                      kWorkspaceDescriptorBytes, true));
  if (!fs::SameMetadata(receipt.entry.metadata, cache_->receipt.metadata) ||
      receipt.entry.digest != cache_->receipt.digest) {
    return Error(ErrRecovery);
  }
  return Status();
}

Result<std::shared_ptr<InspectedWorkspacePackage>> Lease::InspectWorkspaceComponent(
    const Context& ctx, std::string_view descriptor) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  return inspectWorkspaceComponentForUseLocked(ctx, descriptor, false);
}

Result<std::shared_ptr<InspectedWorkspacePackage>> Lease::inspectWorkspaceComponentForUseLocked(
    const Context& ctx, std::string_view descriptor, bool executing) {
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (preparing_native_ || (bound_store_ && !executing)) return Error(ErrBusy);
  if (descriptor.size() > kWorkspaceDescriptorBytes) return Error(ErrWorkspacePackage);
  QUORVEL_ASSIGN_OR_RETURN(workspaceDescriptor wanted, decodeWorkspaceDescriptor(descriptor));
  int home = gate_->homeFd();
  auto cache = workspaceCacheDirectory(home, kCacheRoot);
  if (!cache.ok()) {
    if (fs::IsNotFound(cache.status())) return Error(ErrWorkspaceComponentMissing);
    return Error(ErrWorkspaceComponentCache);
  }
  bool found = false;
  {
    auto reader = fs::DirReader::Open(cache->dir.get());
    if (!reader.ok()) return Error(ErrWorkspaceComponentCache);
    size_t count = 0;
    for (;;) {
      std::vector<std::string> names;
      auto more = reader->Next(128, &names);
      if (!more.ok()) return Error(ErrWorkspaceComponentCache);
      for (const std::string& name : names) {
        if (++count > workspaceEntries || !validWorkspaceCacheName(name) ||
            !fs::StatAt(cache->dir.get(), name, false).ok()) {
          return Error(ErrWorkspaceComponentCache);
        }
        if (name == wanted.Archive) found = true;
      }
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      if (!*more) break;
    }
  }
  if (!found) return Error(ErrWorkspaceComponentMissing);
  const std::string relative = std::string(kCacheRoot) + "/" + wanted.Archive;
  auto entry = workspaceCacheDirectory(home, relative);
  if (!entry.ok()) return Error(ErrWorkspaceComponentCorrupt);
  std::vector<struct stat> first_three(entry->anchors.begin(), entry->anchors.begin() + 3);
  if (!SameAnchors(first_three, cache->anchors)) return Error(ErrRecovery);
  if ((entry->anchors.back().st_mode & 0222) != 0) return Error(ErrWorkspaceComponentCorrupt);
  auto receipt = PinnedRead(ctx, home, true, entry->dir.get(), "complete.json",
                            kWorkspaceDescriptorBytes, true);
  if (!receipt.ok()) {
    if (ContextEnded(ctx)) return ctx.Err().error();
    return JoinCause(ErrWorkspaceComponentCorrupt, receipt.error());
  }
  auto installed = decodeWorkspaceDescriptor(receipt->bytes);
  if (!installed.ok() || !(*installed == wanted)) return Error(ErrWorkspaceComponentCorrupt);
  {
    auto runtime = workspaceCacheDirectory(home, relative + "/agent-workspace-v1");
    if (!runtime.ok()) return Error(ErrWorkspaceComponentCorrupt);
  }
  auto home_path = fs::DescriptorPath(home);
  if (!home_path.ok()) return Error(ErrRecovery);
  auto package = inspectWorkspacePackageForUseLocked(
      ctx, fs::JoinPath(fs::JoinPath(*home_path, relative), "agent-workspace-v1"),
      std::string(descriptor), true, executing);
  if (!package.ok()) {
    if (ContextEnded(ctx)) return ctx.Err().error();
    return JoinCause(ErrWorkspaceComponentCorrupt, package.error());
  }
  std::shared_ptr<InspectedWorkspacePackage> p = std::move(*package);
  p->cache_ = workspaceCacheBinding{relative, entry->anchors, receipt->entry};
  Status check = p->revalidateCacheLocked(ctx);
  if (!check.ok()) {
    p->closeLocked().IgnoreError();
    return check.error();
  }
  return p;
}

// ---- the generation workspace profile ----

namespace {

struct ProfileRoot {
  Fd root;
  std::vector<struct stat> anchors;
};

Result<ProfileRoot> workspaceProfileRoot(int generation) {
  ProfileRoot out;
  auto gen = fs::Fstat(generation);
  if (!gen.ok() || !workspaceOwned(*gen, false)) return Error(ErrWorkspaceProfile);
  out.anchors.push_back(*gen);
  auto assets = fs::OpenAt(generation, "assets", O_RDONLY | O_DIRECTORY);
  if (!assets.ok()) return Error(ErrWorkspaceProfile);
  auto assets_st = fs::Fstat(assets->get());
  if (!assets_st.ok() || !workspaceOwned(*assets_st, false)) return Error(ErrWorkspaceProfile);
  out.anchors.push_back(*assets_st);
  auto root = fs::OpenAt(assets->get(), "agent-workspace-v1", O_RDONLY | O_DIRECTORY);
  if (!root.ok()) return Error(ErrWorkspaceProfile);
  auto root_st = fs::Fstat(root->get());
  if (!root_st.ok() || !workspaceOwned(*root_st, false)) return Error(ErrWorkspaceProfile);
  out.anchors.push_back(*root_st);
  out.root = std::move(*root);
  return out;
}

}  // namespace

Status InspectedWorkspacePackage::revalidateGenerationLocked(const Context& ctx) {
  if (!generation_ || !gate_) return Error(ErrRecovery);
  workspaceGenerationBinding& b = *generation_;
  int home = gate_->homeFd();
  {
    auto reopened = workspaceOpenRoot(b.path);
    if (!reopened.ok()) return Error(ErrRecovery);
    QUORVEL_ASSIGN_OR_RETURN(objectID now, id(reopened->get()));
    auto held = id(b.root.get());
    if (!held.ok() || *held != now) return Error(ErrRecovery);
  }
  auto profile = workspaceProfileRoot(b.root.get());
  if (!profile.ok() || !SameAnchors(profile->anchors, b.anchors)) return Error(ErrRecovery);
  auto same = [](const MemberRead& r, const workspaceEntry& e) {
    return fs::SameMetadata(r.entry.metadata, e.metadata) && r.entry.digest == e.digest;
  };
  QUORVEL_ASSIGN_OR_RETURN(MemberRead manifest,
                           PinnedRead(ctx, home, false, profile->root.get(), "manifest.json",
                                      workspaceManifestBytes, true));
  if (!same(manifest, b.manifest)) return Error(ErrRecovery);
  if (b.descriptor) {
    QUORVEL_ASSIGN_OR_RETURN(MemberRead component,
                             PinnedRead(ctx, home, false, profile->root.get(), "component.json",
                                        kWorkspaceDescriptorBytes, true));
    if (!same(component, *b.descriptor)) return Error(ErrRecovery);
  }
  if (b.generation) {
    QUORVEL_ASSIGN_OR_RETURN(
        MemberRead generation,
        PinnedRead(ctx, home, false, b.root.get(), "manifest.json", workspaceManifestBytes, true));
    if (!same(generation, *b.generation)) return Error(ErrRecovery);
  }
  // The held descriptors cannot see that the named path was replaced: walk it again.
  auto again = workspaceOpenRoot(b.path);
  if (!again.ok()) return Error(ErrRecovery);
  auto again_profile = workspaceProfileRoot(again->get());
  if (!again_profile.ok() || !SameAnchors(again_profile->anchors, b.anchors)) {
    return Error(ErrRecovery);
  }
  return Status();
}

Result<std::shared_ptr<InspectedWorkspacePackage>> Lease::InspectGenerationWorkspace(
    const Context& ctx, const std::string& generation_root) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  return inspectGenerationWorkspaceForUseLocked(ctx, generation_root, false);
}

Result<std::shared_ptr<InspectedWorkspacePackage>> Lease::inspectGenerationWorkspaceForUseLocked(
    const Context& ctx, const std::string& generation_root, bool executing) {
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (preparing_native_ || (bound_store_ && !executing)) return Error(ErrBusy);
  int home = gate_->homeFd();
  auto generation = workspaceOpenRoot(generation_root);
  if (!generation.ok()) return JoinCause(ErrWorkspaceProfile, generation.error());
  auto binding = std::make_unique<workspaceGenerationBinding>();
  binding->root = std::move(*generation);
  binding->path = fs::CleanPath(generation_root);
  QUORVEL_ASSIGN_OR_RETURN(ProfileRoot profile, workspaceProfileRoot(binding->root.get()));
  binding->anchors = profile.anchors;
  auto manifest_read = PinnedRead(ctx, home, false, profile.root.get(), "manifest.json",
                                  workspaceManifestBytes, true);
  if (!manifest_read.ok()) return JoinCause(ErrWorkspaceProfile, manifest_read.error());
  auto manifest = decodeWorkspaceManifest(manifest_read->bytes);
  if (!manifest.ok()) return JoinCause(ErrWorkspaceProfile, manifest.error());
  binding->manifest = manifest_read->entry;

  Result<std::shared_ptr<InspectedWorkspacePackage>> package = Error(ErrWorkspaceProfile);
  if (manifest->version != kWorkspaceStubVersion) {
    package = inspectWorkspacePackageForUseLocked(
        ctx, fs::JoinPath(binding->path, workspaceRuntimePath), std::nullopt, false, executing);
  } else {
    auto component = PinnedRead(ctx, home, false, profile.root.get(), "component.json",
                                kWorkspaceDescriptorBytes, true);
    if (!component.ok()) return JoinCause(ErrWorkspaceProfile, component.error());
    auto descriptor = decodeWorkspaceDescriptor(component->bytes);
    if (!descriptor.ok()) return JoinCause(ErrWorkspaceProfile, descriptor.error());
    if (!manifest->links.empty() || manifest->files.size() != 1 ||
        manifest->files.count("component.json") == 0 ||
        manifest->files.at("component.json") != base::Sha256Hex(component->bytes)) {
      return Error(ErrWorkspaceProfile);
    }
    auto generation_read = PinnedRead(ctx, home, false, binding->root.get(), "manifest.json",
                                      workspaceManifestBytes, true);
    if (!generation_read.ok()) return JoinCause(ErrWorkspaceProfile, generation_read.error());
    auto generation_manifest = decodeGenerationManifest(ctx, generation_read->bytes);
    if (!generation_manifest.ok()) {
      return JoinCause(ErrWorkspaceProfile, generation_manifest.error());
    }
    if (generation_manifest->workspaceRoot != workspaceRuntimePath) {
      return Error(ErrWorkspaceProfile);
    }
    auto bound_member = [&](const std::string& name, const std::string& bytes) {
      const std::string path = std::string(workspaceRuntimePath) + "/" + name;
      for (const generationMember& m : generation_manifest->members) {
        if (m.relative != path) continue;
        return m.digest == base::Sha256Hex(bytes) && m.size == bytes.size();
      }
      return false;
    };
    if (!bound_member("manifest.json", manifest_read->bytes) ||
        !bound_member("component.json", component->bytes)) {
      return Error(ErrWorkspaceProfile);
    }
    binding->descriptor = component->entry;
    binding->generation = generation_read->entry;
    package = inspectWorkspaceComponentForUseLocked(ctx, component->bytes, executing);
  }
  if (!package.ok()) return package.error();
  std::shared_ptr<InspectedWorkspacePackage> p = std::move(*package);
  p->generation_ = std::move(binding);
  Status check = p->revalidateGenerationLocked(ctx);
  if (!check.ok()) {
    p->closeLocked().IgnoreError();
    return check.error();
  }
  return p;
}

}  // namespace quorvel::runtimeownership
