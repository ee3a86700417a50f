// Surface event documents: the decoder's structural and family rules, and the extra checks
// before an event is appended.
#include "storage/corestore/chat/surface_events.h"

#include <gtest/gtest.h>

#include "storage/corestore/errors.h"

namespace quorvel::corestore {
namespace {

constexpr char kSession[] = "00000000-0000-4000-8000-000000000001";
const std::string kDigest(64, 'a');

// An event document around `payload`, with `head` members added at the front.
std::string Event(const std::string& kind, const std::string& payload,
                  const std::string& head = R"("sequence":1,)",
                  const std::string& account = R"("account_id":"local",)") {
  return "{" + head +
         R"("schema_version":1,"event_id":"00000000-0000-4000-8000-0000000000e1","emitted_at":"2025-01-01T00:00:00Z",)" +
         account + R"("session_id":")" + kSession + R"(","kind":")" + kind + R"(","payload":)" +
         payload + "}";
}

std::string SessionPayload(const std::string& session = kSession) {
  return R"({"family":"session","session_id":")" + session +
         R"(","revision":1,"agent_id":"main","state":"active"})";
}

std::string Release(const std::string& members) {
  return R"({"family":"release",)" + members +
         R"(,"platform":"linux-amd64","profile":"service_managed","state":"ok"})";
}

TEST(SurfaceEvents, Decode) {
  const std::string digest = "\"" + kDigest + "\"";
  const std::string upper = "\"" + std::string(64, 'A') + "\"";
  const struct {
    const char* name;
    std::string event;
    bool admitted;
  } kCases[] = {
      {"sequence 1", Event("session.created", SessionPayload()), true},
      {"sequence 0", Event("session.created", SessionPayload(), R"("sequence":0,)"), false},
      {"chat without account",
       Event("session.created", SessionPayload(), R"("sequence":1,"chat_id":"c",)", ""), false},
      {"chat with account",
       Event("session.created", SessionPayload(), R"("sequence":1,"chat_id":"c",)"), true},
      {"kind of another family", Event("run.started", SessionPayload()), false},
      {"unknown payload member",
       Event(
           "task.created",
           R"({"family":"task","task_id":"00000000-0000-4000-8000-000000000002","review_id":null,"state":"s","headline":null,"notification_id":null})"),
       false},
      {"digest of 64 upper-case digits",
       Event(
           "presentation.final",
           R"({"family":"presentation","run_id":"00000000-0000-4000-8000-000000000002","reason":"done","represented_digest":)" +
               upper + "}"),
       true},
      {"digest of 63 digits",
       Event(
           "presentation.final",
           R"({"family":"presentation","run_id":"00000000-0000-4000-8000-000000000002","reason":"done","represented_digest":")" +
               std::string(63, 'a') + "\"}"),
       false},
      {"blank delta text",
       Event(
           "run.text_delta",
           R"({"family":"delta","run_id":"00000000-0000-4000-8000-000000000002","stream_epoch":"00000000-0000-4000-8000-000000000003","ordinal":1,"text":"  "})"),
       false},
      {"release with only its identifier",
       Event(
           "release.bridge_installed",
           Release(
               R"("release_id":"r1","generation_id":null,"manifest_digest":null,"prior_generation_id":null,"action_reference":null)")),
       true},
      {"release without any identifier",
       Event(
           "release.bridge_installed",
           Release(
               R"("release_id":null,"generation_id":null,"manifest_digest":null,"prior_generation_id":null,"action_reference":null)")),
       false},
      {"restart required with all it needs",
       Event("release.restart_required",
             Release(R"("release_id":null,"generation_id":"g","manifest_digest":)" + digest +
                     R"(,"prior_generation_id":null,"action_reference":"a")")),
       true},
      {"restart required without action",
       Event("release.restart_required",
             Release(R"("release_id":null,"generation_id":"g","manifest_digest":)" + digest +
                     R"(,"prior_generation_id":null,"action_reference":null)")),
       false},
      {"bootstrap required with one identifier and its action",
       Event(
           "release.bootstrap_required",
           Release(
               R"("release_id":"r","generation_id":null,"manifest_digest":null,"prior_generation_id":null,"action_reference":"a")")),
       true},
      {"blank release identifier",
       Event(
           "release.bridge_installed",
           Release(
               R"("release_id":" ","generation_id":null,"manifest_digest":null,"prior_generation_id":null,"action_reference":null)")),
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto normal = DecodeSurfaceEvent(c.event);
    EXPECT_EQ(normal.ok(), c.admitted) << normal.status().message();
    if (!normal.ok()) {
      EXPECT_TRUE(normal.Is(ErrChatSession));
    }
  }
  // The normal text: members in order, the payload's family first.
  auto normal = DecodeSurfaceEvent(Event("session.created", SessionPayload()));
  ASSERT_TRUE(normal.ok());
  EXPECT_EQ(
      *normal,
      std::string(
          R"({"schema_version":1,"sequence":1,"event_id":"00000000-0000-4000-8000-0000000000e1","emitted_at":"2025-01-01T00:00:00Z","account_id":"local","session_id":")") +
          kSession + R"(","kind":"session.created","payload":)" + SessionPayload() + "}");
  const auto [sequence, session] = surfaceEventIdentity(*normal);
  EXPECT_EQ(sequence, 1u);
  EXPECT_EQ(session, kSession);
  EXPECT_EQ(surfaceEventIdentity("[]"), std::make_pair(uint64_t{0}, std::string()));
}

TEST(SurfaceEvents, NewEventChecks) {
  const std::string tool =
      R"({"family":"tool","run_id":"00000000-0000-4000-8000-000000000002","call_id":"00000000-0000-4000-8000-000000000003","name":"x","state":"s","summary":null})";
  const std::string run =
      R"({"family":"run","run_id":"00000000-0000-4000-8000-000000000002","session_id":"00000000-0000-4000-8000-0000000000ff","revision":1,"state":"s","correlation_id":null})";
  const std::string connection =
      R"({"family":"connection","state":"ready","reason":null,"snapshot_action":null})";
  std::string nil = Event("session.created", SessionPayload());
  nil.replace(nil.find("00000000-0000-4000-8000-0000000000e1"), 36,
              "00000000-0000-0000-0000-000000000000");
  const struct {
    const char* name;
    std::string event;
    bool decodes;
    bool appendable;
  } kCases[] = {
      {"session event of this session", Event("session.created", SessionPayload()), true, true},
      {"session event of another",
       Event("session.created", SessionPayload("00000000-0000-4000-8000-0000000000ff")), true,
       false},
      {"run of another session", Event("run.started", run), true, false},
      {"tool is not checked against the session", Event("tool.started", tool), true, true},
      {"connection change", Event("surface.connection.changed", connection), true, false},
      {"nil identifier", nil, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeSurfaceEvent(c.event).ok(), c.decodes);
    base::Status s = validateNewSurfaceEvent(c.event, kSession);
    EXPECT_EQ(s.ok(), c.appendable) << s.message();
    if (!s.ok()) {
      EXPECT_TRUE(s.Is(ErrChatSession));
    }
  }
  EXPECT_EQ(surfaceKindFamily("review.opened"), "interaction");
  EXPECT_EQ(surfaceKindFamily("review"), "");
}

}  // namespace
}  // namespace quorvel::corestore
