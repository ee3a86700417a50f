// Turn acceptance through the core store: each turn is a text of its own chat of the Telegram
// account "tg" (so no chat surface adds rows), accepted with `AcceptConversationTextTurn`.
// The baseline, in the same run on an identically created keyed file: one write transaction
// per turn that inserts, as plain statements prepared once and bound with the turn's
// identifiers and otherwise fixed values, exactly the rows an acceptance writes (message,
// event, content part, lane row, operation, job), with the same triggers firing. After both,
// the two files must have gained the same number of rows in each of those tables.
//
// Rounds alternate between the two sides so that both see the same machine state; the best
// round of each side counts. Prints both rates and, last,
// ratio=<accepted turns per second / plain transactions per second>.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "storage/corestore/create.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/store.h"
#include "storage/corestore/timestamps.h"
#include "storage/sqlcipher/vector_extension.h"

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
const char* const kTables[] = {"messages",           "conversation_events",
                               "conversation_event_content_parts", "conversation_lanes",
                               "accepted_operations", "jobs"};
constexpr int kTurnsPerRound = 1000;
constexpr int kRounds = 5;

void Die(const std::string& what) {
  std::fprintf(stderr, "turn_accept: %s\n", what.c_str());
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
}

// The engine as the driver sets it up: keyed, WAL, the same pragmas, sqlite-vec registered.
sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    Die("raw open");
  }
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_key(db, kKey.data(), static_cast<int>(kKey.size())) != SQLITE_OK) Die("raw key");
  Exec(db, "PRAGMA journal_mode=WAL");
  if (quorvel::sqlcipher::qv_vec(db) != SQLITE_OK) Die("raw extension");
  Exec(db,
       "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536; "
       "PRAGMA mmap_size=268435456;");
  return db;
}

Time Now() { return Time::FromWall(quorvel::base::Clock::Real().WallNow()); }

// Everything one turn's acceptance is given.
struct Turn {
  cs::ConversationTextEvent event;
  cs::OperationAcceptance acceptance;
  cs::DurableJob job;
};

Turn MakeTurn(uint64_t serial, int64_t config_revision, Time now) {
  cs::MessageEnvelope m;
  m.AccountID = "tg";
  m.TransportID = "m" + std::to_string(serial);
  m.ChatID = "c" + std::to_string(serial);
  m.ChatKind = "direct";
  m.SenderID = "+1555";
  m.SenderDisplay = "Dana";
  m.Timestamp = now;
  m.Text = "Could you look at the plan for tomorrow and tell me what is missing?";
  auto event = cs::NormalizeConversationText("telegram", m, now, true, true, false);
  if (!event.ok()) Die(event.status().message());
  Turn t;
  t.event = std::move(*event);
  t.acceptance.ID = *cs::newUUID();
  t.acceptance.Kind = "agent_turn";
  t.acceptance.AgentID = "main";
  t.acceptance.PrincipalJSON = kPrincipal;
  t.acceptance.AuthorityFingerprint = std::string(64, 'f');
  t.acceptance.ConfigRevision = config_revision;
  auto job = cs::NewQueuedJob("agent_turn", *m.SourceValueJSON(), "{}",
                              "agent-turn:tg:" + m.TransportID, now);
  if (!job.ok()) Die(job.status().message());
  t.job = std::move(*job);
  return t;
}

double AcceptRate(cs::Store& store, const Context& ctx, const cs::Configuration& config,
                  uint64_t* serial) {
  std::vector<Turn> turns;
  const Time now = Now();
  for (int i = 0; i < kTurnsPerRound; ++i) turns.push_back(MakeTurn(++*serial, config.ID, now));
  auto start = Clock::now();
  for (const Turn& t : turns) {
    auto accepted = store.AcceptConversationTextTurn(ctx, t.event, "live", true, t.acceptance,
                                                     t.job, "{}", config, now);
    if (!accepted.ok()) Die(accepted.status().message());
    if (!accepted->Operation) Die("no operation accepted");
  }
  std::chrono::duration<double> took = Clock::now() - start;
  return kTurnsPerRound / took.count();
}

// A statement prepared once and reused; binds texts and integers.
class Prepared {
 public:
  Prepared(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) !=
        SQLITE_OK) {
      Die(sqlite3_errmsg(db));
    }
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { sqlite3_finalize(stmt_); }
  void Run(const std::vector<std::string>& texts) {
    for (size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_text(stmt_, static_cast<int>(i) + 1, texts[i].data(),
                        static_cast<int>(texts[i].size()), SQLITE_STATIC);
    }
    if (sqlite3_step(stmt_) != SQLITE_DONE) Die(sqlite3_errmsg(db_));
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The rows of one acceptance, written as plain statements. The texts are those an
// acceptance of the same kind of message writes.
struct PlainTurn {
  explicit PlainTurn(sqlite3* db)
      : message(db,
                "INSERT INTO messages(account_id,transport_id,chat_id,chat_kind,sender_id,"
                "timestamp,text,reply_to_kelm,mentioned_kelm,from_me,source,media_kind,"
                "media_mime,media_json,content_hash,chat_title,sender_display,"
                "reply_to_transport_id,context_eligible) VALUES('tg',?1,?2,'\"direct\"','+1555',"
                "'2025-03-04T05:06:07.25+00:00','Could you look at the plan for tomorrow and "
                "tell me what is missing?',0,0,0,'live',NULL,NULL,NULL,"
                "'0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0',NULL,'Dana',"
                "NULL,1)"),
        event(db,
              "INSERT INTO conversation_events(event_id,schema_version,account_id,chat_id,"
              "transport_id,provider_message_id,sender_json,observed_at,provider_timestamp,"
              "lifecycle,mentions_json,activation_json,provider_extensions_json,content_version,"
              "content_digest,event_digest,created_at,updated_at) VALUES(?3,1,'tg',?2,"
              "'telegram',?1,'{\"sender_id\":\"+1555\",\"display_name\":\"Dana\",\"is_owner\":"
              "true,\"is_agent\":false}','2025-03-04T05:06:07.25+00:00',"
              "'2025-03-04T05:06:07.25+00:00','visible','[]','{\"direct_message\":true,"
              "\"mentioned_agent\":false,\"command_only\":false,\"activated\":true}','{}',1,"
              "'1f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0',"
              "'2f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0',"
              "'2025-03-04T05:06:07.25+00:00','2025-03-04T05:06:07.25+00:00')"),
        part(db,
             "INSERT INTO conversation_event_content_parts(event_id,content_version,ordinal,"
             "part_type,content_json,content_digest,version_metadata_json,"
             "version_content_digest,version_event_digest,created_at) VALUES(?3,1,0,'text',"
             "'{\"kind\":\"text\",\"text\":\"Could you look at the plan for tomorrow and tell me "
             "what is missing?\",\"entities\":[]}',"
             "'3f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0',"
             "'{\"schema_version\":1,\"event_id\":\"' || ?3 || '\",\"account_id\":\"tg\","
             "\"chat_id\":\"' || ?2 || '\",\"transport_id\":\"telegram\","
             "\"provider_message_id\":\"' || ?1 || '\",\"sender\":{\"sender_id\":\"+1555\","
             "\"display_name\":\"Dana\",\"is_owner\":true,\"is_agent\":false},"
             "\"observed_at\":\"2025-03-04T05:06:07.250Z\",\"provider_timestamp\":"
             "\"2025-03-04T05:06:07.250Z\",\"lifecycle\":\"visible\",\"mentions\":[],"
             "\"activation\":{\"direct_message\":true,\"mentioned_agent\":false,"
             "\"command_only\":false,\"activated\":true},\"provider_extensions\":{}}',"
             "'1f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0',"
             "'2f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0',"
             "'2025-03-04T05:06:07.25+00:00')"),
        lane(db,
             "INSERT INTO conversation_lanes(account_id,chat_id,next_sequence,generation,"
             "updated_at) VALUES('tg',?2,2,0,'2025-03-04T05:06:07.25+00:00')"),
        job(db,
            "INSERT INTO jobs(id,queue,kind,priority,origin_json,state,payload_json,"
            "idempotency_key,attempts,max_attempts,progress_json,result_json,"
            "cancellation_requested,lease_owner,lease_token,lease_expires_at,available_at,"
            "created_at,updated_at,last_error) VALUES(?5,'default','agent_turn',0,"
            "'{\"agent_id\":\"main\",\"run_id\":null,\"account_id\":\"tg\",\"chat_id\":\"' || ?2 "
            "|| '\",\"operation_id\":\"' || ?4 || '\",\"owns_operation\":true,"
            "\"lane_sequence\":1,\"generation\":0}','queued','{\"account_id\":\"tg\","
            "\"chat_id\":\"' || ?2 || '\",\"chat_kind\":\"direct\",\"chat_title\":null,"
            "\"from_me\":false,\"media\":null,\"mentioned_kelm\":false,\"reply_to_kelm\":false,"
            "\"reply_to_transport_id\":null,\"sender_display\":\"Dana\",\"sender_id\":\"+1555\","
            "\"text\":\"Could you look at the plan for tomorrow and tell me what is missing?\","
            "\"timestamp\":\"2025-03-04T05:06:07.250Z\",\"transport_id\":\"' || ?1 || '\"}',"
            "'agent-turn:tg:' || ?1,0,3,NULL,NULL,0,NULL,NULL,NULL,"
            "'2025-03-04T05:06:07.25+00:00','2025-03-04T05:06:07.25+00:00',"
            "'2025-03-04T05:06:07.25+00:00',NULL)"),
        operation(db,
                  "INSERT INTO accepted_operations(id,kind,state,account_id,chat_id,agent_id,"
                  "source_transport_id,source_revision,lane_sequence,generation,principal_json,"
                  "authority_fingerprint,config_revision,job_id,cancellation_requested,"
                  "created_at,updated_at,frozen_context_json) VALUES(?4,'agent_turn','queued',"
                  "'tg',?2,'main',?1,0,1,0,'{\"channel\":\"telegram\",\"delegation_chain\":[],"
                  "\"origin\":\"interactive\",\"owner_id\":\"+1555\",\"role\":\"owner\","
                  "\"sender_id\":\"+1555\"}','ffffffffffffffffffffffffffffffffffffffffffffffffff"
                  "ffffffffffffff',1,?5,0,'2025-03-04T05:06:07.25+00:00',"
                  "'2025-03-04T05:06:07.25+00:00','{}')") {}

  Prepared message, event, part, lane, job, operation;
};

double PlainRate(sqlite3* db, PlainTurn* plain, uint64_t* serial) {
  std::vector<std::vector<std::string>> ids;
  for (int i = 0; i < kTurnsPerRound; ++i) {
    ++*serial;
    ids.push_back({"m" + std::to_string(*serial), "c" + std::to_string(*serial), *cs::newUUID(),
                   *cs::newUUID(), *cs::newUUID()});
  }
  auto start = Clock::now();
  for (const auto& t : ids) {
    Exec(db, "BEGIN IMMEDIATE");
    plain->message.Run({t[0], t[1]});
    plain->event.Run({t[0], t[1], t[2]});
    plain->part.Run({t[0], t[1], t[2]});
    plain->lane.Run({t[0], t[1]});
    plain->job.Run({t[0], t[1], t[2], t[3], t[4]});
    plain->operation.Run({t[0], t[1], t[2], t[3], t[4]});
    Exec(db, "COMMIT");
  }
  std::chrono::duration<double> took = Clock::now() - start;
  return kTurnsPerRound / took.count();
}

int64_t RawCount(sqlite3* db, const std::string& table) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT COUNT(*) FROM " + table;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  if (sqlite3_step(st) != SQLITE_ROW) Die(sqlite3_errmsg(db));
  int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

}  // namespace

int main() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quorvel-bench-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("temporary directory");
  const std::string dir = tmpl;

  Context ctx = Context::Background();
  std::unique_ptr<cs::Store> store;
  Status created = cs::CreateExclusive(ctx, dir + "/store.db", kKey, kConfiguration, Now(), &store);
  if (!created.ok()) Die(created.message());
  auto active = store->ActiveConfiguration(ctx);
  if (!active.ok() || !*active) Die("no active configuration");
  const cs::Configuration config = **active;
  {
    // The identical file: created the same way, then closed before the raw engine opens it.
    std::unique_ptr<cs::Store> twin;
    Status made = cs::CreateExclusive(ctx, dir + "/raw.db", kKey, kConfiguration, Now(), &twin);
    if (!made.ok() || !twin->Close().ok()) Die("identical file");
  }
  sqlite3* raw = OpenRaw(dir + "/raw.db");
  std::vector<int64_t> raw_before;
  for (const char* table : kTables) raw_before.push_back(RawCount(raw, table));

  std::vector<double> accept_rates;
  std::vector<double> plain_rates;
  uint64_t accept_serial = 0;
  uint64_t plain_serial = 0;
  {
    PlainTurn plain(raw);
    for (int round = 0; round < kRounds; ++round) {
      plain_rates.push_back(PlainRate(raw, &plain, &plain_serial));
      accept_rates.push_back(AcceptRate(*store, ctx, config, &accept_serial));
    }
  }
  if (!store->Close().ok()) Die("close");

  // Both files gained the same rows.
  sqlite3* accepted = OpenRaw(dir + "/store.db");
  for (size_t i = 0; i < std::size(kTables); ++i) {
    const int64_t plain_gain = RawCount(raw, kTables[i]) - raw_before[i];
    const int64_t accept_gain = RawCount(accepted, kTables[i]) - raw_before[i];
    if (plain_gain != accept_gain || plain_gain != int64_t{kTurnsPerRound} * kRounds) {
      Die(std::string("rows differ in ") + kTables[i] + ": " + std::to_string(accept_gain) +
          " accepted, " + std::to_string(plain_gain) + " plain");
    }
  }
  sqlite3_close(accepted);
  sqlite3_close(raw);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);

  const double plain_best = *std::max_element(plain_rates.begin(), plain_rates.end());
  const double accept_best = *std::max_element(accept_rates.begin(), accept_rates.end());
  std::printf("plain transactions (the rows of one acceptance): %.0f/s\n", plain_best);
  std::printf("accepted turns (AcceptConversationTextTurn): %.0f/s\n", accept_best);
  std::printf("ratio=%.3f\n", accept_best / plain_best);
  return 0;
}
