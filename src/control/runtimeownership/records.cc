#include "control/runtimeownership/records.h"

#include <errno.h>
#include <unistd.h>

#include <set>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::runtimeownership {

namespace fs = base::fs;
using base::Error;
using base::Result;
using base::Status;

namespace {
struct FormattedText {};
}  // namespace

Error Formatted(const base::Sentinel& sentinel, std::string text) {
  return Error::WithDetail(sentinel, FormattedText{}, std::move(text));
}

Result<objectID> id(int fd) {
  auto st = fs::Fstat(fd);
  if (!st.ok()) return Error(ErrUnavailable);
  return fs::IdOf(*st);
}

Result<Fd> openAt(int parent, const std::string& name, int flags) {
  auto f = fs::OpenAt(parent, name, flags);
  if (!f.ok()) return Error(ErrRecovery);
  return std::move(*f);
}

Result<Fd> directoryAt(int parent, const std::string& name) {
  QUORVEL_ASSIGN_OR_RETURN(Fd dir, openAt(parent, name, O_RDONLY | O_DIRECTORY));
  auto st = fs::Fstat(dir.get());
  if (!st.ok() || !fs::IsPrivateDirectory(*st)) return Error(ErrRecovery);
  return dir;
}

Result<Fd> regularAt(int parent, const std::string& name, mode_t mode, bool writable) {
  QUORVEL_ASSIGN_OR_RETURN(Fd file,
                           openAt(parent, name, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK));
  auto st = fs::Fstat(file.get());
  if (!st.ok() || !S_ISREG(st->st_mode) || st->st_uid != fs::ProcessUser() || st->st_nlink != 1 ||
      (st->st_mode & 07777) != mode) {
    return Error(ErrRecovery);
  }
  return file;
}

Result<bool> present(int parent, const std::string& name) {
  auto there = fs::Exists(parent, name);
  if (!there.ok()) return Error(ErrUnavailable);
  return *there;
}

Result<std::string> readRecord(int parent, const std::string& name, mode_t mode) {
  QUORVEL_ASSIGN_OR_RETURN(Fd file, regularAt(parent, name, mode, false));
  auto bytes = fs::ReadAtMost(file.get(), recordLimit + 1);
  if (!bytes.ok()) return Error(ErrUnavailable);
  if (bytes->size() > recordLimit) return Error(ErrRecovery);
  return std::move(*bytes);
}

namespace {

template <typename Allowed>
Result<RawMembers> ExactObjectImpl(std::string_view raw, const Allowed& allowed) {
  if (raw.empty() || raw.size() > kExactObjectMax || !corestore::sourceJSONValid(raw)) {
    return Error(ErrRecovery);
  }
  base::json::Reader reader(raw);
  if (reader.Next() != base::json::Token::kBeginObject) return Error(ErrRecovery);
  RawMembers out;
  for (;;) {
    base::json::Token t = reader.Next();
    if (t == base::json::Token::kEndObject) break;
    if (t != base::json::Token::kKey) return Error(ErrRecovery);
    std::string key = base::json::Unescape(reader.text());
    bool known = false;
    for (const auto& name : allowed) {
      if (std::string_view(name) == key) {
        known = true;
        break;
      }
    }
    if (!known || out.count(key) != 0) return Error(ErrRecovery);
    base::json::Token first = reader.Next();
    std::string_view value;
    if (!reader.SkipValue(first, &value)) return Error(ErrRecovery);
    out.emplace(std::move(key), std::string(value));
  }
  if (reader.Next() != base::json::Token::kEnd) return Error(ErrRecovery);
  return out;
}

}  // namespace

Result<RawMembers> exactObject(std::string_view raw,
                               std::initializer_list<std::string_view> allowed) {
  return ExactObjectImpl(raw, allowed);
}

Result<RawMembers> exactObject(std::string_view raw, const std::vector<std::string>& allowed) {
  return ExactObjectImpl(raw, allowed);
}

Result<std::string> recordString(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"') return Error(ErrRecovery);
  base::json::Reader reader(raw);
  if (reader.Next() != base::json::Token::kString) return Error(ErrRecovery);
  std::string text = base::json::Unescape(reader.text());
  if (reader.Next() != base::json::Token::kEnd) return Error(ErrRecovery);
  return text;
}

Result<uint64_t> recordUint(std::string_view raw, uint64_t max) {
  if (raw.empty() || raw.size() > 20) return Error(ErrRecovery);
  if (raw.size() > 1 && raw[0] == '0') return Error(ErrRecovery);
  unsigned __int128 v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return Error(ErrRecovery);
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return Error(ErrRecovery);
  return static_cast<uint64_t>(v);
}

bool recordNull(std::string_view raw) { return raw == "null"; }

bool lowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::string> nonNilUUID(std::string_view raw) {
  auto text = recordString(raw);
  if (!text.ok()) return Error(ErrRecovery);
  std::optional<std::string> normal = corestore::normalizedUUID(*text);
  if (!normal || *normal == "00000000-0000-0000-0000-000000000000") return Error(ErrRecovery);
  return *normal;
}

Result<ParentDirectory> parentFor(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || !base::json::ValidUTF8(path)) {
    return Error(ErrInput);
  }
  std::string absolute(path);
  if (absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) return Error(ErrInput);
    absolute = std::string(cwd) + "/" + absolute;
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= absolute.size()) {
    size_t j = absolute.find('/', i);
    if (j == std::string::npos) j = absolute.size();
    std::string part = absolute.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Error(ErrInput);
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return Error(ErrInput);
  auto root = fs::OpenPath("/", O_RDONLY | O_DIRECTORY);
  if (!root.ok()) return Error(ErrInput);
  Fd current = std::move(*root);
  uid_t user = fs::ProcessUser();
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    auto next = fs::OpenAt(current.get(), parts[k], O_RDONLY | O_DIRECTORY);
    if (!next.ok()) return Error(ErrInput);
    current = std::move(*next);
    auto st = fs::Fstat(current.get());
    if (!st.ok()) return Error(ErrInput);
    if (st->st_uid != 0 && st->st_uid != user) return Error(ErrInput);
    if ((st->st_mode & 0022) != 0 && (st->st_mode & S_ISVTX) == 0) return Error(ErrInput);
  }
  return ParentDirectory{std::move(current), parts.back()};
}

Result<std::string> installUUID() {
  Result<std::string> id = base::RandomUUID();
  if (!id.ok()) return Error(ErrUnavailable);
  return id;
}

std::string installDigest(std::string_view bytes) {
  base::Sha256Hasher h;
  static constexpr char kTag[] = "runtime-ownership-authority-v1";
  h.Update(kTag, sizeof(kTag));  // the terminating NUL is part of the preimage
  h.Update(bytes);
  return base::HexLower(h.Finish());
}

std::string installSHA(std::string_view bytes) { return base::Sha256Hex(bytes); }

Result<Fd> installCreate(int parent, const std::string& name, std::string_view bytes, mode_t mode) {
  auto created = fs::OpenAt(parent, name, O_RDWR | O_CREAT | O_EXCL, mode);
  if (!created.ok()) return Error(ErrRecovery);
  Fd file = std::move(*created);
  Status s = fs::Chmod(file.get(), mode);
  if (s.ok()) s = fs::WriteAll(file.get(), bytes);
  if (s.ok()) s = fs::Sync(file.get());
  if (s.ok()) s = fs::Sync(parent);
  if (!s.ok()) {
    file.Close().IgnoreError();
    return Error(ErrUnavailable);
  }
  return file;
}

Status installPublishOnce(int parent, const std::string& name, const Result<std::string>& encoded,
                          mode_t mode) {
  if (!encoded.ok() || encoded->size() > recordLimit) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(bool there, present(parent, name));
  if (!there) {
    QUORVEL_ASSIGN_OR_RETURN(Fd file, installCreate(parent, name, *encoded, mode));
    if (!file.Close().ok()) return Error(ErrUnavailable);
    return Status();
  }
  auto existing = readRecord(parent, name, mode);
  if (!existing.ok() || *existing != *encoded) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(Fd again, regularAt(parent, name, mode, false));
  if (!fs::Sync(again.get()).ok()) return Error(ErrUnavailable);
  if (!again.Close().ok()) return Error(ErrUnavailable);
  return fs::Sync(parent);
}

// ---- records ----

std::string EncodeRuntimeCorrelation(const RuntimeCorrelation& c) {
  std::string out = "{\"schema\":1,\"home_id\":";
  base::json::AppendQuoted(&out, c.home_id);
  out += ",\"lineage\":";
  base::json::AppendQuoted(&out, c.lineage);
  out += "}";
  return out;
}

Result<RuntimeCorrelation> ReadRuntimeCorrelation(int ownership_dir) {
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, readRecord(ownership_dir, "runtime.json", 0400));
  QUORVEL_ASSIGN_OR_RETURN(RawMembers m, exactObject(bytes, {"schema", "home_id", "lineage"}));
  if (m.size() != 3 || m["schema"] != "1") return Error(ErrRecovery);
  RuntimeCorrelation c;
  QUORVEL_ASSIGN_OR_RETURN(c.home_id, nonNilUUID(m["home_id"]));
  QUORVEL_ASSIGN_OR_RETURN(c.lineage, nonNilUUID(m["lineage"]));
  return c;
}

namespace internal {

void WriteFileID(std::string* out, const installFileID& id) {
  *out +=
      "{\"device\":" + std::to_string(id.device) + ",\"inode\":" + std::to_string(id.inode) + "}";
}

Result<installFileID> ReadFileID(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(RawMembers m, exactObject(raw, {"device", "inode"}));
  if (m.size() != 2) return Error(ErrRecovery);
  installFileID id;
  QUORVEL_ASSIGN_OR_RETURN(id.device, recordUint(m["device"]));
  QUORVEL_ASSIGN_OR_RETURN(id.inode, recordUint(m["inode"]));
  return id;
}

void WriteIdentity(std::string* out, const installIdentity& id) {
  *out += "{\"schema\":" + std::to_string(id.schema) + ",\"runtime_contract\":";
  base::json::AppendQuoted(out, id.runtime_contract);
  *out += ",\"home_id\":";
  base::json::AppendQuoted(out, id.home_id);
  *out += ",\"lineage\":";
  base::json::AppendQuoted(out, id.lineage);
  *out += ",\"enrollment_revision\":" + std::to_string(id.enrollment_revision);
  *out += ",\"home\":";
  WriteFileID(out, id.home);
  *out += ",\"directory\":";
  WriteFileID(out, id.directory);
  *out += ",\"control\":";
  WriteFileID(out, id.control);
  *out += ",\"writers\":";
  WriteFileID(out, id.writers);
  if (id.fresh_install) {
    const installBinding& b = *id.fresh_install;
    *out += ",\"fresh_install\":{\"operation\":";
    base::json::AppendQuoted(out, b.operation);
    *out += ",\"source\":{\"generation\":";
    base::json::AppendQuoted(out, b.generation);
    *out += ",\"manifest\":";
    base::json::AppendQuoted(out, b.manifest);
    *out += ",\"artifact\":";
    base::json::AppendQuoted(out, b.artifact);
    *out += ",\"verifier\":";
    base::json::AppendQuoted(out, b.verifier);
    *out += "}}";
  }
  *out += "}";
}

Result<installIdentity> ReadIdentity(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(
      RawMembers m,
      exactObject(raw, {"schema", "runtime_contract", "home_id", "lineage", "enrollment_revision",
                        "home", "directory", "control", "writers", "fresh_install"}));
  for (const char* name : {"schema", "runtime_contract", "home_id", "lineage",
                           "enrollment_revision", "home", "directory", "control", "writers"}) {
    if (m.count(name) == 0) return Error(ErrRecovery);
  }
  installIdentity id;
  QUORVEL_ASSIGN_OR_RETURN(id.schema, recordUint(m["schema"], UINT16_MAX));
  QUORVEL_ASSIGN_OR_RETURN(id.runtime_contract, recordString(m["runtime_contract"]));
  QUORVEL_ASSIGN_OR_RETURN(id.home_id, recordString(m["home_id"]));
  QUORVEL_ASSIGN_OR_RETURN(id.lineage, recordString(m["lineage"]));
  QUORVEL_ASSIGN_OR_RETURN(id.enrollment_revision, recordUint(m["enrollment_revision"]));
  QUORVEL_ASSIGN_OR_RETURN(id.home, ReadFileID(m["home"]));
  QUORVEL_ASSIGN_OR_RETURN(id.directory, ReadFileID(m["directory"]));
  QUORVEL_ASSIGN_OR_RETURN(id.control, ReadFileID(m["control"]));
  QUORVEL_ASSIGN_OR_RETURN(id.writers, ReadFileID(m["writers"]));
  auto fresh = m.find("fresh_install");
  if (fresh != m.end()) {
    QUORVEL_ASSIGN_OR_RETURN(RawMembers b, exactObject(fresh->second, {"operation", "source"}));
    if (b.size() != 2) return Error(ErrRecovery);
    QUORVEL_ASSIGN_OR_RETURN(RawMembers src, exactObject(b["source"], {"generation", "manifest",
                                                                       "artifact", "verifier"}));
    if (src.size() != 4) return Error(ErrRecovery);
    installBinding binding;
    QUORVEL_ASSIGN_OR_RETURN(binding.operation, recordString(b["operation"]));
    QUORVEL_ASSIGN_OR_RETURN(binding.generation, recordString(src["generation"]));
    QUORVEL_ASSIGN_OR_RETURN(binding.manifest, recordString(src["manifest"]));
    QUORVEL_ASSIGN_OR_RETURN(binding.artifact, recordString(src["artifact"]));
    QUORVEL_ASSIGN_OR_RETURN(binding.verifier, recordString(src["verifier"]));
    id.fresh_install = std::move(binding);
  }
  return id;
}

}  // namespace internal

}  // namespace quorvel::runtimeownership
