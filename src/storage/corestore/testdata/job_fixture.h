// A created store in a temporary directory with helpers to put jobs, operations and the
// rows around them in place and to read single cells back, for the job, recovery and
// administration tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/corestore/errors.h"
#include "storage/corestore/identifiers.h"
#include "storage/corestore/store.h"
#include "storage/corestore/testdata/test_util.h"
#include "storage/corestore/timestamps.h"
#include "testing/temp_dir.h"

namespace quorvel::corestore::testutil {

// `Now()` plus whole seconds.
inline base::Time At(int64_t seconds) {
  base::Time t = Now();
  t.seconds += seconds;
  return t;
}

class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Join("quorvel.db");
    store_ = MustCreate(path_);
    ASSERT_NE(store_, nullptr);
  }

  Store& store() { return *store_; }
  const std::string& path() const { return path_; }

  // A queued job of `kind` with `origin`, created at `created` seconds after `Now()` and
  // available from `Now()`.
  DurableJob NewJob(const std::string& kind, const std::string& origin = "{}",
                    std::optional<std::string> key = std::nullopt, int64_t created = 0,
                    const std::string& payload = "{}") {
    base::Result<DurableJob> job = NewQueuedJob(kind, payload, origin, std::move(key), At(created));
    EXPECT_TRUE(job.ok()) << job.status().message();
    if (!job.ok()) return DurableJob();
    job->AvailableAt = stamp(Now());  // due at `Now()` whatever its creation time
    return *job;
  }

  std::string Enqueue(const DurableJob& job) {
    base::Result<int64_t> n = store().EnqueueJobs(Bg(), {job});
    EXPECT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(n.ok() ? *n : -1, 1);
    return job.ID;
  }

  std::string Enqueue(const std::string& kind, const std::string& origin = "{}",
                      int64_t created = 0) {
    return Enqueue(NewJob(kind, origin, std::nullopt, created));
  }

  // Leases the next due job of `kind` for `owner` (60 seconds) at `now`.
  std::optional<DurableJob> Lease(const std::string& kind, const std::string& owner = "lane",
                                  base::Time now = Now()) {
    auto leased = store().LeaseDueJob(Bg(), now, kind, owner, 60);
    EXPECT_TRUE(leased.ok()) << leased.status().message();
    return leased.ok() ? *leased : std::nullopt;
  }

  void Exec(const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    base::Status s = store().update(
        Bg(), [&](sqlcipher::Session& session) { return session.Exec(sql, args).status(); });
    ASSERT_TRUE(s.ok()) << sql << ": " << s.message();
  }

  // The single cell of a one-row query (NULL when there is no row).
  sqlcipher::Value Cell(const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    sqlcipher::Value out;
    base::Status s = store().view(Bg(), [&](sqlcipher::Session& session) -> base::Status {
      QUORVEL_ASSIGN_OR_RETURN(auto rows,
                               session.Query(sql, args, sqlcipher::Limits{1, 1, 16777216}));
      if (!rows.empty()) out = rows[0][0];
      return base::Status();
    });
    EXPECT_TRUE(s.ok()) << sql << ": " << s.message();
    return out;
  }
  std::string TextCell(const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    sqlcipher::Value v = Cell(sql, args);
    const std::string* t = std::get_if<std::string>(&v);
    return t != nullptr ? *t : (sqlcipher::IsNull(v) ? "<null>" : "<not text>");
  }
  int64_t IntCell(const std::string& sql, const std::vector<sqlcipher::Value>& args = {}) {
    sqlcipher::Value v = Cell(sql, args);
    const int64_t* i = std::get_if<int64_t>(&v);
    return i != nullptr ? *i : -1;
  }
  std::string JobState(const std::string& id) {
    return TextCell("SELECT state FROM jobs WHERE id=?", {id});
  }

  // An accepted operation of `kind` for the conversation (account, chat) at lane position
  // `lane`, executed by `job` when given.
  std::string AddOperation(const std::string& kind, const std::string& state, int64_t lane,
                           const std::optional<std::string>& job = std::nullopt,
                           const std::string& principal = R"({"sender_id":"dana"})",
                           const std::string& account = "acct", const std::string& chat = "chat",
                           const std::optional<std::string>& agent = std::string("main"),
                           int64_t generation = 0) {
    std::string id = *newUUID();
    Exec(
        "INSERT INTO accepted_operations(id,kind,state,account_id,chat_id,agent_id,"
        "source_transport_id,lane_sequence,generation,principal_json,authority_fingerprint,"
        "job_id,created_at,updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,'fp',?,?,?)",
        {id, kind, state, account, chat, agent ? sqlcipher::Value(*agent) : sqlcipher::Value(),
         "msg-" + id, lane, generation, principal,
         job ? sqlcipher::Value(*job) : sqlcipher::Value(), stamp(Now()), stamp(Now())});
    return id;
  }

  // The origin of a job owning operation `op` at lane position `lane`.
  static std::string OwningOrigin(const std::string& op, uint64_t lane,
                                  const std::string& account = "acct",
                                  const std::string& chat = "chat",
                                  const std::optional<std::string>& agent = std::string("main")) {
    JobOrigin origin;
    origin.AgentID = agent;
    origin.AccountID = account;
    origin.ChatID = chat;
    origin.OperationID = op;
    origin.OwnsOperation = true;
    origin.LaneSequence = lane;
    origin.Generation = 0;
    return *origin.SourceJSON();
  }

  // A queued job of `job_kind` executing a new "queued" operation of `op_kind` at lane
  // position `lane`; returns (job id, operation id).
  std::pair<std::string, std::string> EnqueueOwned(const std::string& job_kind,
                                                   const std::string& op_kind, uint64_t lane,
                                                   int64_t created = 0,
                                                   const std::string& chat = "chat") {
    DurableJob job = NewJob(job_kind, "{}", std::nullopt, created);
    std::string op = AddOperation(op_kind, "queued", static_cast<int64_t>(lane), std::nullopt,
                                  R"({"sender_id":"dana"})", "acct", chat);
    job.OriginJSON = OwningOrigin(op, lane, "acct", chat);
    Enqueue(job);
    Exec("UPDATE accepted_operations SET job_id=? WHERE id=?", {job.ID, op});
    return {job.ID, op};
  }

 private:
  testing::TempDir dir_;
  std::string path_;
  std::unique_ptr<Store> store_;
};

}  // namespace quorvel::corestore::testutil
