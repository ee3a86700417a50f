// Leasing a conversation turn with its claim against a plain lease. The same agent turns (a
// Telegram text each, in a chat of its own so every turn is due at once) are accepted, untimed,
// into two identically created keyed files; then one file's turns are leased with
// `LeaseDueConversationClaim` (the claim written and read back in the lease's transaction)
// and the other's with plain `LeaseDueJob`. Rounds alternate between the two sides so that
// both see the same machine state; the best round of each side counts. Prints both rates
// and, last, ratio=<claims per second / plain leases per second>.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "storage/corestore/create.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::base::Context;
using quorvel::base::Status;
using quorvel::base::Time;
namespace cs = quorvel::corestore;

const std::string kKey = "x'A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D4E5F60718293A4B5C6D7E8F90'";
const char kConfiguration[] =
    R"({"agent_links":[],"agents":{"main":{}},"routing":{"routes":{"home":{"account":"tg","agent":"main","conversation":"1"}}},"schema_version":20})";
const std::string kPrincipal =
    R"({"channel":"telegram","delegation_chain":[],"origin":"interactive","owner_id":"+1555",)"
    R"("role":"owner","sender_id":"+1555"})";
const cs::ConversationClaimOwner kProcess{4242, 0, 987654, "0f0e0d0c-0b0a-4908-8706-050403020100"};
constexpr int kTurnsPerRound = 400;
constexpr int kRounds = 5;

void Die(const std::string& what) {
  std::fprintf(stderr, "conversation_claim: %s\n", what.c_str());
  std::exit(1);
}

Time Now() { return Time::FromWall(quorvel::base::Clock::Real().WallNow()); }

// Accepts `count` turns, each in a chat of its own.
void AcceptTurns(cs::Store& store, const Context& ctx, const cs::Configuration& config,
                 int count) {
  const Time now = Now();
  for (int serial = 0; serial < count; ++serial) {
    cs::MessageEnvelope m;
    m.AccountID = "tg";
    m.TransportID = "m" + std::to_string(serial);
    m.ChatID = "c" + std::to_string(serial);
    m.ChatKind = "direct";
    m.SenderID = "+1555";
    m.Timestamp = now;
    m.Text = "Could you look at the plan for tomorrow and tell me what is missing?";
    auto event = cs::NormalizeConversationText("telegram", m, now, true, true, false);
    if (!event.ok()) Die(event.status().message());
    cs::OperationAcceptance a;
    a.ID = *cs::newUUID();
    a.Kind = "agent_turn";
    a.AgentID = "main";
    a.PrincipalJSON = kPrincipal;
    a.AuthorityFingerprint = std::string(64, 'f');
    a.ConfigRevision = config.ID;
    auto job = cs::NewQueuedJob("agent_turn", *m.SourceValueJSON(), "{}",
                                "agent-turn:tg:" + m.TransportID, now);
    if (!job.ok()) Die(job.status().message());
    auto accepted =
        store.AcceptConversationTextTurn(ctx, *event, "live", true, a, *job, "{}", config, now);
    if (!accepted.ok() || !accepted->Operation) Die("acceptance");
  }
}

// Leases one round of turns; the rate in leases per second.
template <typename Lease>
double Rate(Lease&& lease) {
  const auto start = Clock::now();
  for (int i = 0; i < kTurnsPerRound; ++i) {
    auto leased = lease();
    if (!leased.ok()) Die(leased.status().message());
    if (!*leased) Die("no due turn");
  }
  std::chrono::duration<double> took = Clock::now() - start;
  return kTurnsPerRound / took.count();
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("temporary directory");
  const std::string dir = tmpl;
  const Context ctx = Context::Background();
  std::unique_ptr<cs::Store> claims, plain;
  if (!cs::CreateExclusive(ctx, dir + "/claims.db", kKey, kConfiguration, Now(), &claims).ok() ||
      !cs::CreateExclusive(ctx, dir + "/plain.db", kKey, kConfiguration, Now(), &plain).ok()) {
    Die("create");
  }
  auto active = claims->ActiveConfiguration(ctx);
  auto twin = plain->ActiveConfiguration(ctx);
  if (!active.ok() || !*active || !twin.ok() || !*twin) Die("no active configuration");
  AcceptTurns(*claims, ctx, **active, kTurnsPerRound * kRounds);
  AcceptTurns(*plain, ctx, **twin, kTurnsPerRound * kRounds);
  if (!claims->PrepareConversationClaims(ctx).ok()) Die("claim schema");

  double best_claim = 0;
  double best_plain = 0;
  for (int round = 0; round < kRounds; ++round) {
    best_claim = std::max(best_claim, Rate([&] {
                            return claims->LeaseDueConversationClaim(
                                ctx, Now(), std::string("agent_turn"), "bench", 600, kProcess,
                                (*active)->ID);
                          }));
    best_plain = std::max(best_plain, Rate([&] {
                            return plain->LeaseDueJob(ctx, Now(), std::string("agent_turn"),
                                                      "bench", 600);
                          }));
  }
  if (!claims->Close().ok() || !plain->Close().ok()) Die("close");
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::printf("claims_per_second=%.1f\n", best_claim);
  std::printf("plain_leases_per_second=%.1f\n", best_plain);
  std::printf("ratio=%.3f\n", best_claim / best_plain);
  return 0;
}
