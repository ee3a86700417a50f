// Context snapshots: the normal form, the digests (computed outside this code with
// sha256sum over the preimages), and the validation rules.
#include "storage/corestore/context/snapshot.h"

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "storage/corestore/chat/surface_contract.h"
#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

// A normal snapshot with two base inputs and two supersession edges (given out of order).
// Its digests were computed with sha256sum: the accepted-input digest over
// {"schema_version":2,"inputs":[...],"supersession_edges":[<the edges sorted>]}, the
// snapshot digest over this text with 64 zeros in "snapshot_digest", the rendered digest
// over "hello".
constexpr char kSnapshot[] =
    R"({"schema_version":1,"snapshot_id":"11111111-1111-4111-8111-111111111111","snapshot_digest":"0e055469ffbef82bcd34232a22b32d8ccf53d6442a089870a63ee75eee2c3af2","account_id":"acct","chat_id":"chat","agent_id":"main","session_id":"22222222-2222-4222-8222-222222222222","base_event_cutoff":10,"projection_watermark":5,"proposed_base_input_through_ordinal":2,"candidate_accepted_input_digest":"c658acd50e593858464cc416dc1af0a120be22765fac05486045c3c2e4284875","proposed_base_inputs":[{"input_id":"33333333-3333-4333-8333-333333333331","ordinal":1,"conversation_event_id":"44444444-4444-4444-8444-444444444441","disposition":"append","content_part_ordinals":[0],"target_input_ids":[],"relations":[],"content_digest":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"},{"input_id":"33333333-3333-4333-8333-333333333332","ordinal":2,"conversation_event_id":"44444444-4444-4444-8444-444444444442","disposition":"correct","content_part_ordinals":[0,1],"target_input_ids":["33333333-3333-4333-8333-333333333331"],"relations":[{"kind":"reply","target_event_id":"44444444-4444-4444-8444-444444444441","provider_target":{"account_id":"acct","chat_id":"chat","provider_message_id":"m1"}}],"content_digest":"dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"}],"supersession_edges":[{"superseded_input_id":"33333333-3333-4333-8333-333333333332","replacement_input_id":"33333333-3333-4333-8333-333333333331"},{"superseded_input_id":"33333333-3333-4333-8333-333333333331","replacement_input_id":"33333333-3333-4333-8333-333333333332"}],"quote_thread_relations":[],"participants":[],"recent_events":[{"event_id":"44444444-4444-4444-8444-444444444441","sequence":7,"lifecycle":"visible","content_digest":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","included_content_part_ordinals":[]}],"continuity_items":[],"retrieval_hits":[],"relevant_content_parts":{},"ambient_coverage":{"state":"full","from_exclusive":0,"through_inclusive":10,"included_events":3,"omitted_events":0},"omissions":[],"budget":{"maximum_bytes":1000,"maximum_tokens":100,"rendered_bytes":5,"rendered_tokens":2,"components":[],"truncated":false},"rendered_base":{"renderer_version":"r1","digest":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","bytes":{"storage":"inline","text":"hello"}},"created_at":"2025-01-01T00:00:00Z"})";
// The same snapshot as a producer might write it: members in another order, white space, an
// upper-case identifier, a time with an offset, a null optional member.
constexpr char kWritten[] =
    R"({"created_at": "2025-01-01T01:00:00+01:00", "rendered_base": {"renderer_version": "r1", "digest": "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824", "bytes": {"storage": "inline", "text": "hello"}}, "budget": {"maximum_bytes": 1000, "maximum_tokens": 100, "rendered_bytes": 5, "rendered_tokens": 2, "components": [], "truncated": false}, "omissions": [], "ambient_coverage": {"state": "full", "from_exclusive": 0, "through_inclusive": 10, "included_events": 3, "omitted_events": 0}, "relevant_content_parts": {}, "retrieval_hits": [], "continuity_items": [], "recent_events": [{"event_id": "44444444-4444-4444-8444-444444444441", "sequence": 7, "lifecycle": "visible", "content_digest": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc", "included_content_part_ordinals": []}], "participants": [], "quote_thread_relations": [], "supersession_edges": [{"superseded_input_id": "33333333-3333-4333-8333-333333333332", "replacement_input_id": "33333333-3333-4333-8333-333333333331"}, {"superseded_input_id": "33333333-3333-4333-8333-333333333331", "replacement_input_id": "33333333-3333-4333-8333-333333333332"}], "proposed_base_inputs": [{"input_id": "33333333-3333-4333-8333-333333333331", "ordinal": 1, "conversation_event_id": "44444444-4444-4444-8444-444444444441", "disposition": "append", "content_part_ordinals": [0], "target_input_ids": [], "relations": [], "content_digest": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"}, {"input_id": "33333333-3333-4333-8333-333333333332", "ordinal": 2, "conversation_event_id": "44444444-4444-4444-8444-444444444442", "disposition": "correct", "content_part_ordinals": [0, 1], "target_input_ids": ["33333333-3333-4333-8333-333333333331"], "relations": [{"kind": "reply", "target_event_id": "44444444-4444-4444-8444-444444444441", "provider_target": {"account_id": "acct", "chat_id": "chat", "provider_message_id": "m1"}}], "content_digest": "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"}], "candidate_accepted_input_digest": "c658acd50e593858464cc416dc1af0a120be22765fac05486045c3c2e4284875", "proposed_base_input_through_ordinal": 2, "projection_watermark": 5, "base_event_cutoff": 10, "session_id": "22222222-2222-4222-8222-222222222222", "agent_id": "main", "chat_id": "chat", "account_id": "acct", "snapshot_digest": "0e055469ffbef82bcd34232a22b32d8ccf53d6442a089870a63ee75eee2c3af2", "snapshot_id": "11111111-1111-4111-8111-111111111111", "schema_version": 1, "degradation": null})";
constexpr char kAcceptedDigest[] =
    "c658acd50e593858464cc416dc1af0a120be22765fac05486045c3c2e4284875";
constexpr char kSnapshotDigest[] =
    "0e055469ffbef82bcd34232a22b32d8ccf53d6442a089870a63ee75eee2c3af2";

base::Status Validate(const std::string& normal) {
  return validateContextSnapshot(normal, dtoMap(normal));
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// `normal` with both digests computed again, for changes the rules after the digests see.
std::string Seal(std::string normal) {
  auto fields = dtoMap(normal);
  std::vector<std::pair<std::string, std::string>> edges;
  for (const std::string& edge : dtoItems(fields["supersession_edges"])) {
    auto e = dtoMap(edge);
    edges.push_back({e["superseded_input_id"] + e["replacement_input_id"], edge});
  }
  std::sort(edges.begin(), edges.end());
  std::string accepted = R"({"schema_version":2,"inputs":)" + fields["proposed_base_inputs"] +
                         R"(,"supersession_edges":[)";
  for (size_t i = 0; i < edges.size(); ++i) accepted += (i ? "," : "") + edges[i].second;
  accepted += "]}";
  normal = Replace(normal, kAcceptedDigest, base::Sha256Hex(accepted));
  std::string zeroed = Replace(normal, kSnapshotDigest, std::string(64, '0'));
  return Replace(normal, kSnapshotDigest, base::Sha256Hex(zeroed));
}

TEST(ContextSnapshot, NormalFormAndDigests) {
  auto normal = dtoNormalize(kWritten, "context_snapshot");
  ASSERT_TRUE(normal.ok()) << normal.status().message();
  EXPECT_EQ(*normal, kSnapshot);
  EXPECT_TRUE(Validate(kSnapshot).ok()) << Validate(kSnapshot).message();

  const struct {
    const char* name;
    std::string digest;
    const char* wrapped;
  } kDigests[] = {
      {"snapshot digest", kSnapshotDigest, "snapshot digest: "},
      {"accepted input digest", kAcceptedDigest, "accepted input digest: "},
  };
  for (const auto& c : kDigests) {
    SCOPED_TRACE(c.name);
    std::string changed = c.digest;
    changed[10] = changed[10] == '0' ? '1' : '0';
    base::Status s = Validate(Replace(kSnapshot, c.digest, changed));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.Is(ErrContextBase));
    EXPECT_EQ(s.message(),
              std::string(c.wrapped) + "invalid or conflicting canonical context base");
  }

  // The edges are sorted for the accepted-input digest only: given in the other order they
  // keep it, while the snapshot digest moves.
  auto fields = dtoMap(kSnapshot);
  auto edges = dtoItems(fields["supersession_edges"]);
  ASSERT_EQ(edges.size(), 2u);
  const std::string swapped =
      Replace(kSnapshot, edges[0] + "," + edges[1], edges[1] + "," + edges[0]);
  base::Status s = Validate(swapped);
  EXPECT_EQ(s.message(), "snapshot digest: invalid or conflicting canonical context base");
  EXPECT_TRUE(Validate(Seal(swapped)).ok());
  EXPECT_EQ(Seal(swapped).find(kAcceptedDigest) != std::string::npos, true);
}

TEST(ContextSnapshot, Rules) {
  const std::string kInput2 =
      R"("disposition":"correct","content_part_ordinals":[0,1],"target_input_ids":["33333333-3333-4333-8333-333333333331"])";
  const std::string label = std::string(R"("label":")") + std::string(512, 'x') + "\"";
  const std::string item =
      R"({"item_id":"55555555-5555-4555-8555-555555555551","kind":"topic","state":"active",LABEL,"value":"v","source_event_ids":[SOURCES],"created_at":"2025-01-01T00:00:00Z","updated_at":"2025-01-01T00:00:00Z","generator":"g","generator_schema_version":1})";
  auto continuity = [&](const std::string& label_member, int sources) {
    std::string ids;
    for (int i = 0; i < sources; ++i)
      ids += std::string(i ? "," : "") + "\"44444444-4444-4444-8444-444444444441\"";
    std::string one = Replace(Replace(item, "LABEL", label_member), "SOURCES", ids);
    return Seal(
        Replace(kSnapshot, R"("continuity_items":[])", R"("continuity_items":[)" + one + "]"));
  };
  const std::string inline_base = R"("bytes":{"storage":"inline","text":"hello"})";
  const struct {
    const char* name;
    std::string snapshot;
    bool valid;
  } kCases[] = {
      {"schema version 2", Replace(kSnapshot, R"({"schema_version":1,)", R"({"schema_version":2,)"),
       false},
      {"watermark equal to the cutoff",
       Seal(Replace(kSnapshot, R"("projection_watermark":5)", R"("projection_watermark":10)")),
       true},
      {"watermark above the cutoff",
       Seal(Replace(kSnapshot, R"("projection_watermark":5)", R"("projection_watermark":11)")),
       false},
      {"correction without targets",
       Seal(Replace(
           kSnapshot, kInput2,
           R"("disposition":"correct","content_part_ordinals":[0,1],"target_input_ids":[])")),
       false},
      {"append with a separate target",
       Seal(Replace(kSnapshot, R"("disposition":"append",)",
                    R"("disposition":"append","separate_target":"new_turn",)")),
       false},
      {"through ordinal not the last",
       Seal(Replace(kSnapshot, R"("proposed_base_input_through_ordinal":2)",
                    R"("proposed_base_input_through_ordinal":1)")),
       false},
      {"label of 512 characters", continuity(label, 1), true},
      {"label of 513 characters",
       continuity(std::string(R"("label":")") + std::string(513, 'x') + "\"", 1), false},
      {"33 source events", continuity(R"("label":"l")", 33), false},
      {"blob of size 0",
       Seal(Replace(
           kSnapshot, inline_base,
           R"("bytes":{"storage":"blob","digest":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","byte_size":0})")),
       false},
      {"blob of size 1",
       Seal(Replace(
           kSnapshot, inline_base,
           R"("bytes":{"storage":"blob","digest":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","byte_size":1})")),
       true},
      {"inline text of another digest",
       Seal(Replace(kSnapshot, inline_base, R"("bytes":{"storage":"inline","text":"hello!"})")),
       false},
      {"recent event beyond the cutoff",
       Seal(Replace(kSnapshot, R"("sequence":7)", R"("sequence":11)")), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto normal = dtoNormalize(c.snapshot, "context_snapshot");
    ASSERT_TRUE(normal.ok()) << normal.status().message();
    base::Status s = Validate(*normal);
    EXPECT_EQ(s.ok(), c.valid) << s.message();
    if (!s.ok()) {
      EXPECT_TRUE(s.Is(ErrContextBase));
      EXPECT_FALSE(s.message().find("digest:") != std::string::npos) << s.message();
    }
  }
}

TEST(ContextSnapshot, ValueHelpers) {
  EXPECT_TRUE(contextLabel("a"));
  EXPECT_FALSE(contextLabel(" \t"));
  EXPECT_FALSE(contextLabel(std::string(4097, 'a')));
  EXPECT_FALSE(contextLabel("\xFF"));
  auto value = contextValue(OwnedValue::Map{{"b", 1}, {"a", OwnedValue::List{"x"}}});
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, R"({"a":["x"],"b":1})");
  EXPECT_TRUE(contextValue(OwnedValue(0.5)).Is(ErrContextBase));
  EXPECT_TRUE(validContextRelation(dtoMap(R"({"kind":"reply"})")));
  EXPECT_FALSE(validContextRelation(dtoMap(
      R"({"kind":"reply","provider_target":{"account_id":"a","chat_id":" ","provider_message_id":"m"}})")));
}

}  // namespace
}  // namespace quorvel::corestore
