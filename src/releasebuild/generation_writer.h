// The release build's side of a release generation: lays out a generation directory from
// the files a build produced, with its generation manifest, binary release manifest and
// component descriptors, and makes a home that starts from it.
//
// Used by the development build (every build lays out the generation of what it built)
// and by tests that need a real generation on disk. Not thread-safe; one writer per
// directory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace quorvel::releasebuild {

// One more member of a generation, beside the ones the writer makes itself.
struct ExtraFile {
  std::string relative;
  std::string bytes;
  uint32_t mode = 0644;
  std::string role = "release_asset";
};

struct GenerationSpec {
  std::string id;
  std::string version = "0.1.0";
  std::string source_revision;  // 40 hexadecimal digits
  std::string created_at = "2025-01-01T00:00:00Z";
  std::string operating_system = "linux";
  std::string architecture = "x86_64";
  std::string target = "x86_64-unknown-linux-gnu";
  std::string build_profile = "release";
  bool require_clean_source = false;
  std::string source_state = "development_dirty";
  std::string compiler = "unknown";
  std::string workspace_root = "assets/agent-workspace-v1";
  std::vector<std::string> asset_roots = {"assets"};
  // Build provenance digests (64 lower-case hexadecimal digits each).
  std::string source_tree_sha256;
  std::string module_sha256;
  std::string module_sum_sha256;
  std::map<std::string, std::string> native_inputs;  // name -> digest
  // The programs.
  std::string quorvel;                 // bin/quorvel
  std::optional<std::string> control;  // assets/control-v1/control
  std::optional<std::string> runner;   // assets/codex-runner-v1/runner
  std::string descriptor_set;          // descriptor.pb of the runner protocol
  // The agent-workspace runtime: files relative to the runtime root, and links.
  std::string runtime_version = "development-unavailable";
  std::map<std::string, std::string> runtime_files;
  std::map<std::string, std::string> runtime_links;
  std::vector<ExtraFile> extra;
};

// Writes the generation into `root` (which must not exist yet): every file, its manifests,
// and, when `sealed`, the read-only modes (programs 0555, other files 0444, no write bit on
// the root). The generation manifest declares every file.
base::Status WriteGeneration(const GenerationSpec& spec, const std::string& root, bool sealed);

// The generation manifest and binary release manifest texts of `spec` for a tree whose
// member digests are given (relative path -> {size, digest, mode, role}).
struct MemberInfo {
  uint64_t size = 0;
  std::string digest;
  uint32_t mode = 0644;
  std::string role;
};
std::string GenerationManifestJSON(const GenerationSpec& spec,
                                   const std::map<std::string, MemberInfo>& members,
                                   const std::string& binary_manifest_sha256);
std::string BinaryReleaseManifestJSON(const GenerationSpec& spec, const std::string& binary_sha256);

// Removes a generation directory written by `WriteGeneration` (restoring write bits
// first). A missing directory succeeds.
base::Status RemoveGeneration(const std::string& root);

// Turns an empty (or absent) directory into a home that starts from the generation at
// `generation`: a private home (0700) with `releases/<id>` (a copy of the generation,
// sealed), `releases/current` naming it, `bin/quorvel` linking to
// `releases/current/bin/quorvel`, and the ownership directory of the home.
//
// The generation's files are copied, never linked: a generation directory that is a link
// is refused by the start-up, and a hard link shared with the source (or with another
// home) would change the status (link count, change time) of files that a running
// service holds as verified, whenever another home is made or removed.
base::Status MakeHome(const std::string& home, const std::string& generation);

// Splits the built program at `program` into what a release carries and what stays beside
// it: `debug_out` receives its debug information and symbols (`objcopy --only-keep-debug`),
// `stripped_out` the program without them (`--strip-all`), naming `debug_out` by its file
// name and checksum (`--add-gnu-debuglink`) so a debugger given that file finds it. Both
// outputs are replaced. `objcopy` is the absolute path of the objcopy program; it runs with
// a limit of 5 minutes. Its failure (named with its exit) or the system's error otherwise.
base::Status SplitDebugInfo(const std::string& objcopy, const std::string& program,
                            const std::string& stripped_out, const std::string& debug_out);

// SHA-256 of a file's bytes, lower-case hexadecimal; or of `text`.
base::Result<std::string> FileDigest(const std::string& path);
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace quorvel::releasebuild
