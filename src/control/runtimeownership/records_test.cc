#include "control/runtimeownership/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/secret.h"
#include "base/sha256.h"
#include "control/runtimeownership/private_state.h"
#include "control/runtimeownership/testdata/home.h"
#include "control/runtimeownership/update_records.h"

namespace quorvel::runtimeownership {
namespace {

using testing::Home;
using testing::MakeDir;
using testing::ReadText;
using testing::WriteFile;

Fd OpenDir(const std::string& path) {
  auto fd = base::fs::OpenPath(path, O_RDONLY | O_DIRECTORY);
  EXPECT_TRUE(fd.ok());
  return std::move(*fd);
}

TEST(ParentFor, RefusesUnusablePathsWithInvalidInput) {
  quorvel::testing::TempDir tmp;
  MakeDir(tmp.Join("real"));
  MakeDir(tmp.Join("real/home"));
  ASSERT_EQ(symlink("real", tmp.Join("link").c_str()), 0);
  MakeDir(tmp.Join("open"), 0777);
  MakeDir(tmp.Join("open/home"));
  MakeDir(tmp.Join("foreign"));
  MakeDir(tmp.Join("foreign/home"));
  ASSERT_EQ(chown(tmp.Join("foreign").c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  const struct {
    const char* name;
    std::string path;
  } kCases[] = {
      {"empty", ""},
      {"root", "/"},
      {"dot dot", tmp.Join("real/../real/home")},
      {"nul", std::string("/tmp\0x", 6)},
      {"linked ancestor", tmp.Join("link/home")},
      {"world-writable ancestor", tmp.Join("open/home")},
      {"foreign ancestor", tmp.Join("foreign/home")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parent = parentFor(c.path);
    ASSERT_FALSE(parent.ok());
    EXPECT_TRUE(parent.error().Is(ErrInput));
  }
  // A sticky world-writable ancestor is fine.
  ASSERT_EQ(chmod(tmp.Join("open").c_str(), 01777), 0);
  auto fine = parentFor(tmp.Join("open/home"));
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine->name, "home");
}

TEST(ParentFor, AHomeThatIsALinkFailsWhereItIsOpened) {
  quorvel::testing::TempDir tmp;
  MakeDir(tmp.Join("real"));
  ASSERT_EQ(symlink("real", tmp.Join("home").c_str()), 0);
  auto parent = parentFor(tmp.Join("home"));
  ASSERT_TRUE(parent.ok());
  auto home = directoryAt(parent->dir.get(), parent->name);
  ASSERT_FALSE(home.ok());
  EXPECT_TRUE(home.error().Is(ErrRecovery));
}

TEST(ExactObject, RefusesEveryMalformedCorrelation) {
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"too few members", "{}"},
      {"not an object", "null"},
      {"name outside the set", R"({"schema":1,"Schema":1})"},
      {"schema twice", R"({"schema":1,"schema":1,"home_id":"a","lineage":"b"})"},
      {"second value", R"({"schema":1}{"schema":1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = exactObject(c.text, {"schema", "home_id", "lineage"});
    bool refused = !m.ok() || m->size() != 3;
    EXPECT_TRUE(refused);
    if (!m.ok()) {
      EXPECT_TRUE(m.error().Is(ErrRecovery));
    }
  }
}

TEST(RuntimeCorrelation, ReaderAcceptsOnlyTheExactForm) {
  Home home;
  const std::string dir = home.Join("own");
  MakeDir(dir);
  Fd fd = OpenDir(dir);
  const std::string id = "6f1c1d5e-8f53-4b9b-9a51-9b5b1e1a2c3d";
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } kCases[] = {
      {"canonical", R"({"schema":1,"home_id":")" + id + R"(","lineage":")" + id + "\"}", true},
      {"upper case id read normalised",
       R"({"schema":1,"home_id":"6F1C1D5E-8F53-4B9B-9A51-9B5B1E1A2C3D","lineage":")" + id + "\"}",
       true},
      {"schema 2", R"({"schema":2,"home_id":")" + id + R"(","lineage":")" + id + "\"}", false},
      {"schema 1.0", R"({"schema":1.0,"home_id":")" + id + R"(","lineage":")" + id + "\"}", false},
      {"nil home",
       R"({"schema":1,"home_id":"00000000-0000-0000-0000-000000000000","lineage":")" + id + "\"}",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir + "/runtime.json", c.text, 0400);
    auto r = ReadRuntimeCorrelation(fd.get());
    EXPECT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(r->home_id, id);
    }
  }
}

TEST(NonNilUUID, NormalisesAcceptedFormsAndRefusesNil) {
  EXPECT_EQ(*nonNilUUID(R"("{6F1C1D5E-8F53-4B9B-9A51-9B5B1E1A2C3D}")"),
            "6f1c1d5e-8f53-4b9b-9a51-9b5b1e1a2c3d");
  EXPECT_TRUE(nonNilUUID(R"("00000000-0000-0000-0000-000000000000")").error().Is(ErrRecovery));
  EXPECT_TRUE(nonNilUUID("42").error().Is(ErrRecovery));
}

TEST(ReadRecord, BoundIsSixteenKiB) {
  Home home;
  Fd fd = OpenDir(home.path());
  WriteFile(home.Join("exact"), std::string(recordLimit, 'x'), 0400);
  WriteFile(home.Join("over"), std::string(recordLimit + 1, 'x'), 0400);
  EXPECT_TRUE(readRecord(fd.get(), "exact", 0400).ok());
  EXPECT_TRUE(readRecord(fd.get(), "over", 0400).error().Is(ErrRecovery));
  // The exact mode is required.
  EXPECT_TRUE(readRecord(fd.get(), "exact", 0600).error().Is(ErrRecovery));
}

TEST(InstallPublishOnce, IsIdempotentAndNeverOverwrites) {
  Home home;
  Fd fd = OpenDir(home.path());
  ASSERT_TRUE(installPublishOnce(fd.get(), "r.json", std::string(R"({"a":1})"), 0400).ok());
  ASSERT_TRUE(installPublishOnce(fd.get(), "r.json", std::string(R"({"a":1})"), 0400).ok());
  base::Status other = installPublishOnce(fd.get(), "r.json", std::string(R"({"a":2})"), 0400);
  EXPECT_TRUE(other.Is(ErrRecovery));
  EXPECT_EQ(ReadText(home.Join("r.json")), R"({"a":1})");
  struct stat st;
  ASSERT_EQ(stat(home.Join("r.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);
}

updateRecord SelectedRecord() {
  updateRecord r;
  r.home_id = "6f1c1d5e-8f53-4b9b-9a51-9b5b1e1a2c3d";
  r.epoch = 3;
  r.previous = std::string(64, 'a');
  r.authority.state = "selected";
  updateTransition t;
  t.operation = "0b7e7c52-6d1d-4f6e-9a0b-3f0d5f8f9d11";
  t.source_epoch = 1;
  t.source = {"gen-a", std::string(64, '1'), std::string(64, '2'), std::nullopt};
  t.target = {"gen-b", std::string(64, '3'), std::string(64, '4'), std::string(64, '5')};
  t.plan = std::string(64, '6');
  t.compatibility = std::string(64, '7');
  r.authority.transition = t;
  r.authority.data_compatibility = std::string(64, '8');
  return r;
}

TEST(InstallDecode, AcceptsOnlyTheCanonicalBytes) {
  std::string canonical = *EncodeUpdateRecord(SelectedRecord());
  ASSERT_TRUE(DecodeUpdateRecord(canonical).ok());
  EXPECT_EQ(*DecodeUpdateRecord(canonical), SelectedRecord());
  std::string reordered = canonical;
  reordered.replace(reordered.find("\"schema\":1,"), 11, "");
  reordered.insert(reordered.size() - 1, ",\"schema\":1");
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {
      {"trailing newline", canonical + "\n"},
      {"leading space", " " + canonical},
      {"members reordered", reordered},
      {"pretty", "{\n  " + canonical.substr(1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeUpdateRecord(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrRecovery));
  }
}

TEST(InstallRecordJSON, WritesRawSeparatorsAndUnescapedMarkup) {
  RuntimeCorrelation c{"<&>\xe2\x80\xa8", "x"};
  std::string encoded = EncodeRuntimeCorrelation(c);
  EXPECT_NE(encoded.find("\"<&>\xe2\x80\xa8\""), std::string::npos);
  EXPECT_EQ(encoded.back(), '}');
}

TEST(UpdateRecords, DecisionFormsAreExact) {
  const std::string hex(64, 'a');
  const struct {
    const char* name;
    std::string text;
    bool ok;
  } kCases[] = {
      {"commit", R"({"decision":"commit","data_compatibility":")" + hex + "\"}", true},
      {"abort", R"({"decision":"abort","reason":"trial_failed_2"})", true},
      {"third member", R"({"decision":"abort","reason":"x","data_compatibility":")" + hex + "\"}",
       false},
      {"commit without digest", R"({"decision":"commit","reason":"x"})", false},
      {"capital in reason", R"({"decision":"abort","reason":"Trial"})", false},
      {"hyphen in reason", R"({"decision":"abort","reason":"a-b"})", false},
      {"97 characters", R"({"decision":"abort","reason":")" + std::string(97, 'a') + "\"}", false},
      {"trailing space", R"({"decision":"abort","reason":"x"} )", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeDecision(c.text);
    EXPECT_EQ(d.ok(), c.ok);
    if (!d.ok()) {
      EXPECT_TRUE(d.error().Is(ErrRecovery));
    }
  }
}

TEST(UpdateRecords, SelectionAndTransitionValidity) {
  updateTransition t = *SelectedRecord().authority.transition;
  EXPECT_TRUE(t.validate().ok());
  const struct {
    const char* name;
    std::function<void(updateTransition*)> change;
  } kCases[] = {
      {"129 characters", [](updateTransition* x) { x->source.generation = std::string(129, 'g'); }},
      {"slash", [](updateTransition* x) { x->source.generation = "a/b"; }},
      {"space", [](updateTransition* x) { x->source.generation = "a b"; }},
      {"dot", [](updateTransition* x) { x->target.generation = "."; }},
      {"dot dot", [](updateTransition* x) { x->target.generation = ".."; }},
      {"upper manifest", [](updateTransition* x) { x->source.manifest = std::string(64, 'A'); }},
      {"upper archive", [](updateTransition* x) { x->target.archive = std::string(64, 'F'); }},
      {"upper plan", [](updateTransition* x) { x->plan = std::string(64, 'B'); }},
      {"epoch 0", [](updateTransition* x) { x->source_epoch = 0; }},
      {"null target archive", [](updateTransition* x) { x->target.archive.reset(); }},
      {"nil operation",
       [](updateTransition* x) { x->operation = "00000000-0000-0000-0000-000000000000"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    updateTransition changed = t;
    c.change(&changed);
    EXPECT_TRUE(changed.validate().Is(ErrRecovery));
  }
  t.source.generation = std::string(128, 'g');
  EXPECT_TRUE(t.validate().ok());
}

TEST(PortableUpdateRecord, AbsentTransactionReadsAllowed) {
  Home home;
  MakeDir(home.Join("own"));
  Fd fd = OpenDir(home.Join("own"));
  auto read = portableUpdateRecord(fd.get(), "6f1c1d5e-8f53-4b9b-9a51-9b5b1e1a2c3d");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->record.authority.state, "allowed");
  EXPECT_EQ(read->record.epoch, 1u);
  EXPECT_FALSE(read->record.previous.has_value());
  std::string implicit =
      R"({"schema":1,"home_id":"6f1c1d5e-8f53-4b9b-9a51-9b5b1e1a2c3d","epoch":1,"previous":null,"authority":{"state":"allowed"}})";
  EXPECT_EQ(read->digest, installDigest(implicit));

  const struct {
    const char* name;
    std::function<void(updateRecord*)> change;
  } kCases[] = {
      {"stored allowed",
       [](updateRecord* r) {
         r->authority = updateAuthority{"allowed", "", std::nullopt, ""};
       }},
      {"epoch 0", [](updateRecord* r) { r->epoch = 0; }},
      {"another home",
       [](updateRecord* r) { r->home_id = "0b7e7c52-6d1d-4f6e-9a0b-3f0d5f8f9d11"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    updateRecord r = SelectedRecord();
    c.change(&r);
    WriteFile(home.Join("own/transaction.json"), *EncodeUpdateRecord(r), 0600);
    auto bad = portableUpdateRecord(fd.get(), SelectedRecord().home_id);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().Is(ErrRecovery));
  }
  std::string stored = *EncodeUpdateRecord(SelectedRecord());
  WriteFile(home.Join("own/transaction.json"), stored, 0600);
  auto good = portableUpdateRecord(fd.get(), SelectedRecord().home_id);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->digest, installDigest(stored));
  EXPECT_EQ(ReadText(home.Join("own/transaction.json")), stored);
}

TEST(ArchiveRecords, WriteOnceAndStrictReads) {
  Home home;
  Fd fd = OpenDir(home.path());
  ASSERT_TRUE(archiveBytes(fd.get(), "a.json", R"({"x":1})").ok());
  ASSERT_TRUE(archiveBytes(fd.get(), "a.json", R"({"x":1})").ok());
  EXPECT_TRUE(archiveBytes(fd.get(), "a.json", R"({"x":2})").Is(ErrRecovery));
  EXPECT_EQ(ReadText(home.Join("a.json")), R"({"x":1})");
  EXPECT_TRUE(archiveReadRecord(fd.get(), "a.json", {"x"}).ok());
  WriteFile(home.Join("b.json"), R"({"x":1,"y":2})", 0600);
  EXPECT_TRUE(archiveReadRecord(fd.get(), "b.json", {"x"}).error().Is(ErrRecovery));
  WriteFile(home.Join("c.json"), R"({"x":1} {"x":1})", 0600);
  EXPECT_TRUE(archiveReadRecord(fd.get(), "c.json", {"x"}).error().Is(ErrRecovery));
  WriteFile(home.Join("d.json"), std::string(kArchiveRecordLimit + 1, ' '), 0600);
  EXPECT_TRUE(archiveReadRecord(fd.get(), "d.json", {"x"}).error().Is(ErrRecovery));
}

TEST(ConsolidationOpen, PrivateAndSharedDirectories) {
  quorvel::testing::TempDir tmp;
  MakeDir(tmp.Join("group"), 0750);
  MakeDir(tmp.Join("writable"), 0770);
  MakeDir(tmp.Join("foreign"), 0700);
  ASSERT_EQ(chown(tmp.Join("foreign").c_str(), testing::kOtherUser, 0), 0);
  EXPECT_TRUE(consolidationOpen(tmp.Join("group"), false).ok());
  EXPECT_TRUE(consolidationOpen(tmp.Join("group"), true).error().Is(ErrRecovery));
  for (bool priv : {false, true}) {
    EXPECT_TRUE(consolidationOpen(tmp.Join("writable"), priv).error().Is(ErrRecovery));
    EXPECT_TRUE(consolidationOpen(tmp.Join("foreign"), priv).error().Is(ErrRecovery));
  }
}

}  // namespace
}  // namespace quorvel::runtimeownership
