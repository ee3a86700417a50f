// Inspection, verification and re-validation of a release generation, and the file-level
// steps they rest on.
#include "control/runtimeownership/release_generation.h"

#include <errno.h>
#include <unistd.h>

#include <set>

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

constexpr uint64_t kWholeBound = 16 * 1024 * 1024;
constexpr size_t kPathLimit = 4096;
constexpr size_t kLinkBuffer = 4097;

bool IsPinnedMember(const std::string& relative) {
  for (const char* m : kPinnedMembers) {
    if (relative == m) return true;
  }
  return false;
}

std::string Hex(const base::Digest256& d) { return base::HexLower(d); }

}  // namespace

// ---- paths and small helpers ----

bool releaseNormalPath(std::string_view text) {
  if (text.empty() || text.front() == '/' || text == "." || text.substr(0, 2) == "./") {
    return false;
  }
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('/', i);
    if (j == std::string_view::npos) j = text.size();
    if (text.substr(i, j - i) == "..") return false;
    i = j + 1;
  }
  return true;
}

Result<Fd> releaseOpenRoot(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return Error(ErrReleaseGeneration);
  }
  auto root = fs::OpenPath(path, O_RDONLY | O_DIRECTORY);
  if (!root.ok()) return Error(ErrReleaseGeneration);
  return std::move(*root);
}

Result<Fd> releaseDirectoryAt(int root, const std::string& relative) {
  if (!relative.empty() && !releaseNormalPath(relative)) return Error(ErrReleaseGeneration);
  auto current = fs::OpenAt(root, ".", O_RDONLY | O_DIRECTORY);
  if (!current.ok()) return Error(ErrReleaseGeneration);
  Fd dir = std::move(*current);
  if (relative.empty()) return dir;
  std::string clean = fs::CleanPath(relative);
  if (clean == ".") return dir;
  size_t i = 0;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    auto next = fs::OpenAt(dir.get(), clean.substr(i, j - i), O_RDONLY | O_DIRECTORY);
    if (!next.ok()) return Error(ErrReleaseGeneration);
    dir = std::move(*next);
    i = j + 1;
  }
  return dir;
}

Result<std::string> releaseLinkTarget(const std::string& link, const std::string& target) {
  if (target.empty() || target.find('\0') != std::string::npos) {
    return Error(ErrReleaseGeneration);
  }
  std::vector<std::string> base;
  if (target.front() != '/') {
    size_t last = link.rfind('/');
    base = pathSegments(last == std::string::npos ? std::string_view()
                                                  : std::string_view(link).substr(0, last));
  }
  std::optional<std::string> joined = joinLinkTarget(std::move(base), target);
  if (!joined) return Error(ErrReleaseGeneration);
  return *joined;
}

void releaseQuote(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
      case '\\':
        out->push_back('\\');
        out->push_back(static_cast<char>(c));
        break;
      case 0x08:
        *out += "\\b";
        break;
      case 0x09:
        *out += "\\t";
        break;
      case 0x0a:
        *out += "\\n";
        break;
      case 0x0c:
        *out += "\\f";
        break;
      case 0x0d:
        *out += "\\r";
        break;
      default:
        if (c < 0x20) {
          *out += "\\u00";
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xf]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

std::string releaseVerificationDigest(const std::string& generation_id,
                                      const std::string& manifest_digest,
                                      const releaseSnapshot& snapshot, bool sealed) {
  std::string text = "[";
  releaseQuote(&text, generation_id);
  text += ",";
  releaseQuote(&text, manifest_digest);
  text += ",[";
  bool first = true;
  for (const auto& [path, entry] : snapshot.files) {
    if (!first) text += ",";
    first = false;
    const struct stat& st = entry.metadata;
    uint64_t blocks = static_cast<uint64_t>(st.st_blocks);
    uint64_t allocated = blocks > 36028797018963967ULL ? UINT64_MAX : blocks * 512;
    text += "{\"relative_path\":";
    releaseQuote(&text, path);
    text += ",\"byte_size\":" + std::to_string(static_cast<uint64_t>(st.st_size));
    text += ",\"sha256\":";
    releaseQuote(&text, Hex(entry.digest));
    text += ",\"mode\":" + std::to_string(st.st_mode & 0777);
    text += ",\"allocated_bytes\":" + std::to_string(allocated) + "}";
  }
  text += "],";
  text += sealed ? "true" : "false";
  text += "]";
  base::Sha256Hasher h;
  static constexpr char kTag[] = "kelm-release-generation-verification-v1";
  h.Update(kTag, sizeof(kTag));  // with its terminating NUL
  h.UpdateBigEndian64(text.size());
  h.Update(text);
  return base::HexLower(h.Finish());
}

bool releasePlatform(const generationManifest& manifest) {
  static const std::map<std::string, std::string> kTargets = {
      {"linux/x86_64", "x86_64-unknown-linux-gnu"},
      {"linux/aarch64", "aarch64-unknown-linux-gnu"},
      {"macos/x86_64", "x86_64-apple-darwin"},
      {"macos/aarch64", "aarch64-apple-darwin"},
  };
  auto row = kTargets.find(manifest.operatingSystem + "/" + manifest.architecture);
  return row != kTargets.end() && manifest.target == row->second &&
         manifest.buildProfile == "release";
}

bool sameReleaseSnapshot(const releaseSnapshot& earlier, const releaseSnapshot& now) {
  if (earlier.files.size() != now.files.size() ||
      earlier.directories.size() != now.directories.size() ||
      earlier.links.size() != now.links.size()) {
    return false;
  }
  for (const auto& [path, entry] : earlier.files) {
    auto it = now.files.find(path);
    if (it == now.files.end() || !fs::SameMetadata(entry.metadata, it->second.metadata) ||
        entry.digest != it->second.digest) {
      return false;
    }
  }
  for (const auto& [path, st] : earlier.directories) {
    auto it = now.directories.find(path);
    if (it == now.directories.end() || !fs::SameMetadata(st, it->second)) return false;
  }
  for (const auto& [path, entry] : earlier.links) {
    auto it = now.links.find(path);
    if (it == now.links.end() || !fs::SameMetadata(entry.metadata, it->second.metadata) ||
        entry.target != it->second.target) {
      return false;
    }
  }
  return true;
}

Result<base::Digest256> hashNativeFile(const Context& ctx, int fd) {
  constexpr size_t kChunk = 1048576;
  std::unique_ptr<char[]> buffer(new char[kChunk]);
  base::Sha256Hasher h;
  uint64_t offset = 0;
  for (;;) {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    ssize_t n = ::pread(fd, buffer.get(), kChunk, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrUnavailable);
    }
    if (n == 0) return h.Finish();
    h.Update(buffer.get(), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
}

// ---- the record ----

std::unique_ptr<InspectedReleaseGeneration> InspectedReleaseGeneration::SourceOnly(
    Fd root, std::string path, std::string named_path, int alias_home, bool sealed) {
  std::unique_ptr<InspectedReleaseGeneration> r(new InspectedReleaseGeneration());
  r->root_ = std::move(root);
  r->path_ = std::move(path);
  r->named_path_ = std::move(named_path);
  r->alias_home_ = alias_home;
  r->sealed_ = sealed;
  r->source_only_ = true;
  return r;
}

int InspectedReleaseGeneration::executable(const std::string& relative) const {
  auto it = executables_.find(relative);
  return it == executables_.end() ? -1 : it->second.get();
}

int InspectedReleaseGeneration::homeForReads() const {
  if (alias_home_ >= 0) return alias_home_;
  if (source_only_ || !gate_) return -1;
  return gate_->homeFd();
}

Result<InspectedReleaseGeneration::Read> InspectedReleaseGeneration::readRelative(
    const Context& ctx, const std::string& relative, uint64_t limit, bool whole, bool pin) {
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  if (!releaseNormalPath(relative) || path_.size() + 1 + relative.size() >= kPathLimit) {
    return Error(ErrReleaseGeneration);
  }
  size_t last = relative.rfind('/');
  std::string dir = last == std::string::npos ? "" : relative.substr(0, last);
  std::string name = last == std::string::npos ? relative : relative.substr(last + 1);
  QUORVEL_ASSIGN_OR_RETURN(Fd parent, releaseDirectoryAt(root_.get(), dir));
  if (name.empty()) return Error(ErrReleaseGeneration);
  auto handle = fs::OpenAt(parent.get(), name, O_PATH);
  if (!handle.ok()) return Error(ErrReleaseGeneration);
  auto reference = fs::Fstat(handle->get());
  if (!reference.ok() || !S_ISREG(reference->st_mode) || reference->st_size < 0 ||
      static_cast<uint64_t>(reference->st_size) > limit) {
    return Error(ErrReleaseGeneration);
  }
  int home = homeForReads();
  if (home >= 0) QUORVEL_RETURN_IF_ERROR(secretNotSQLiteMember(home, *reference));
  auto content = fs::Reopen(handle->get(), O_RDONLY | O_NONBLOCK);
  if (!content.ok()) return Error(ErrReleaseGeneration);
  auto opened = fs::Fstat(content->get());
  if (!opened.ok() || !fs::SameMetadata(*opened, *reference)) return Error(ErrRecovery);
  Read out;
  out.entry.metadata = *reference;
  if (whole) {
    auto bytes = fs::ReadAtMost(content->get(), limit + 1);
    if (!bytes.ok()) return Error(ErrUnavailable);
    if (bytes->size() > limit) return Error(ErrReleaseGeneration);
    out.entry.digest = base::Sha256(*bytes);
    out.bytes = std::move(*bytes);
  } else {
    QUORVEL_ASSIGN_OR_RETURN(out.entry.digest, hashNativeFile(ctx, content->get()));
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  auto after = fs::Fstat(content->get());
  auto named = fs::StatAt(parent.get(), name, false);
  if (!after.ok() || !named.ok() || !fs::SameMetadata(*after, *reference) ||
      !fs::SameMetadata(*named, *reference)) {
    return Error(ErrRecovery);
  }
  if (pin) {
    if (executables_.count(relative) != 0) return Error(ErrRecovery);
    executables_.emplace(relative, std::move(*content));
  }
  return out;
}

Result<releaseRuntimeContract> InspectedReleaseGeneration::runtimeContract(const Context& ctx) {
  const std::string root = fs::CleanPath(manifest_.workspaceRoot);
  QUORVEL_ASSIGN_OR_RETURN(Read read,
                           readRelative(ctx, root + "/manifest.json", kWholeBound, true, false));
  auto members = exactObject(read.bytes, {"version", "files", "links"});
  if (!members.ok() || members->count("version") == 0 || members->count("files") == 0) {
    return Error(ErrReleaseGeneration);
  }
  releaseRuntimeContract contract;
  contract.record = read.entry;
  auto version = workspaceString((*members)["version"]);
  auto files = workspaceMap((*members)["files"]);
  if (!version.ok() || !files.ok()) return Error(ErrReleaseGeneration);
  bool blank = true;
  for (char c : *version) blank = blank && (c == ' ' || (c >= 0x09 && c <= 0x0d));
  if (blank) return Error(ErrReleaseGeneration);
  contract.manifest.version = *version;
  contract.manifest.files = std::move(*files);
  std::map<std::string, std::string> links;
  if (members->count("links") != 0) {
    auto raw_links = workspaceMap((*members)["links"]);
    if (!raw_links.ok()) return Error(ErrReleaseGeneration);
    links = std::move(*raw_links);
  }
  for (const auto& [name, digest] : contract.manifest.files) {
    if (!releaseNormalPath(name)) return Error(ErrReleaseGeneration);
  }
  std::map<std::string, std::string> cleaned;
  for (const auto& [name, target] : links) {  // ascending byte order
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (!releaseNormalPath(name) || contract.manifest.files.count(name) != 0 ||
        !releaseLinkTarget(name, target).ok()) {
      return Error(ErrReleaseGeneration);
    }
    cleaned[fs::CleanPath(name)] = target;
  }
  for (const auto& [name, target] : cleaned) {
    std::set<std::string> seen;
    std::string current = name;
    while (cleaned.count(current) != 0) {
      QUORVEL_RETURN_IF_ERROR(ctx.Err());
      if (!seen.insert(current).second) return Error(ErrReleaseGeneration);
      QUORVEL_ASSIGN_OR_RETURN(current, releaseLinkTarget(current, cleaned[current]));
    }
  }
  contract.manifest.links = cleaned;
  for (const auto& [name, target] : cleaned) contract.allowed[root + "/" + name] = target;
  return contract;
}

Result<releaseSnapshot> InspectedReleaseGeneration::inventory(
    const Context& ctx, const std::map<std::string, generationMember>& expected,
    const std::map<std::string, std::string>& allowed, bool pin) {
  releaseSnapshot snapshot;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string dir_path = std::move(pending.back());
    pending.pop_back();
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (path_.size() + 1 + dir_path.size() >= kPathLimit) return Error(ErrReleaseGeneration);
    QUORVEL_ASSIGN_OR_RETURN(Fd dir, releaseDirectoryAt(root_.get(), dir_path));
    auto before = fs::Fstat(dir.get());
    if (!before.ok()) return Error(ErrReleaseGeneration);
    snapshot.directories[dir_path] = *before;
    auto reader = fs::DirReader::Open(dir.get());
    if (!reader.ok()) return Error(ErrReleaseGeneration);
    for (;;) {
      std::vector<std::string> names;
      auto more = reader->Next(128, &names);
      if (!more.ok()) return Error(ErrReleaseGeneration);
      for (const std::string& name : names) {
        QUORVEL_RETURN_IF_ERROR(ctx.Err());
        std::string rel = dir_path.empty() ? name : dir_path + "/" + name;
        if (!releaseNormalPath(rel)) return Error(ErrReleaseGeneration);
        if (rel == "manifest.json") continue;
        auto st = fs::StatAt(dir.get(), name, false);
        if (!st.ok()) return Error(ErrReleaseGeneration);
        if (S_ISDIR(st->st_mode)) {
          pending.push_back(rel);
        } else if (S_ISREG(st->st_mode)) {
          if (expected.count(rel) == 0 || !base::json::ValidUTF8(rel)) {
            return Error(ErrReleaseGeneration);
          }
          QUORVEL_ASSIGN_OR_RETURN(
              Read read, readRelative(ctx, rel, INT64_MAX, false, pin && IsPinnedMember(rel)));
          if (!fs::SameMetadata(read.entry.metadata, *st)) return Error(ErrRecovery);
          snapshot.files[rel] = read.entry;
        } else if (S_ISLNK(st->st_mode)) {
          auto want = allowed.find(rel);
          if (want == allowed.end()) return Error(ErrReleaseGeneration);
          auto target = fs::ReadLinkAt(dir.get(), name, kLinkBuffer);
          if (!target.ok() || !base::json::ValidUTF8(*target) || *target != want->second) {
            return Error(ErrReleaseGeneration);
          }
          workspaceEntry entry;
          entry.metadata = *st;
          entry.target = *target;
          snapshot.links[rel] = entry;
        } else {
          return Error(ErrReleaseGeneration);
        }
      }
      if (!*more) break;
    }
    auto after = fs::Fstat(dir.get());
    if (!after.ok() || !fs::SameMetadata(*after, *before)) return Error(ErrRecovery);
  }
  if (snapshot.files.size() != expected.size() || snapshot.links.size() != allowed.size()) {
    return Error(ErrReleaseGeneration);
  }
  for (const auto& [path, member] : expected) {
    auto it = snapshot.files.find(path);
    if (it == snapshot.files.end()) return Error(ErrReleaseGeneration);
    const struct stat& st = it->second.metadata;
    uint64_t want_mode = sealed_ ? (member.mode & ~0222ULL) : member.mode;
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) != member.size ||
        Hex(it->second.digest) != member.digest || (st.st_mode & 0777) != want_mode) {
      return Error(ErrReleaseGeneration);
    }
  }
  return snapshot;
}

Status InspectedReleaseGeneration::checkRuntime(const workspaceManifest& manifest,
                                                const releaseSnapshot& snapshot) {
  const std::string prefix = fs::CleanPath(manifest_.workspaceRoot) + "/";
  size_t counted = 0;
  for (const auto& [path, entry] : snapshot.files) {
    if (path.rfind(prefix, 0) != 0 || path == prefix + "manifest.json") continue;
    auto listed = manifest.files.find(path.substr(prefix.size()));
    if (listed == manifest.files.end() || !lowerHexDigest(listed->second) ||
        listed->second != Hex(entry.digest)) {
      return Error(ErrReleaseGeneration);
    }
    ++counted;
  }
  if (counted != manifest.files.size()) return Error(ErrReleaseGeneration);
  return Status();
}

Result<InspectedReleaseGeneration::Verified> InspectedReleaseGeneration::verify(const Context& ctx,
                                                                                bool pin) {
  QUORVEL_ASSIGN_OR_RETURN(Read manifest,
                           readRelative(ctx, "manifest.json", kWholeBound, false, false));
  if (!fs::SameMetadata(manifest.entry.metadata, manifest_entry_.metadata) ||
      manifest.entry.digest != manifest_entry_.digest) {
    return Error(ErrRecovery);
  }
  std::map<std::string, generationMember> expected;
  for (const generationMember& m : manifest_.members) expected[fs::CleanPath(m.relative)] = m;
  auto contract = runtimeContract(ctx);
  if (!contract.ok()) return contract.error().Wrap("workspace contract");
  auto inv = inventory(ctx, expected, contract->allowed, pin);
  if (!inv.ok()) return inv.error().Wrap("member inventory");
  releaseSnapshot& snapshot = *inv;
  if (sealed_ && (((manifest.entry.metadata.st_mode & 0222) != 0) ||
                  (snapshot.directories[""].st_mode & 0222) != 0)) {
    return Error(ErrReleaseGeneration);
  }
  const std::string runtime_manifest = fs::CleanPath(manifest_.workspaceRoot) + "/manifest.json";
  auto runtime_entry = snapshot.files.find(runtime_manifest);
  if (runtime_entry == snapshot.files.end() ||
      !fs::SameMetadata(runtime_entry->second.metadata, contract->record.metadata) ||
      runtime_entry->second.digest != contract->record.digest) {
    return Error(ErrRecovery);
  }
  Status runtime = checkRuntime(contract->manifest, snapshot);
  if (!runtime.ok()) return runtime.error().Wrap("workspace inventory");
  QUORVEL_ASSIGN_OR_RETURN(Read binary_manifest,
                           readRelative(ctx, "release-manifest.json", kWholeBound, true, false));
  auto listed = snapshot.files.find("release-manifest.json");
  if (listed == snapshot.files.end() ||
      !fs::SameMetadata(listed->second.metadata, binary_manifest.entry.metadata) ||
      listed->second.digest != binary_manifest.entry.digest) {
    return Error(ErrRecovery);
  }
  auto binary =
      decodeBinaryReleaseManifest(ctx, binary_manifest.bytes, !manifest_.requireCleanSource);
  if (!binary.ok()) return JoinCause(ErrReleaseGeneration, binary.error());
  auto program = snapshot.files.find("bin/quorvel");
  if (program == snapshot.files.end() || binary->version != manifest_.version ||
      !binary->verifyDigest(Hex(program->second.digest)).ok() ||
      Hex(binary_manifest.entry.digest) != manifest_.binaryManifestSHA) {
    return Error(ErrReleaseGeneration);
  }
  Verified out;
  auto runner = inspectRunner(ctx, snapshot);
  if (!runner.ok()) return runner.error().Wrap("native component");
  auto control = inspectControl(ctx, snapshot);
  if (!control.ok()) return control.error().Wrap("Control component");
  auto whatsapp = inspectWhatsApp(ctx, snapshot);
  if (!whatsapp.ok()) return whatsapp.error().Wrap("WhatsApp component");
  auto worker = inspectModelWorker(ctx, snapshot);
  if (!worker.ok()) return worker.error().Wrap("model component");
  Status wasi = inspectWASI(ctx, snapshot);
  if (!wasi.ok()) return wasi.error().Wrap("WASI component");
  Status relay = inspectWorkspaceRelay(ctx, snapshot);
  if (!relay.ok()) return relay.error().Wrap("workspace relay component");
  if (pin) {
    whatsapp_ = *whatsapp;
    model_worker_ = *worker;
  }
  QUORVEL_RETURN_IF_ERROR(checkRoot());
  out.snapshot = std::move(snapshot);
  out.runner = *runner;
  out.control = *control;
  return out;
}

Status InspectedReleaseGeneration::checkRoot() {
  auto reopened = releaseOpenRoot(named_path_);
  if (!reopened.ok()) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(objectID held, id(root_.get()));
  auto now = id(reopened->get());
  if (!now.ok() || *now != held) return Error(ErrRecovery);
  return Status();
}

Status InspectedReleaseGeneration::revalidateLocked(const Context& ctx) {
  if (closed_) return Error(ErrRecovery);
  if (!source_only_) {
    if (lease_ == nullptr) return Error(ErrRecovery);
    QUORVEL_RETURN_IF_ERROR(lease_->checkSecretLeaseLocked(ctx));
  }
  QUORVEL_ASSIGN_OR_RETURN(Verified fresh, verify(ctx, false));
  if (!sameReleaseSnapshot(snapshot_, fresh.snapshot)) return Error(ErrRecovery);
  for (const auto& [relative, fd] : executables_) {
    auto st = fs::Fstat(fd.get());
    if (!st.ok()) return Error(ErrRecovery);
    if (source_only_ && relative == "manifest.json") {
      if (!fs::SameMetadata(*st, manifest_entry_.metadata)) return Error(ErrRecovery);
      continue;
    }
    auto entry = snapshot_.files.find(relative);
    if (entry == snapshot_.files.end() || !fs::SameMetadata(*st, entry->second.metadata)) {
      return Error(ErrRecovery);
    }
  }
  return checkRoot();
}

Status InspectedReleaseGeneration::checkMemberImageLocked(const Context& ctx,
                                                          const std::string& member) {
  QUORVEL_RETURN_IF_ERROR(revalidateLocked(ctx));
  return checkImageLocked(member);
}

Status InspectedReleaseGeneration::checkImageLocked(const std::string& member) const {
  // "/proc/self/exe" reaches the kernel's own executing image, not a path.
  auto image = fs::OpenAtFollow(AT_FDCWD, "/proc/self/exe", O_PATH);
  if (!image.ok()) return Error(ErrRecovery);
  auto entry = snapshot_.files.find(member);
  if (entry == snapshot_.files.end()) return Error(ErrRecovery);
  auto st = fs::Fstat(image->get());
  if (!st.ok() || fs::IdOf(*st) != fs::IdOf(entry->second.metadata)) return Error(ErrRecovery);
  return Status();
}

Status InspectedReleaseGeneration::checkHeldLocked() {
  if (closed_ || !root_.valid()) return Error(ErrRecovery);
  auto verified_root = snapshot_.directories.find("");
  auto root = fs::Fstat(root_.get());
  if (verified_root == snapshot_.directories.end() || !root.ok() ||
      !fs::SameMetadata(*root, verified_root->second)) {
    return Error(ErrRecovery);
  }
  for (const auto& [relative, fd] : executables_) {
    auto entry = snapshot_.files.find(relative);
    auto st = fs::Fstat(fd.get());
    if (entry == snapshot_.files.end() || !st.ok() ||
        !fs::SameMetadata(*st, entry->second.metadata)) {
      return Error(ErrRecovery);
    }
  }
  return Status();
}

Result<InspectedReleaseGeneration::Detached> InspectedReleaseGeneration::detachLocked() const {
  if (closed_ || !root_.valid()) return Error(ErrRecovery);
  Detached out;
  int home = homeForReads();
  if (home >= 0) {
    int dup = ::fcntl(home, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fs::SystemError("duplicate home", errno);
    out.home = Fd(dup);
  }
  int root = ::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0);
  if (root < 0) return fs::SystemError("duplicate generation root", errno);
  out.record =
      SourceOnly(Fd(root), path_, named_path_, out.home.valid() ? out.home.get() : -1, sealed_);
  out.record->SetManifest(manifest_, manifest_entry_, manifest_digest_);
  out.record->SetVerified(snapshot_);
  return out;
}

Status InspectedReleaseGeneration::checkExecutingImageLocked(const Context& ctx) {
  return checkMemberImageLocked(ctx, "bin/quorvel");
}

Status InspectedReleaseGeneration::Revalidate(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  if (lease_ == nullptr && !closed_) return Error(ErrRecovery);
  return revalidateLocked(ctx);
}

Status InspectedReleaseGeneration::CheckExecutingImage(const Context& ctx) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu());
  if (lease_ == nullptr) return Error(ErrRecovery);
  return checkMemberImageLocked(ctx, "bin/quorvel");
}

Status InspectedReleaseGeneration::closeHandles() {
  std::vector<Status> closes;
  for (auto& [relative, fd] : executables_) {
    Status s = fd.Close();
    if (!s.ok()) closes.push_back(Error(ErrUnavailable));
  }
  executables_.clear();
  if (root_.valid() && !root_.Close().ok()) closes.push_back(Error(ErrUnavailable));
  return base::JoinStatus(std::move(closes));
}

Status InspectedReleaseGeneration::Close() {
  if (!gate_) {
    if (closed_) return Status();
    Status s = closeHandles();
    closed_ = true;
    return s;
  }
  std::lock_guard<std::mutex> lock(gate_->mu());
  if (closed_) return Status();
  if (lease_ == nullptr) return Error(ErrRecovery);
  if (lease_->storeBound()) return Error(ErrBusy);
  Status s = closeHandles();
  closed_ = true;
  Lease::Unregister(&lease_->release_generations_, this);
  lease_ = nullptr;
  return s;
}

void InspectedReleaseGeneration::abandonLocked() {
  closeHandles().IgnoreError();
  closed_ = true;
  lease_ = nullptr;
}

// ---- inspection ----

Result<std::shared_ptr<InspectedReleaseGeneration>> Lease::InspectReleaseGeneration(
    const Context& ctx, const std::string& root, const ReleaseInspectionOptions& options) {
  if (!gate_) return Error(ErrRecovery);
  std::lock_guard<std::mutex> lock(gate_->mu_);
  return inspectReleaseGenerationLocked(ctx, root, options);
}

Result<std::shared_ptr<InspectedReleaseGeneration>> Lease::inspectReleaseGenerationLocked(
    const Context& ctx, const std::string& root, const ReleaseInspectionOptions& options) {
  QUORVEL_RETURN_IF_ERROR(checkSecretLeaseLocked(ctx));
  if (preparing_native_ || bound_store_) return Error(ErrBusy);
  QUORVEL_ASSIGN_OR_RETURN(Fd root_fd, releaseOpenRoot(root));
  auto physical = fs::DescriptorPath(root_fd.get());
  if (!physical.ok()) return Error(ErrRecovery);
  std::shared_ptr<InspectedReleaseGeneration> g(new InspectedReleaseGeneration());
  g->gate_ = gate_;
  g->lease_ = this;
  g->root_ = std::move(root_fd);
  g->path_ = std::move(*physical);
  g->named_path_ = root;
  g->sealed_ = options.Sealed;
  auto body = [&]() -> Status {
    QUORVEL_ASSIGN_OR_RETURN(InspectedReleaseGeneration::Read manifest,
                             g->readRelative(ctx, "manifest.json", kWholeBound, true, false));
    g->manifest_entry_ = manifest.entry;
    g->manifest_digest_ = base::HexLower(manifest.entry.digest);
    if (options.ExpectedManifestDigest &&
        (!lowerHexDigest(*options.ExpectedManifestDigest) ||
         *options.ExpectedManifestDigest != g->manifest_digest_)) {
      return Error(ErrReleaseGeneration);
    }
    auto decoded = decodeGenerationManifest(ctx, manifest.bytes);
    if (!decoded.ok()) return JoinCause(ErrReleaseGeneration, decoded.error());
    g->manifest_ = std::move(*decoded);
    if (!releasePlatform(g->manifest_) ||
        (options.ExpectedGenerationID && g->manifest_.id != *options.ExpectedGenerationID)) {
      return Error(ErrReleaseGeneration);
    }
    QUORVEL_ASSIGN_OR_RETURN(InspectedReleaseGeneration::Verified verified, g->verify(ctx, true));
    g->snapshot_ = std::move(verified.snapshot);
    g->runner_ = std::move(verified.runner);
    g->control_ = std::move(verified.control);
    g->verification_digest_ =
        releaseVerificationDigest(g->manifest_.id, g->manifest_digest_, g->snapshot_, g->sealed_);
    QUORVEL_RETURN_IF_ERROR(g->checkRoot());
    return checkSecretLeaseLocked(ctx);
  };
  Status s = body();
  if (!s.ok()) {
    g->closeHandles().IgnoreError();
    g->closed_ = true;
    g->lease_ = nullptr;
    return s.error();
  }
  release_generations_.push_back(g);
  return g;
}

}  // namespace quorvel::runtimeownership
