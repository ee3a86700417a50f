#include "storage/corestore/artifacts/artifacts.h"

#include <gtest/gtest.h>

#include "storage/corestore/testdata/job_fixture.h"

namespace quorvel::corestore {
namespace {

using testutil::At;
using testutil::Bg;
using testutil::Now;

const std::string kRun = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
const std::string kOtherRun = "1f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
const std::string kJob = "2f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

std::string Digest(char c) { return std::string(64, c); }

ArtifactRef Scoped(const std::string& digest, const std::string& created = "2025-03-04T05:06:07Z") {
  ArtifactRef a;
  a.Digest = digest;
  a.MIMEType = "image/png";
  a.Size = 100;
  a.OriginatingJobID = kJob;
  a.OriginatingRunID = kRun;
  a.AccountID = "acct";
  a.ChatID = "chat";
  a.AgentID = "main";
  a.Sensitivity = "conversation";
  a.DeliveryState = "pending";
  a.CreatedAt = created;
  return a;
}

class Artifacts : public testutil::JobStoreTest {
 protected:
  void Put(const ArtifactRef& a) {
    base::Status s = store().PutArtifact(Bg(), a);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  ArtifactRef Read(const std::string& digest) {
    auto got = store().Artifact(Bg(), digest);
    EXPECT_TRUE(got.ok() && got->has_value()) << got.status().message();
    return got.ok() && *got ? **got : ArtifactRef();
  }
};

TEST_F(Artifacts, SecondSaveKeepsTheFirstProvenance) {
  ArtifactRef first = Scoped(Digest('a'));
  Put(first);
  EXPECT_EQ(Read(first.Digest), first);
  ArtifactRef second = first;
  second.MIMEType = "image/webp";
  second.Size = 200;
  second.OriginatingJobID.reset();
  second.OriginatingRunID = kOtherRun;
  second.DeliveryState = "delivered";
  second.CreatedAt = "2026-01-01T00:00:00Z";
  Put(second);
  ArtifactRef want = first;
  want.MIMEType = "image/webp";
  want.Size = 200;
  EXPECT_EQ(Read(first.Digest), want);
}

TEST_F(Artifacts, ScopeRowsFollowTheirOwnRules) {
  ArtifactRef unscoped = Scoped(Digest('b'));
  unscoped.AgentID.reset();
  unscoped.DisplayName = "ignored";
  Put(unscoped);
  ArtifactRef bare = Read(unscoped.Digest);
  EXPECT_EQ(bare.Sensitivity, "conversation");
  EXPECT_FALSE(bare.AccountID || bare.ChatID || bare.AgentID || bare.DisplayName);
  EXPECT_EQ(IntCell("SELECT count(*) FROM artifact_scopes"), 0);

  ArtifactRef a = Scoped(Digest('c'));
  a.DisplayName = "cat.png";
  a.OwnerID = "dana";
  a.Sensitivity = "owner_private";
  a.OperationID = kRun;
  Put(a);
  ArtifactRef again = a;
  again.DisplayName.reset();
  again.OwnerID.reset();
  again.Sensitivity = "conversation";
  again.OperationID = kOtherRun;
  Put(again);
  ArtifactRef read = Read(a.Digest);
  EXPECT_EQ(read.DisplayName, "cat.png");  // kept without a new name
  EXPECT_EQ(read.OwnerID, std::nullopt);   // an absent owner clears
  EXPECT_EQ(read.Sensitivity, "conversation");
  EXPECT_EQ(read.OperationID, kRun);  // the first operation stays
  again.DisplayName = "dog.png";
  Put(again);
  EXPECT_EQ(Read(a.Digest).DisplayName, "dog.png");

  // The projection carries the earliest scope row.
  ArtifactRef earlier = Scoped(a.Digest, "2025-01-01T00:00:00Z");
  earlier.ChatID = "first-chat";
  Put(earlier);
  EXPECT_EQ(Read(a.Digest).ChatID, "first-chat");
  EXPECT_EQ(Read(a.Digest).CreatedAt, "2025-03-04T05:06:07Z");
}

TEST(ArtifactRecord, ValidationRefusesMalformedFields) {
  const struct {
    const char* name;
    void (*change)(ArtifactRef&);
  } kCases[] = {
      {"upper-case digest", [](ArtifactRef& a) { a.Digest = std::string(64, 'A'); }},
      {"63 digits", [](ArtifactRef& a) { a.Digest = std::string(63, 'a'); }},
      {"not hexadecimal", [](ArtifactRef& a) { a.Digest = std::string(64, 'g'); }},
      {"empty MIME type", [](ArtifactRef& a) { a.MIMEType.clear(); }},
      {"size over 2^63-1", [](ArtifactRef& a) { a.Size = 9223372036854775808u; }},
      {"sensitivity", [](ArtifactRef& a) { a.Sensitivity = "secret"; }},
      {"delivery state", [](ArtifactRef& a) { a.DeliveryState = "sent"; }},
      {"upper-case run",
       [](ArtifactRef& a) { a.OriginatingRunID = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0"; }},
      {"job not a UUID", [](ArtifactRef& a) { a.OriginatingJobID = "job-1"; }},
      {"operation not a UUID", [](ArtifactRef& a) { a.OperationID = ""; }},
      {"creation time", [](ArtifactRef& a) { a.CreatedAt = "yesterday"; }},
  };
  EXPECT_TRUE(Scoped(Digest('a')).validate().ok());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ArtifactRef a = Scoped(Digest('a'));
    c.change(a);
    EXPECT_TRUE(a.validate().Is(ErrData));
  }
}

TEST_F(Artifacts, RefusedSaveWritesNothing) {
  ArtifactRef bad = Scoped(Digest('a'));
  bad.Sensitivity = "secret";
  EXPECT_TRUE(store().PutArtifact(Bg(), bad).Is(ErrData));
  EXPECT_EQ(IntCell("SELECT count(*) FROM artifacts"), 0);
}

TEST(ArtifactRecord, JSONForm) {
  ArtifactRef a = Scoped(Digest('a'));
  a.Sensitivity = "owner_private";
  a.AccountID.reset();
  EXPECT_EQ(a.MarshalJSON(),
            R"({"digest":")" + Digest('a') +
                R"(","mime_type":"image/png","size":100,"originating_job_id":")" + kJob +
                R"(","originating_run_id":")" + kRun +
                R"(","account_id":null,"chat_id":"chat","agent_id":"main","operation_id":null,)"
                R"("display_name":null,"sensitivity":"owner_private","owner_id":null,)"
                R"("delivery_state":"pending","created_at":"2025-03-04T05:06:07Z"})");
  ArtifactRef back;
  ASSERT_TRUE(back.UnmarshalJSON(a.MarshalJSON()).ok());
  EXPECT_EQ(back, a);

  // Older records have no sensitivity; keys match without regard to case; unknown keys and
  // nulls are ignored; a repeated key keeps its last value.
  ArtifactRef old;
  ASSERT_TRUE(
      old.UnmarshalJSON(R"({"Digest":")" + Digest('b') +
                        R"(","mime_type":"x","mime_type":"text/plain","size":1,)"
                        R"("delivery_state":"failed","created_at":"2025-03-04T05:06:07+02:00",)"
                        R"("extra":[1],"owner_id":null,"sensitivity":null})")
          .ok());
  EXPECT_EQ(old.Sensitivity, "conversation");
  EXPECT_EQ(old.MIMEType, "text/plain");
  EXPECT_EQ(old.Digest, Digest('b'));

  const struct {
    const char* name;
    std::string json;
    const base::Sentinel& want;
  } kCases[] = {
      {"negative size", R"({"size":-1})", ErrArtifactJSON},
      {"size as text", R"({"size":"1"})", ErrArtifactJSON},
      {"digest as number", R"({"digest":1})", ErrArtifactJSON},
      {"not an object", "[]", ErrArtifactJSON},
      {"not JSON", "{", ErrArtifactJSON},
      {"fails validation",
       R"({"digest":"ab","mime_type":"x","delivery_state":"pending",)"
       R"("created_at":"2025-03-04T05:06:07Z"})",
       ErrData},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ArtifactRef r = a;
    EXPECT_TRUE(r.UnmarshalJSON(c.json).Is(c.want));
    EXPECT_EQ(r, a);  // a refused decode leaves the record as it was
  }
}

TEST_F(Artifacts, ListsTheNewestAndTheArtifactsOfAJob) {
  for (char c : {'1', '2', '3', '4', '5'}) {
    ArtifactRef a = Scoped(Digest(c), "2025-03-0" + std::string(1, c) + "T00:00:00Z");
    if (c == '2') a.OriginatingJobID.reset();
    Put(a);
  }
  EXPECT_TRUE(store().ListArtifacts(Bg(), 0).status().Is(ErrData));
  EXPECT_TRUE(store().ListArtifacts(Bg(), 10001).status().Is(ErrData));
  auto newest = *store().ListArtifacts(Bg(), 3);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].Digest, Digest('5'));
  EXPECT_EQ(newest[2].Digest, Digest('3'));
  EXPECT_EQ(store().ListArtifacts(Bg(), 10000)->size(), 5u);
  auto of_job = *store().ArtifactsForJob(Bg(), kJob);
  ASSERT_EQ(of_job.size(), 4u);
  EXPECT_EQ(of_job[0].Digest, Digest('1'));
  EXPECT_EQ(of_job[1].Digest, Digest('3'));
  EXPECT_TRUE(store().ArtifactsForJob(Bg(), kOtherRun)->empty());
  // A stored row that no longer validates fails the listing.
  Exec("UPDATE artifacts SET delivery_state='sent' WHERE digest=?", {Digest('4')});
  EXPECT_TRUE(store().ListArtifacts(Bg(), 10).status().Is(ErrData));
  EXPECT_TRUE(store().ArtifactsForJob(Bg(), kJob).status().Is(ErrData));
}

TEST_F(Artifacts, ImageForARunKeepsOwnerPrivateImagesToTheirRun) {
  ArtifactRef private_image = Scoped(Digest('a'));
  private_image.Sensitivity = "owner_private";
  Put(private_image);
  Put(Scoped(Digest('b')));
  ArtifactRef pdf = Scoped(Digest('c'));
  pdf.MIMEType = "application/pdf";
  Put(pdf);
  ArtifactRef capital = Scoped(Digest('d'));
  capital.MIMEType = "IMAGE/PNG";
  Put(capital);
  ArtifactRef runless = Scoped(Digest('e'));
  runless.OriginatingRunID.reset();
  runless.Sensitivity = "owner_private";
  Put(runless);
  const struct {
    const char* name;
    std::string digest;
    std::string chat;
    std::string run;
    bool found;
  } kCases[] = {
      {"private, producing run", Digest('a'), "chat", kRun, true},
      {"private, another run", Digest('a'), "chat", kOtherRun, false},
      {"conversation, another run", Digest('b'), "chat", kOtherRun, true},
      {"conversation, another chat", Digest('b'), "other", kRun, false},
      {"not an image", Digest('c'), "chat", kRun, false},
      {"image in capitals", Digest('d'), "chat", kRun, false},
      {"private without a run", Digest('e'), "chat", "", false},
      {"unknown", Digest('f'), "chat", kRun, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = store().ImageArtifactForRun(Bg(), c.digest, "acct", c.chat, "main", c.run);
    EXPECT_EQ(got.ok(), c.found) << got.status().message();
    if (got.ok()) {
      EXPECT_EQ(got->Digest, c.digest);
    } else {
      EXPECT_TRUE(got.status().Is(ErrData));
    }
  }
}

TEST_F(Artifacts, ActiveImageOfAMessage) {
  Exec(
      "INSERT INTO messages(account_id,transport_id,chat_id,chat_kind,sender_id,timestamp,"
      "reply_to_kelm,mentioned_kelm,from_me,source_revision) VALUES('acct','L','chat','direct',"
      "'dana',?,0,0,0,3)",
      {stamp(Now())});
  Exec(
      "INSERT INTO message_media_items(message_id,ordinal,digest,media_type,byte_len,width,"
      "height,created_at) VALUES((SELECT id FROM messages WHERE transport_id='L'),1,?,"
      "'image/jpeg',2048,640,480,?)",
      {Digest('a'), stamp(Now())});
  EXPECT_EQ(*store().ActiveImageMedia(Bg(), "acct", "chat", "L", 1), std::nullopt);
  Exec(
      "INSERT INTO derivative_lineage(id,account_id,chat_id,source_transport_id,"
      "source_revision,kind,derivative_key,state,created_at) VALUES('d1','acct','chat','L',3,"
      "'image',?,'active',?)",
      {Digest('a') + ":1", stamp(Now())});
  Exec(
      "INSERT INTO message_transport_aliases(account_id,chat_id,provider_transport_id,"
      "logical_transport_id,created_at) VALUES('acct','chat','P','L',?)",
      {stamp(Now())});
  const corestore::ActiveImageMedia want{"L", Digest('a'), "image/jpeg", 1, 3, 2048, 640, 480};
  EXPECT_EQ(*store().ActiveImageMedia(Bg(), "acct", "chat", "L", 1), want);
  EXPECT_EQ(*store().ActiveImageMedia(Bg(), "acct", "chat", "P", 1), want);
  EXPECT_EQ(*store().ActiveImageMedia(Bg(), "acct", "chat", "L", 0), std::nullopt);
  EXPECT_EQ(*store().MessageSourceRevision(Bg(), "acct", "L"), 3u);
  EXPECT_EQ(*store().MessageSourceRevision(Bg(), "acct", "P"), std::nullopt);
  // An edit moves the message to a new revision: the old lineage no longer counts.
  Exec("UPDATE messages SET source_revision=4 WHERE transport_id='L'");
  EXPECT_EQ(*store().ActiveImageMedia(Bg(), "acct", "chat", "L", 1), std::nullopt);
  Exec("UPDATE derivative_lineage SET source_revision=4");
  Exec("UPDATE messages SET context_eligible=0 WHERE transport_id='L'");
  EXPECT_EQ(*store().ActiveImageMedia(Bg(), "acct", "chat", "L", 1), std::nullopt);
}

TEST_F(Artifacts, WebImageReference) {
  Put(Scoped(Digest('a')));
  const std::string record =
      R"({"id":")" + kRun +
      R"(","account_id":"acct","chat_id":"chat","agent_id":"main","artifact_digest":")" +
      Digest('a') +
      R"(","requested_url":"https://x/a.png","final_url":"https://x/a.png",)"
      R"("reported_representation":"original","mime_type":"image/png",)"
      R"("acquired_at":"2025-03-04T05:06:07Z","size":100,"width":10,"height":20})";
  auto put = [&](const std::string& id, const std::string& json) {
    Exec("DELETE FROM web_image_references");
    Exec(
        "INSERT INTO web_image_references(id,account_id,chat_id,agent_id,artifact_digest,"
        "identity_digest,record_json) VALUES(?,'acct','chat','main',?,'i',?)",
        {id, Digest('a'), json});
  };
  put(kRun, record);
  EXPECT_EQ(*store().WebImageArtifact(Bg(), kRun, "acct", "chat", "main"), Digest('a'));
  EXPECT_TRUE(store().WebImageArtifact(Bg(), kRun, "acct", "chat", "other").status().Is(ErrData));
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string r = record;
    r.replace(r.find(from), from.size(), to);
    return r;
  };
  const struct {
    const char* name;
    std::string json;
  } kBad[] = {
      {"representation", replaced(R"("original")", R"("huge")")},
      {"width too large", replaced(R"("width":10)", R"("width":4294967296)")},
      {"negative size", replaced(R"("size":100)", R"("size":-1)")},
      {"missing final url", replaced(R"("final_url":"https://x/a.png",)", "")},
      {"source page not text", replaced(R"("size":100)", R"("size":100,"reported_source_page":1)")},
      {"another account", replaced(R"("account_id":"acct")", R"("account_id":"x")")},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    put(kRun, c.json);
    EXPECT_TRUE(store().WebImageArtifact(Bg(), kRun, "acct", "chat", "main").status().Is(ErrData));
  }
}

TEST(RelayDispatchRecord, WritesItsMembersInOrder) {
  RelayDispatch relay{"main",
                      kRun,
                      "acct",
                      "chat",
                      "other",
                      "0123456789abcdef01234567",
                      RelayArtifact{Digest('a'), 10, "image/png", "cat.png", "image"}};
  EXPECT_EQ(*relay.SourceJSON(),
            R"({"source_agent":"main","source_run":")" + kRun +
                R"(","source_account":"acct","source_chat":"chat","target_agent":"other",)"
                R"("route_id":"0123456789abcdef01234567","artifact":{"digest":")" +
                Digest('a') +
                R"(","size":10,"media_type":"image/png","display_name":"cat.png",)"
                R"("representation":"image"}})");
  const struct {
    const char* name;
    void (*change)(RelayDispatch&);
  } kCases[] = {
      {"run in capitals",
       [](RelayDispatch& r) { r.SourceRun = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0"; }},
      {"empty target", [](RelayDispatch& r) { r.TargetAgent.clear(); }},
      {"short route", [](RelayDispatch& r) { r.RouteID = "0123"; }},
      {"artifact over 20 MiB", [](RelayDispatch& r) { r.Artifact->Size = 20 * 1024 * 1024 + 1; }},
      {"representation", [](RelayDispatch& r) { r.Artifact->Representation = "video"; }},
      {"artifact without name", [](RelayDispatch& r) { r.Artifact->DisplayName.clear(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RelayDispatch r = relay;
    c.change(r);
    EXPECT_TRUE(r.SourceJSON().status().Is(ErrData));
  }
  EXPECT_EQ(CommandArtifactOrdinal("cmd", "cmd:artifact:2"), 2u);
  EXPECT_EQ(CommandArtifactOrdinal("cmd", "cmd:artifact:4"), std::nullopt);
  EXPECT_EQ(CommandArtifactOrdinal("cmd", "cmd:artifact:"), std::nullopt);
  EXPECT_EQ(CommandArtifactOrdinal("cmd", "other:artifact:1"), std::nullopt);
}

}  // namespace
}  // namespace quorvel::corestore
