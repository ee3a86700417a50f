// The health path against the size of the release: one control application serving from a
// release generation of a few hundred MB (this program as its `bin/quorvel` and a generated
// payload member), with "GET /healthz" and "GET /readyz" each driven by 16 concurrent
// keep-alive clients for a few seconds, in alternating rounds. Readiness reads nothing of
// the release, so the ratio says how far health has come from "hashes the release on every
// request". Prints both rates and, last, ratio=<healthz / readyz>.
//
// The application must run from the generation (its process generation pins itself only
// then), so the program lays out the generation and a home, then runs its own copy in the
// home with "--serve HOME", which serves and measures.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "base/log.h"
#include "control/application/application.h"
#include "control/application/product_lane.h"
#include "control/configuration/running.h"
#include "control/operator/auth.h"
#include "control/runtimeownership/process_generation.h"
#include "control/runtimeownership/supervised_command.h"
#include "httpserver/http.h"
#include "load/load.h"
#include "releasebuild/generation_writer.h"
#include "testing/temp_dir.h"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;

constexpr size_t kPayloadBytes = size_t{256} << 20;
constexpr int kClients = 16;
constexpr int kClientThreads = 2;
constexpr auto kWarmup = 500ms;
constexpr auto kMeasure = 2000ms;
constexpr int kRounds = 2;
constexpr char kConfig[] =
    R"({"accounts":{},"agents":{"main":{}},"owners":{"alice":{"display_name":"Alice"}},"primary_agent_id":"main","primary_owner_id":"alice","routing":{}})";

int Fail(const std::string& what) {
  std::fprintf(stderr, "health_path: %s\n", what.c_str());
  return 1;
}

// The core store is not on either probe's path; the application only holds it.
class IdleStore : public runtimeownership::CoreStore {
 public:
  base::Result<runtimeownership::objectID> DatabaseIdentity(const base::Context&) override {
    return runtimeownership::objectID{};
  }
  base::Status Checkpoint(const base::Context&) override { return base::Status(); }
  base::Status Close() override { return base::Status(); }
};

// A registration with the Supervisor that holds for the whole run.
class HeldRegistration : public application::ControlRegistration {
 public:
  base::Status Check(const base::Context& ctx) override { return ctx.Err(); }
  std::shared_ptr<registration::Signal> Done() override { return done_; }

 private:
  std::shared_ptr<registration::Signal> done_ = std::make_shared<registration::Signal>();
};

// Serves from the home's generation and measures both probes.
int Serve(const std::string& home) {
  const base::Context& ctx = base::Context::Background();
  auto gate = runtimeownership::OpenExisting(home);
  if (!gate.ok()) return Fail(gate.error().message());
  auto lease = (*gate)->Admit(ctx);
  if (!lease.ok()) return Fail(lease.error().message());
  auto pinned = (*lease)->PrepareProcessGeneration(ctx, {});
  if (!pinned.ok()) return Fail(pinned.error().message());
  if ((*pinned)->Mode() != "native") return Fail("not running from the generation");

  auto running = configuration::Running::New(kConfig, 1);
  if (!running.ok()) return Fail(running.error().message());
  auto runtime = configuration::Runtime::New(*running);
  if (!runtime.ok()) return Fail(runtime.error().message());
  std::shared_ptr<const configuration::Runtime> shared(std::move(*runtime));
  auto auth = operator_::Authenticator::New(nullptr, shared, base::Secret("bench-admin-token"));
  if (!auth.ok()) return Fail(auth.error().message());
  base::CaptureSink sink;  // the application's own events stay out of the figures
  auto lane = std::make_shared<application::ProductLane>(
      std::vector<application::SubLane>{}, application::ProductMembers{}, shared,
      [](const base::Context&) { return base::Status(); }, nullptr, base::Logger(sink),
      application::DefaultFailureCodes(), false);
  application::Ownership own;
  own.gate = *gate;
  own.lease = std::move(*lease);
  own.store = std::make_shared<IdleStore>();
  own.registration = std::make_shared<HeldRegistration>();
  application::ApplicationOptions options;
  options.logger = base::Logger(sink);
  auto app = application::Application::New(
      std::move(own), std::make_shared<operator_::Authenticator>(*auth), lane, options);
  if (!app.ok()) return Fail(app.error().message());
  if (base::Status s = (*app)->MountReadiness(ctx, lane->readinessConfig()); !s.ok()) {
    return Fail(s.message());
  }
  auto listener = httpserver::Listen("127.0.0.1:0");
  if (!listener.ok()) return Fail(listener.error().message());
  const std::string address = listener->Address();
  const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  if (base::Status s = (*app)->Start(ctx, std::move(*listener)); !s.ok()) return Fail(s.message());

  uint64_t health = 0, readiness = 0, not_ok = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto h = bench::KeepAliveLoad(port, "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n", kClients,
                                  kClientThreads, kWarmup, kMeasure);
    auto r = bench::KeepAliveLoad(port, "GET /readyz HTTP/1.1\r\nHost: bench\r\n\r\n", kClients,
                                  kClientThreads, kWarmup, kMeasure);
    health += h.per_second;
    readiness += r.per_second;
    not_ok += h.not_ok + r.not_ok;
  }
  health /= kRounds;
  readiness /= kRounds;
  base::CancelScope stop = base::WithTimeout(ctx, 30s);
  if (base::Status s = (*app)->Stop(stop); !s.ok()) return Fail(s.message());
  if (not_ok > 0) return Fail(std::to_string(not_ok) + " answers were not 200");

  std::printf("clients=%d rounds=%d seconds_per_round=%.1f\n", kClients, kRounds,
              std::chrono::duration<double>(kMeasure).count());
  std::printf("healthz_rps=%llu\n", static_cast<unsigned long long>(health));
  std::printf("readyz_rps=%llu\n", static_cast<unsigned long long>(readiness));
  std::printf("ratio=%.3f\n",
              readiness == 0 ? 0.0 : static_cast<double>(health) / static_cast<double>(readiness));
  return 0;
}

// Lays out the generation and the home, and runs this program's copy in it.
int Prepare(const char* self) {
  testing::TempDir dir;
  auto program = releasebuild::ReadFile("/proc/self/exe");
  if (!program.ok()) return Fail(program.error().message());
  releasebuild::GenerationSpec spec;
  spec.id = "bench-health";
  spec.source_revision = std::string(40, 'a');
  spec.quorvel = std::move(*program);
  std::string payload(kPayloadBytes, '\0');
  for (size_t i = 0; i < payload.size(); i += 4096) payload[i] = static_cast<char>(i >> 12);
  spec.extra.push_back({"assets/bench-payload-v1/payload", std::move(payload), 0644});
  const std::string generation = dir.Join(spec.id), home = dir.Join("home");
  if (base::Status s = releasebuild::WriteGeneration(spec, generation, true); !s.ok()) {
    return Fail(s.message());
  }
  if (base::Status s = releasebuild::MakeHome(home, generation); !s.ok()) return Fail(s.message());
  (void)releasebuild::RemoveGeneration(generation);
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home + "/releases")) {
    if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
  }
  std::printf("generation_bytes=%llu\n", static_cast<unsigned long long>(bytes));
  std::fflush(stdout);

  runtimeownership::SupervisedCommand command;
  command.path = home + "/releases/" + spec.id + "/bin/quorvel";
  command.argv = {self, "--serve", home};
  auto child = runtimeownership::SupervisedProcess::Start(command);
  if (!child.ok()) return Fail(child.error().message());
  base::CancelScope limit = base::WithTimeout(base::Context::Background(), 10min);
  if (!(*child)->Wait(limit).ok()) return Fail("the serving copy did not finish");
  return (*child)->Exit().ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return Serve(argv[2]);
  return Prepare(argv[0]);
}
