#include "storage/corestore/events/dispatch.h"

#include "base/clock.h"
#include "base/json_reader.h"
#include "storage/corestore/errors.h"
#include "storage/corestore/internal/statements.h"
#include "storage/corestore/jobs.h"
#include "storage/corestore/store.h"
#include "storage/corestore/stored_json.h"
#include "storage/corestore/timestamps.h"

namespace quorvel::corestore {

namespace {

constexpr int64_t kDispatchPage = 1000;

// The dispatch payload of `event` from the planner's object `payload`.
base::Result<std::string> DispatchPayload(std::string_view payload, const std::string& event_json) {
  if (payload.empty() || payload.size() > kStoredJSONMax || !sourceJSONValid(payload)) {
    return ErrData;
  }
  // Members by name; a repeated member keeps its last value, as a decoder into a map does.
  std::map<std::string, std::string, std::less<>> members;
  base::json::Reader r(payload);
  if (r.Next() != base::json::Token::kBeginObject) return ErrData;
  for (;;) {
    base::json::Token t = r.Next();
    if (t == base::json::Token::kEndObject) break;
    if (t != base::json::Token::kKey) return ErrData;
    std::string name = r.escaped() ? base::json::Unescape(r.text()) : std::string(r.text());
    std::string_view raw;
    if (!r.SkipValue(r.Next(), &raw)) return ErrData;
    members.insert_or_assign(std::move(name), std::string(raw));
  }
  auto event = members.find("event");
  if (event == members.end()) return event_json;
  event->second = event_json;
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    if (out.size() > 1) out.push_back(',');
    if (!sourceString(name, &out)) return ErrData;
    out.push_back(':');
    out.append(compactJSON(raw));
  }
  out.push_back('}');
  return sourceStructJSON(out);
}

}  // namespace

base::Result<std::function<void()>> EventDispatchSlot::Install(
    const std::shared_ptr<EventDispatchSlot>& slot, EventDispatchFactory factory) {
  if (!factory) return ErrData;
  auto installed = std::make_shared<const EventDispatchFactory>(std::move(factory));
  {
    std::lock_guard<std::mutex> lock(slot->mu_);
    if (slot->factory_ != nullptr) return ErrData;
    slot->factory_ = installed;
  }
  std::weak_ptr<EventDispatchSlot> weak = slot;
  std::weak_ptr<const EventDispatchFactory> mine = installed;
  return std::function<void()>([weak, mine] {
    std::shared_ptr<EventDispatchSlot> held = weak.lock();
    if (held == nullptr) return;
    std::lock_guard<std::mutex> lock(held->mu_);
    // Only this installation is cleared: a later one stays in place.
    if (!mine.expired() && held->factory_ == mine.lock()) held->factory_.reset();
  });
}

base::Result<std::optional<EventDispatchPlanner>> EventDispatchSlot::Planner() const {
  std::shared_ptr<const EventDispatchFactory> factory;
  {
    std::lock_guard<std::mutex> lock(mu_);
    factory = factory_;
  }
  if (factory == nullptr) return std::optional<EventDispatchPlanner>();
  return (*factory)();
}

base::Result<bool> attachRuntimeDispatchOn(Session& session, uint64_t before,
                                           const EventDispatchPlanner& planner) {
  uint64_t cursor = before;
  bool queued = false;
  for (;;) {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<RuntimeEvent> page,
                             runtimeEventsAfterOn(session, cursor, kDispatchPage));
    for (const RuntimeEvent& event : page) {
      cursor = event.Sequence;
      QUORVEL_ASSIGN_OR_RETURN(std::optional<std::string> payload, planner(event));
      if (!payload) continue;
      const base::Time now = base::Time::FromWall(base::Clock::Real().WallNow());
      QUORVEL_RETURN_IF_ERROR(enqueueRuntimeDispatchOn(session, *payload, now, event));
      queued = true;
    }
    if (static_cast<int64_t>(page.size()) < kDispatchPage) return queued;
  }
}

base::Status enqueueRuntimeDispatchOn(Session& session, std::string_view payload, base::Time now,
                                      const RuntimeEvent& event) {
  if (payload.empty() || payload.size() > kStoredJSONMax || !sourceJSONValid(payload)) {
    return ErrData;
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string event_json, runtimeEventJSON(event));
  QUORVEL_ASSIGN_OR_RETURN(std::string job_payload, DispatchPayload(payload, event_json));
  QUORVEL_ASSIGN_OR_RETURN(DurableJob job, NewQueuedJob("event_dispatch", job_payload, "{}",
                                                        "event-dispatch:" + event.ID, now));
  return enqueueOn(session, job).status();
}

// ---- Store operations ----

base::Result<std::function<void()>> Store::InstallEventDispatchFactory(
    EventDispatchFactory factory) {
  return EventDispatchSlot::Install(dispatch_slot_, std::move(factory));
}

base::Status Store::AttachRuntimeEventDispatch(const base::Context& ctx, const RuntimeEvent& event,
                                               std::string_view payload, base::Time now) {
  if (event.Sequence < 1 || event.Sequence > static_cast<uint64_t>(INT64_MAX)) return ErrData;
  base::Result<std::string> given = runtimeEventJSON(event);
  if (!given.ok()) return ErrData;
  QUORVEL_RETURN_IF_ERROR(update(ctx, [&](Session& s) -> base::Status {
    QUORVEL_ASSIGN_OR_RETURN(std::vector<RuntimeEvent> stored,
                             runtimeEventsAfterOn(s, event.Sequence - 1, 1));
    if (stored.size() != 1 || stored[0].ID != event.ID) return ErrData;
    QUORVEL_ASSIGN_OR_RETURN(std::string stored_json, runtimeEventJSON(stored[0]));
    if (stored_json != *given) return ErrData;
    return enqueueRuntimeDispatchOn(s, payload, now, event);
  }));
  notifyJobs();
  return base::Status();
}

}  // namespace quorvel::corestore
