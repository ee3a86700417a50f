// The development release tool: lays out the release generation of what the build made,
// and turns an empty directory into a home that starts from it.
//
//   quorvel-dev-release layout --out DIR --id ID --version V --quorvel FILE --control FILE
//       [--descriptor-set FILE] [--source-dir DIR] [--compiler TEXT]
//       [--native NAME=SHA256]... [--native-file NAME=FILE]...
//       [--objcopy PROGRAM --debug-dir DIR]
//   quorvel-dev-release home HOME [--generation DIR]
//
// With --objcopy and --debug-dir the generation carries the programs stripped, and their
// debug information stays outside it, at DIR/<member>.debug (DIR/bin/quorvel.debug,
// DIR/assets/control-v1/control.debug): a debugger loads it from there (gdb: symbol-file).
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/sha256.h"
#include "releasebuild/generation_writer.h"

namespace {

namespace stdfs = std::filesystem;
using quorvel::releasebuild::GenerationSpec;

// The runner is an outside program; the development release carries a stand-in that
// refuses to run.
constexpr char kRunnerPlaceholder[] =
    "#!/bin/sh\n"
    "echo \"quorvel: the Codex runner is an outside program and is not part of this "
    "development release\" >&2\n"
    "exit 78\n";

// Used when the runner protocol's descriptor set was not given to the build.
constexpr char kDescriptorPlaceholder[] =
    "quorvel development release: runner protocol descriptor set not built\n";

int Usage() {
  std::fprintf(stderr,
               "usage: quorvel-dev-release layout --out DIR --id ID --version V --quorvel FILE "
               "--control FILE [--descriptor-set FILE] [--source-dir DIR] [--compiler TEXT] "
               "[--native NAME=SHA256] [--native-file NAME=FILE] "
               "[--objcopy PROGRAM --debug-dir DIR]\n"
               "       quorvel-dev-release home HOME [--generation DIR]\n");
  return 2;
}

std::string GitRevision(const std::string& source) {
  if (source.empty()) return std::string(40, '0');
  std::string command = "git -C '" + source + "' rev-parse HEAD 2>/dev/null";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::string(40, '0');
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof(buf) - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (out.size() != 40) return std::string(40, '0');
  return out;
}

// SHA-256 over the sorted list of "<path> <sha256>" lines of the build's sources.
std::string SourceTreeDigest(const std::string& source) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* top : {"CMakeLists.txt", "cmake", "cmd", "src", "scripts", "bench"}) {
    stdfs::path base = stdfs::path(source) / top;
    std::error_code ec;
    if (stdfs::is_regular_file(base, ec)) {
      auto digest = quorvel::releasebuild::FileDigest(base.string());
      if (digest.ok()) files.emplace_back(top, *digest);
      continue;
    }
    for (auto it = stdfs::recursive_directory_iterator(base, ec);
         !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      auto digest = quorvel::releasebuild::FileDigest(it->path().string());
      if (digest.ok()) files.emplace_back(stdfs::relative(it->path(), source).string(), *digest);
    }
  }
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& [path, digest] : files) text += path + " " + digest + "\n";
  return quorvel::base::Sha256Hex(text);
}

// The bytes of a built program as the generation carries it: stripped when `objcopy` and
// `debug_dir` are given, with its debug information left at `debug_dir`/`member`.debug.
quorvel::base::Result<std::string> ReleaseProgram(const std::string& built,
                                                  const std::string& member,
                                                  const std::string& objcopy,
                                                  const std::string& debug_dir) {
  if (objcopy.empty() || debug_dir.empty()) return quorvel::releasebuild::ReadFile(built);
  const std::string debug = debug_dir + "/" + member + ".debug";
  const std::string stripped = debug + ".stripped";
  std::error_code ec;
  stdfs::create_directories(stdfs::path(debug).parent_path(), ec);
  if (ec) return quorvel::base::fs::SystemError("mkdir " + debug_dir, ec.value());
  QUORVEL_RETURN_IF_ERROR(quorvel::releasebuild::SplitDebugInfo(objcopy, built, stripped, debug));
  auto bytes = quorvel::releasebuild::ReadFile(stripped);
  stdfs::remove(stripped, ec);
  return bytes;
}

int Layout(const std::map<std::string, std::vector<std::string>>& args) {
  auto one = [&](const char* name) -> std::string {
    auto it = args.find(name);
    return it == args.end() || it->second.empty() ? std::string() : it->second.back();
  };
  const std::string out = one("--out"), id = one("--id"), quorvel = one("--quorvel"),
                    control = one("--control");
  if (out.empty() || id.empty() || quorvel.empty() || control.empty()) return Usage();
  GenerationSpec spec;
  spec.id = id;
  if (!one("--version").empty()) spec.version = one("--version");
  const std::string source = one("--source-dir");
  spec.source_revision = GitRevision(source);
  spec.created_at = "2025-01-01T00:00:00Z";
  if (!one("--compiler").empty()) spec.compiler = one("--compiler");
  if (!source.empty()) {
    spec.source_tree_sha256 = SourceTreeDigest(source);
    auto module = quorvel::releasebuild::FileDigest(source + "/CMakeLists.txt");
    auto sum = quorvel::releasebuild::FileDigest(source + "/cmake/Dependencies.cmake");
    if (module.ok()) spec.module_sha256 = *module;
    if (sum.ok()) spec.module_sum_sha256 = *sum;
  }
  for (const std::string& entry :
       args.count("--native") ? args.at("--native") : std::vector<std::string>{}) {
    size_t eq = entry.find('=');
    if (eq != std::string::npos) spec.native_inputs[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const std::string& entry :
       args.count("--native-file") ? args.at("--native-file") : std::vector<std::string>{}) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto digest = quorvel::releasebuild::FileDigest(entry.substr(eq + 1));
    if (digest.ok()) spec.native_inputs[entry.substr(0, eq)] = *digest;
  }
  const std::string objcopy = one("--objcopy"), debug_dir = one("--debug-dir");
  auto program = ReleaseProgram(quorvel, "bin/quorvel", objcopy, debug_dir);
  auto control_program = ReleaseProgram(control, "assets/control-v1/control", objcopy, debug_dir);
  for (const auto* made : {&program, &control_program}) {
    if (!made->ok()) {
      std::fprintf(stderr, "quorvel-dev-release: %s\n", made->error().message().c_str());
      return 1;
    }
  }
  spec.quorvel = std::move(*program);
  spec.control = std::move(*control_program);
  spec.runner = std::string(kRunnerPlaceholder);
  const std::string descriptor = one("--descriptor-set");
  if (!descriptor.empty()) {
    auto bytes = quorvel::releasebuild::ReadFile(descriptor);
    if (!bytes.ok()) {
      std::fprintf(stderr, "quorvel-dev-release: cannot read %s\n", descriptor.c_str());
      return 1;
    }
    spec.descriptor_set = std::move(*bytes);
  } else {
    spec.descriptor_set = kDescriptorPlaceholder;
  }
  std::error_code ec;
  stdfs::create_directories(out, ec);
  const std::string staging = out + "/." + id + ".staging";
  const std::string final_root = out + "/" + id;
  quorvel::base::Status s = quorvel::releasebuild::RemoveGeneration(staging);
  if (s.ok()) s = quorvel::releasebuild::WriteGeneration(spec, staging, /*sealed=*/true);
  if (s.ok()) s = quorvel::releasebuild::RemoveGeneration(final_root);
  if (s.ok() && std::rename(staging.c_str(), final_root.c_str()) != 0) {
    s = quorvel::base::Error::Message("rename " + staging);
  }
  if (!s.ok()) {
    std::fprintf(stderr, "quorvel-dev-release: %s\n", s.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  std::map<std::string, std::vector<std::string>> args;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      args[a].push_back(argv[++i]);
    } else {
      positional.push_back(a);
    }
  }
  if (command == "layout") return Layout(args);
  if (command == "home") {
    if (positional.size() != 1) return Usage();
    std::string generation = args.count("--generation") ? args["--generation"].back()
                                                        : std::string(QUORVEL_DEV_GENERATION_DIR);
    quorvel::base::Status s = quorvel::releasebuild::MakeHome(positional[0], generation);
    if (!s.ok()) {
      std::fprintf(stderr, "quorvel-dev-release: %s\n", s.message().c_str());
      return 1;
    }
    std::printf("home %s starts from %s\n", positional[0].c_str(), generation.c_str());
    return 0;
  }
  return Usage();
}
