#include "releasebuild/generation_writer.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "control/runtimeownership/gate.h"
#include "control/runtimeownership/generation_manifest.h"
#include "control/runtimeownership/supervised_command.h"

namespace quorvel::releasebuild {

namespace fs = base::fs;
namespace stdfs = std::filesystem;
using base::Error;
using base::Result;
using base::Status;
using base::json::Writer;

namespace {

constexpr char kControlRoot[] = "assets/control-v1";
constexpr char kRunnerRoot[] = "assets/codex-runner-v1";
// The component descriptors carry the release contract's toolchain form; the C++
// compiler that built the programs is named in the binary release manifest.
constexpr char kToolchainVersion[] = "go1.0.0";

std::string Sha(const std::string& bytes) { return base::Sha256Hex(bytes); }

std::string OrZeros(const std::string& digest) {
  return digest.empty() ? std::string(64, '0') : digest;
}

Writer& BuildProvenance(Writer& w, const GenerationSpec& spec, const std::string& contracts,
                        bool native, bool with_inputs) {
  w.Key("build").BeginObject();
  w.Key(runtimeownership::kBuildToolchainKey).String(kToolchainVersion);
  w.Key("source_tree_sha256").String(OrZeros(spec.source_tree_sha256));
  w.Key(runtimeownership::kBuildModuleKey).String(OrZeros(spec.module_sha256));
  w.Key(runtimeownership::kBuildModuleSumKey).String(OrZeros(spec.module_sum_sha256));
  w.Key(runtimeownership::kBuildContractsModuleKey).String(contracts);
  w.Key(runtimeownership::kBuildContractsModuleSumKey).String(contracts);
  w.Key("flags").BeginArray().String("-trimpath").String("-buildvcs=false").String("-mod=readonly");
  w.EndArray();
  w.Key(runtimeownership::kBuildNativeKey).Bool(native);
  if (with_inputs) {
    w.Key("native_inputs").BeginArray();
    for (const char* name : {"sqlcipher", "sqlite_vec", "crypto"}) {
      auto it = spec.native_inputs.find(name);
      w.BeginObject().Key("name").String(name).Key("sha256").String(
          it == spec.native_inputs.end() ? std::string(64, '0') : it->second);
      w.EndObject();
    }
    w.EndArray();
  }
  return w.EndObject();
}

std::string ComponentManifest(const GenerationSpec& spec, bool control, const std::string& program,
                              const std::string& descriptor) {
  Writer w;
  w.BeginObject();
  w.Key("schema_version").Uint(1);
  if (control) {
    w.Key("owner_schema_version").Uint(4);
    w.Key("registration_schema_version").Uint(1);
  }
  w.Key("implementation").String(runtimeownership::kToolchainTag);
  w.Key("product_version").String(spec.version);
  w.Key("source_revision").String(spec.source_revision);
  w.Key("source_state").String(spec.source_state);
  w.Key("target_triple").String(spec.target);
  w.Key("descriptor_sha256").String(Sha(descriptor));
  w.Key(control ? "control_sha256" : "runner_sha256").String(Sha(program));
  w.Key(control ? "control_byte_size" : "runner_byte_size").Uint(program.size());
  BuildProvenance(w, spec, Sha(descriptor), control, control);
  w.EndObject();
  return w.Take();
}

std::string RuntimeManifest(const GenerationSpec& spec) {
  Writer w;
  w.BeginObject().Key("version").String(spec.runtime_version).Key("files").BeginObject();
  for (const auto& [name, bytes] : spec.runtime_files) w.Key(name).String(Sha(bytes));
  w.EndObject().Key("links").BeginObject();
  for (const auto& [name, target] : spec.runtime_links) w.Key(name).String(target);
  w.EndObject().EndObject();
  return w.Take();
}

struct PlannedFile {
  std::string bytes;
  uint32_t mode;
  std::string role;
};

Status WriteBytes(const std::string& path, const std::string& bytes, mode_t mode) {
  std::error_code ec;
  stdfs::create_directories(stdfs::path(path).parent_path(), ec);
  if (ec) return fs::SystemError("mkdir " + path, ec.value());
  auto dir = fs::OpenPath(stdfs::path(path).parent_path().string(), O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return dir.error();
  QUORVEL_ASSIGN_OR_RETURN(fs::Fd f, fs::OpenAt(dir->get(), stdfs::path(path).filename().string(),
                                                O_WRONLY | O_CREAT | O_EXCL, 0600));
  QUORVEL_RETURN_IF_ERROR(fs::WriteAll(f.get(), bytes));
  QUORVEL_RETURN_IF_ERROR(fs::Chmod(f.get(), mode));
  QUORVEL_RETURN_IF_ERROR(fs::Sync(f.get()));
  return f.Close();
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fs::SystemError("open " + path, errno == 0 ? ENOENT : errno);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Status SplitDebugInfo(const std::string& objcopy, const std::string& program,
                      const std::string& stripped_out, const std::string& debug_out) {
  auto run = [&](std::vector<std::string> argv) -> Status {
    runtimeownership::SupervisedCommand command;
    command.path = objcopy;
    command.argv = std::move(argv);
    command.env = {"LC_ALL=C"};
    auto child = runtimeownership::SupervisedProcess::Start(command);
    if (!child.ok()) return std::move(child).error().Wrap("run " + objcopy);
    base::CancelScope limit =
        base::WithTimeout(base::Context::Background(), std::chrono::minutes(5));
    if (Status waited = (*child)->Wait(limit); !waited.ok()) {
      (*child)->SignalGroup(SIGKILL).IgnoreError();
      return waited.error().Wrap(objcopy + " " + program);
    }
    Status exit = (*child)->Exit();
    if (!exit.ok()) return exit.error().Wrap(objcopy + " " + program);
    return Status();
  };
  for (const std::string& out : {stripped_out, debug_out}) {
    if (::unlink(out.c_str()) != 0 && errno != ENOENT) {
      return fs::SystemError("remove " + out, errno);
    }
  }
  QUORVEL_RETURN_IF_ERROR(run({"objcopy", "--only-keep-debug", program, debug_out}));
  return run({"objcopy", "--strip-all", "--add-gnu-debuglink=" + debug_out, program, stripped_out});
}

Result<std::string> FileDigest(const std::string& path) {
  QUORVEL_ASSIGN_OR_RETURN(std::string bytes, ReadFile(path));
  return Sha(bytes);
}

std::string BinaryReleaseManifestJSON(const GenerationSpec& spec,
                                      const std::string& binary_sha256) {
  Writer w;
  w.BeginObject();
  w.Key("schema_version").Uint(2);
  w.Key("release_id").String(spec.id);
  w.Key("package_version").String(spec.version);
  w.Key("source_commit").String(spec.source_revision);
  w.Key("source_tree_digest").String(OrZeros(spec.source_tree_sha256));
  w.Key("source_archive_sha256").String(OrZeros(spec.source_tree_sha256));
  w.Key(runtimeownership::kBinaryLockDigestKey).String(OrZeros(spec.module_sum_sha256));
  w.Key(runtimeownership::kBinaryCompilerKey).String(spec.compiler);
  w.Key("target").String(spec.target);
  w.Key("binary_sha256").String(binary_sha256);
  w.Key("core_schema_version").String("45");
  w.Key("workspace_contract_version").String("1");
  // This build carries no prompts, tool registry, policy manifest or evaluation suite of
  // its own: their digests are those of empty inputs.
  for (const char* key : {"prompt_sha256", "tool_registry_sha256", "policy_manifest_sha256",
                          "evaluation_suite_sha256"}) {
    w.Key(key).String(Sha(""));
  }
  w.Key("build_epoch").String(spec.created_at);
  w.Key("builder_identity").String("quorvel-dev-release");
  w.Key("source_state").String(spec.source_state);
  w.Key("feature_flags").BeginArray().EndArray();
  w.Key("supported_evaluation_profiles").BeginArray();
  w.BeginObject()
      .Key("id")
      .String("development")
      .Key("model")
      .String("none")
      .Key("reasoning_effort")
      .String("none")
      .Key("runtime")
      .String("codex");
  w.EndObject().EndArray();
  w.Key("required_locales").BeginArray().String("en").EndArray();
  w.EndObject();
  return w.Take();
}

std::string GenerationManifestJSON(const GenerationSpec& spec,
                                   const std::map<std::string, MemberInfo>& members,
                                   const std::string& binary_manifest_sha256) {
  Writer w;
  w.BeginObject();
  w.Key("manifest_version").Uint(1);
  w.Key("generation_id").String(spec.id);
  w.Key("kelm_version").String(spec.version);
  w.Key("created_at").String(spec.created_at);
  w.Key("platform").BeginObject();
  w.Key("operating_system").String(spec.operating_system);
  w.Key("architecture").String(spec.architecture);
  w.Key("target_triple").String(spec.target);
  w.Key("build_profile").String(spec.build_profile);
  w.EndObject();
  w.Key("source_revision").String(spec.source_revision);
  w.Key("source_artifact_sha256").String(OrZeros(spec.source_tree_sha256));
  w.Key("binary_release_manifest_schema").Uint(2);
  w.Key("binary_release_manifest_sha256").String(binary_manifest_sha256);
  w.Key("members").BeginArray();
  for (const auto& [path, m] : members) {
    w.BeginObject();
    w.Key("relative_path").String(path);
    w.Key("role").String(m.role);
    w.Key("sha256").String(m.digest);
    w.Key("byte_size").Uint(m.size);
    w.Key("required_mode").Uint(m.mode);
    w.EndObject();
  }
  w.EndArray();
  w.Key("config_compatibility").BeginObject().Key("minimum").Uint(20).Key("maximum").Uint(20);
  w.EndObject();
  w.Key("database_compatibility").BeginObject().Key("minimum").Uint(45).Key("maximum").Uint(45);
  w.EndObject();
  w.Key("runner_compatibility").BeginObject().Key("minimum").Uint(6).Key("maximum").Uint(6);
  w.EndObject();
  w.Key("workspace_runtime_root").String(spec.workspace_root);
  w.Key("release_owned_asset_roots").BeginArray();
  for (const std::string& root : spec.asset_roots) w.String(root);
  w.EndArray();
  w.Key("verification").BeginObject();
  w.Key("require_member_digests").Bool(true);
  w.Key("require_clean_source").Bool(spec.require_clean_source);
  w.Key("binary_release_manifest_schema").Uint(2);
  w.EndObject();
  w.Key("readiness").BeginObject().Key("timeout_ms").Uint(120000).Key("checks").BeginArray();
  for (const char* check : {"manifest_identity", "database_compatibility", "runner_compatibility",
                            "workspace_runtime", "functional_status"}) {
    w.String(check);
  }
  w.EndArray().EndObject();
  w.Key("activation_profile")
      .String(spec.operating_system == "linux" ? "service_managed" : "restart_required");
  w.EndObject();
  return w.Take();
}

Status WriteGeneration(const GenerationSpec& spec, const std::string& root, bool sealed) {
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(root, ec))) {
    return fs::SystemError("generation " + root, EEXIST);
  }
  std::map<std::string, PlannedFile> files;
  files["bin/quorvel"] = {spec.quorvel, 0755, "kelm_binary"};
  if (spec.control) {
    files[std::string(kControlRoot) + "/control"] = {*spec.control, 0755, "release_asset"};
    files[std::string(kControlRoot) + "/descriptor.pb"] = {spec.descriptor_set, 0644,
                                                           "release_asset"};
    files[std::string(kControlRoot) + "/manifest.json"] = {
        ComponentManifest(spec, true, *spec.control, spec.descriptor_set), 0644, "release_asset"};
  }
  if (spec.runner) {
    files[std::string(kRunnerRoot) + "/runner"] = {*spec.runner, 0755, "release_asset"};
    files[std::string(kRunnerRoot) + "/descriptor.pb"] = {spec.descriptor_set, 0644,
                                                          "release_asset"};
    files[std::string(kRunnerRoot) + "/manifest.json"] = {
        ComponentManifest(spec, false, *spec.runner, spec.descriptor_set), 0644, "release_asset"};
  }
  files[spec.workspace_root + "/manifest.json"] = {RuntimeManifest(spec), 0644,
                                                   "workspace_runtime"};
  for (const auto& [name, bytes] : spec.runtime_files) {
    files[spec.workspace_root + "/" + name] = {bytes, 0755, "workspace_runtime"};
  }
  for (const ExtraFile& extra : spec.extra) {
    files[extra.relative] = {extra.bytes, extra.mode, extra.role};
  }
  const std::string binary_manifest = BinaryReleaseManifestJSON(spec, Sha(spec.quorvel));
  files["release-manifest.json"] = {binary_manifest, 0644, "binary_release_manifest"};

  std::map<std::string, MemberInfo> members;
  for (const auto& [path, f] : files) {
    members[path] = MemberInfo{f.bytes.size(), Sha(f.bytes), f.mode, f.role};
  }
  const std::string manifest = GenerationManifestJSON(spec, members, Sha(binary_manifest));

  stdfs::create_directories(root, ec);
  if (ec) return fs::SystemError("mkdir " + root, ec.value());
  auto disk_mode = [&](uint32_t mode) -> mode_t { return sealed ? (mode & ~0222u) : mode; };
  for (const auto& [path, f] : files) {
    QUORVEL_RETURN_IF_ERROR(WriteBytes(root + "/" + path, f.bytes, disk_mode(f.mode)));
  }
  for (const auto& [name, target] : spec.runtime_links) {
    std::string link = root + "/" + spec.workspace_root + "/" + name;
    stdfs::create_directories(stdfs::path(link).parent_path(), ec);
    if (::symlink(target.c_str(), link.c_str()) != 0) return fs::SystemError("symlink", errno);
  }
  QUORVEL_RETURN_IF_ERROR(WriteBytes(root + "/manifest.json", manifest, disk_mode(0644)));
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  if (::chmod(root.c_str(), sealed ? 0555 : 0755) != 0) return fs::SystemError("chmod", errno);
  return Status();
}

Status RemoveGeneration(const std::string& root) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(root, ec))) return Status();
  ::chmod(root.c_str(), 0755);
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  stdfs::remove_all(root, ec);
  if (ec) return fs::SystemError("remove " + root, ec.value());
  return Status();
}

Status MakeHome(const std::string& home, const std::string& generation) {
  std::error_code ec;
  stdfs::path gen(generation);
  const std::string id = gen.filename().string();
  if (id.empty()) return fs::SystemError("generation " + generation, EINVAL);
  if (stdfs::exists(home, ec) && !stdfs::is_empty(home, ec)) {
    return fs::SystemError("home " + home + " is not empty", ENOTEMPTY);
  }
  stdfs::create_directories(home, ec);
  if (ec) return fs::SystemError("mkdir " + home, ec.value());
  if (::chmod(home.c_str(), 0700) != 0) return fs::SystemError("chmod " + home, errno);
  const std::string releases = home + "/releases";
  const std::string target = releases + "/" + id;
  stdfs::create_directories(target, ec);
  if (ec) return fs::SystemError("mkdir " + target, ec.value());
  // Copy the generation with its modes; directories stay writable until the end.
  for (auto it = stdfs::recursive_directory_iterator(generation, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    stdfs::path rel = stdfs::relative(it->path(), generation, ec);
    stdfs::path out = stdfs::path(target) / rel;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) return fs::SystemError("stat", errno);
    if (S_ISDIR(st.st_mode)) {
      stdfs::create_directories(out, ec);
      ::chmod(out.c_str(), 0755);
    } else if (S_ISLNK(st.st_mode)) {
      stdfs::copy_symlink(it->path(), out, ec);
    } else if (S_ISREG(st.st_mode)) {
      QUORVEL_ASSIGN_OR_RETURN(std::string bytes, ReadFile(it->path().string()));
      QUORVEL_RETURN_IF_ERROR(WriteBytes(out.string(), bytes, st.st_mode & 07777));
    }
  }
  if (ec) return fs::SystemError("copy " + generation, ec.value());
  struct stat root_st;
  if (::stat(generation.c_str(), &root_st) != 0) return fs::SystemError("stat", errno);
  ::chmod(target.c_str(), root_st.st_mode & 07777);
  ::chmod(releases.c_str(), 0700);
  if (::symlink(id.c_str(), (releases + "/current").c_str()) != 0) {
    return fs::SystemError("symlink current", errno);
  }
  stdfs::create_directories(home + "/bin", ec);
  ::chmod((home + "/bin").c_str(), 0700);
  if (::symlink("../releases/current/bin/quorvel", (home + "/bin/quorvel").c_str()) != 0) {
    return fs::SystemError("symlink bin/quorvel", errno);
  }
  auto gate = runtimeownership::OpenRuntime(home);
  if (!gate.ok()) return gate.error().Wrap("open home");
  return (*gate)->Close();
}

}  // namespace quorvel::releasebuild
