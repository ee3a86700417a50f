// The ownership directory's file routines and record forms.
//
// Every reader and writer of a home's `.runtime-ownership` directory works through these
// routines: names are opened relative to a directory descriptor already held, never
// through a symbolic link, with owner, kind, link count and exact mode checked; records
// are read within a fixed bound, decoded with exact member names and accepted only in the
// one canonical byte form they were written in (compact JSON, members in declaration
// order, no HTML escaping, no trailing newline).
//
// The routines keep no state and may run on any thread. Failures are the five ownership
// codes of errors.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "control/runtimeownership/errors.h"

namespace quorvel::runtimeownership {

using base::fs::Fd;

inline constexpr char directoryName[] = ".runtime-ownership";
inline constexpr size_t recordLimit = 16384;
inline constexpr size_t kExactObjectMax = 16 * 1024 * 1024;

// The identity of a file: device and inode.
using objectID = base::fs::FileID;

// An error of `sentinel` with its own formatted text; still answers `Is(sentinel)`.
base::Error Formatted(const base::Sentinel& sentinel, std::string text);

// fstat of an open descriptor; a failure is ErrUnavailable.
base::Result<objectID> id(int fd);
// Opens `name` under `parent` with `flags` plus no-follow and close-on-exec; any failure is
// ErrRecovery.
base::Result<Fd> openAt(int parent, const std::string& name, int flags);
// A directory owned by the process user with permission bits exactly 0700; else
// ErrRecovery.
base::Result<Fd> directoryAt(int parent, const std::string& name);
// A regular file owned by the process user, one link, permission bits exactly `mode`,
// opened non-blocking read-only or read-write; else ErrRecovery.
base::Result<Fd> regularAt(int parent, const std::string& name, mode_t mode, bool writable);
// Whether `name` exists under `parent` as anything (a link included); a failure other than
// absence is ErrUnavailable.
base::Result<bool> present(int parent, const std::string& name);
// `regularAt` read-only, then at most `recordLimit` bytes; a longer file is ErrRecovery, a
// read fault ErrUnavailable.
base::Result<std::string> readRecord(int parent, const std::string& name, mode_t mode);

// name -> the member's raw JSON text.
using RawMembers = std::map<std::string, std::string, std::less<>>;
// Reads one JSON object whose member names all lie in `allowed` (byte-exact after
// unescaping, each at most once) with nothing after it; the text must be 1 byte to 16 MiB
// of valid stored JSON. Any breach is ErrRecovery. Absent allowed names are simply
// missing from the result.
base::Result<RawMembers> exactObject(std::string_view raw,
                                     std::initializer_list<std::string_view> allowed);
base::Result<RawMembers> exactObject(std::string_view raw, const std::vector<std::string>& allowed);
// A JSON string holding a UUID in an accepted form, not the nil UUID; returned in
// lower-case 8-4-4-4-12 form. Else ErrRecovery.
base::Result<std::string> nonNilUUID(std::string_view raw);

// The parent directory of a home path, held open, and the final component's name. Every
// ancestor is opened from "/" without following links and must be owned by root or the
// process user and, when writable by group or others, carry the sticky bit. Any refusal
// is ErrInput.
struct ParentDirectory {
  Fd dir;
  std::string name;
};
base::Result<ParentDirectory> parentFor(std::string_view path);

// A random version-4 UUID; ErrUnavailable when the random source fails.
base::Result<std::string> installUUID();
// SHA-256 over "runtime-ownership-authority-v1", a NUL byte and `bytes`, lower-case hex.
std::string installDigest(std::string_view bytes);
// Plain SHA-256 of `bytes`, lower-case hex.
std::string installSHA(std::string_view bytes);

// Creates `name` under `parent` exclusively with `mode`, writes `bytes`, syncs the file and
// the directory, and returns the still open file. An existing name (or any failure to
// create) is ErrRecovery; a later failure is ErrUnavailable and leaves the file in place.
base::Result<Fd> installCreate(int parent, const std::string& name, std::string_view bytes,
                               mode_t mode);
// Writes an already encoded record once: creates it when absent; when present its bytes
// must be identical (then the file and the directory are synced again). More than
// `recordLimit` bytes or different bytes are ErrRecovery.
base::Status installPublishOnce(int parent, const std::string& name,
                                const base::Result<std::string>& encoded, mode_t mode);

// ---- canonical records ----

// A decoder step for strict records: the text of a JSON string member, a uint member...
base::Result<std::string> recordString(std::string_view raw);
base::Result<uint64_t> recordUint(std::string_view raw, uint64_t max = UINT64_MAX);
bool recordNull(std::string_view raw);
// 64 lower-case hexadecimal digits.
bool lowerHexDigest(std::string_view text);

// Accepts `bytes` only when `decode` succeeds and `encode` of the result gives exactly the
// same bytes; every failure is ErrRecovery.
template <typename R, typename Decode, typename Encode>
base::Result<R> installDecode(std::string_view bytes, Decode decode, Encode encode) {
  base::Result<R> r = decode(bytes);
  if (!r.ok()) return base::Error(ErrRecovery);
  base::Result<std::string> again = encode(*r);
  if (!again.ok() || *again != bytes) return base::Error(ErrRecovery);
  return r;
}

// `runtime.json`: which home and lineage the ownership directory belongs to.
struct RuntimeCorrelation {
  std::string home_id;
  std::string lineage;
};
std::string EncodeRuntimeCorrelation(const RuntimeCorrelation& c);
// Reads `runtime.json` (mode 0400): exactly `schema` (written as 1), `home_id`, `lineage`.
base::Result<RuntimeCorrelation> ReadRuntimeCorrelation(int ownership_dir);

// `installFileID`.
struct installFileID {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const installFileID&) const = default;
};
inline installFileID installObject(const objectID& id) { return {id.device, id.inode}; }

// `installBinding`: the operation and source of a fresh installation.
struct installBinding {
  std::string operation;
  std::string generation, manifest, artifact, verifier;
  bool operator==(const installBinding&) const = default;
};

// `installIdentity`; `fresh_install` is left out of the record when absent.
struct installIdentity {
  uint64_t schema = 2;
  std::string runtime_contract = "quorvel-runtime-v1";
  std::string home_id;
  std::string lineage;
  uint64_t enrollment_revision = 1;
  installFileID home, directory, control, writers;
  std::optional<installBinding> fresh_install;
  bool operator==(const installIdentity&) const = default;
};

// Shared pieces of the record writer and reader.
namespace internal {
void WriteFileID(std::string* out, const installFileID& id);
base::Result<installFileID> ReadFileID(std::string_view raw);
void WriteIdentity(std::string* out, const installIdentity& id);
base::Result<installIdentity> ReadIdentity(std::string_view raw);
}  // namespace internal

}  // namespace quorvel::runtimeownership
