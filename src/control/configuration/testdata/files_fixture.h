// Test support for the configuration files store: a home in a temporary directory, a
// source compiler that stands in for the real one, and a Core store double that behaves
// like the Core's configuration revisions (one active revision, fenced activation that
// changes nothing on error) with failure injection and optional persistence to a file, so
// a child process killed mid-commit leaves its Core state behind for the parent to read.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "base/sha256.h"
#include "control/configuration/core_store.h"
#include "control/configuration/errors.h"
#include "control/configuration/files.h"
#include "control/configuration/internal/testing_home.h"
#include "control/configuration/source_bundle.h"
#include "control/configuration/yaml.h"
#include "testing/temp_dir.h"

namespace quorvel::configuration::testfiles {

namespace fs = std::filesystem;

// The context of every call a files store test makes.
inline const base::Context kCtx = base::Context::Background();

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  fs::create_directories(fs::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(path.c_str(), mode);
}

// Every regular file under `dir`, by relative path.
inline std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) {
      out[fs::relative(e.path(), dir).generic_string()] = ReadFile(e.path().string());
    }
  }
  return out;
}

// Names in the home that begin with `prefix`.
inline int CountPrefixed(const std::string& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Compiles a bundle to a small JSON object naming its digest, so different sources give
// different configurations; reads the schema with the strict reader.
class StubCompiler : public SourceCompiler {
 public:
  base::Result<std::string> CompileSource(const base::Context&,
                                          const SourceBundle& bundle) override {
    return std::string(R"({"bundle":")" + bundle.SHA256 + R"(","schema_version":20})");
  }
  base::Status InspectSource(const base::Context&, const SourceBundle&) override {
    return base::Status();
  }
  base::Result<uint16_t> SourceSchema(const base::Context& ctx,
                                      std::string_view text) override {
    return SourceSchemaText(ctx, text);
  }
};

// A home directory with mode 0700 holding the sample configuration.
class Home {
 public:
  Home() : path_(tmp_.Join("home")) {
    fs::create_directories(path_ + "/config");
    ::chmod(path_.c_str(), 0700);
    ::chmod((path_ + "/config").c_str(), 0700);
  }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  void Put(const std::string& rel, const std::string& text) { WriteFile(Join(rel), text); }
  void PutSample() {
    for (const auto& [p, t] : testhome::ReadHome("home")) Put("config/" + p, t);
  }
  std::map<std::string, std::string> Config() const { return Tree(Join("config")); }

 private:
  testing::TempDir tmp_;
  std::string path_;
};

// The Core store double.
class FakeStore : public ConfigurationStore, public SentinelGlobalStore {
 public:
  // With `file`, the revisions and the active identifier are kept there too.
  explicit FakeStore(std::string file = "") : file_(std::move(file)) { Load(); }

  int64_t Add(const std::string& json, std::optional<std::string> source_json = std::nullopt) {
    std::lock_guard<std::mutex> lock(mu_);
    ConfigurationRevision r;
    r.ID = next_++;
    r.JSON = json;
    r.SHA256 = base::Sha256Hex(json);
    r.SourceJSON = std::move(source_json);
    revisions_[r.ID] = r;
    Save();
    return r.ID;
  }
  void SetActive(std::optional<int64_t> id) {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = id;
    Save();
  }
  std::optional<int64_t> Active() {
    std::lock_guard<std::mutex> lock(mu_);
    return active_;
  }

  // Failure injection.
  std::function<base::Status()> activate_error;       // refuse inside the transaction
  std::function<void()> after_activate;               // runs after a committed activation
  bool activate_returns_other = false;                // report another revision
  std::function<base::Status()> active_error;         // ActiveConfiguration fails
  std::optional<int64_t> activate_moves_to;           // a third revision becomes active

  base::Result<std::optional<SavedConfiguration>> ActiveConfiguration(
      const base::Context& ctx) override {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (active_error) QUORVEL_RETURN_IF_ERROR(active_error());
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_) return std::optional<SavedConfiguration>();
    const auto& r = revisions_.at(*active_);
    return std::optional<SavedConfiguration>(SavedConfiguration{r.ID, r.JSON, r.SHA256});
  }
  base::Result<std::optional<ConfigurationRevision>> GetConfigurationRevision(
      const base::Context& ctx, int64_t id) override {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    std::lock_guard<std::mutex> lock(mu_);
    auto it = revisions_.find(id);
    if (it == revisions_.end()) return std::optional<ConfigurationRevision>();
    ConfigurationRevision r = it->second;
    r.Active = active_ && *active_ == id;
    return std::optional<ConfigurationRevision>(r);
  }
  base::Result<FencedActivation> ActivateConfigurationFenced(const base::Context& ctx,
                                                             int64_t id,
                                                             std::optional<int64_t> expected,
                                                             std::string_view,
                                                             base::Time) override {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (activate_error) QUORVEL_RETURN_IF_ERROR(activate_error());
    FencedActivation out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (active_ != expected) return ErrConfigurationConflict;
      auto it = revisions_.find(id);
      if (it == revisions_.end()) return base::Error::Message("invalid Core stored value");
      active_ = activate_moves_to ? *activate_moves_to : id;
      Save();
      out.Revision = revisions_.at(*active_);
      out.Revision.Active = true;
      if (activate_returns_other) out.Revision.SHA256 = std::string(64, '0');
    }
    if (after_activate) after_activate();
    return out;
  }
  base::Result<SentinelGlobalModeReceipt> ActivateSentinelGlobal(
      const base::Context& ctx, base::Time now,
      const SentinelGlobalActivation& a) override {
    QUORVEL_RETURN_IF_ERROR(ctx.Err());
    if (activate_error) QUORVEL_RETURN_IF_ERROR(activate_error());
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_ || *active_ != a.Expected) return ErrConfigurationConflict;
    active_ = a.Target;
    Save();
    SentinelGlobalModeReceipt r;
    r.Schema = 1;
    r.Mode = a.Mode;
    r.Previous = a.Expected;
    r.Current = a.Target;
    r.Actor = a.Actor;
    r.CommittedAt = now;
    return r;
  }

 private:
  void Save() {
    if (file_.empty()) return;
    std::ostringstream out;
    out << (active_ ? *active_ : 0) << "\n";
    std::string tmp = file_ + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << out.str();
      f.flush();
    }
    fs::rename(tmp, file_);
  }
  void Load() {
    if (file_.empty() || !fs::exists(file_)) return;
    std::ifstream f(file_);
    int64_t a = 0;
    f >> a;
    if (a > 0) active_ = a;
  }

  std::string file_;
  std::mutex mu_;
  std::map<int64_t, ConfigurationRevision> revisions_;
  std::optional<int64_t> active_;
  int64_t next_ = 1;
};

}  // namespace quorvel::configuration::testfiles
