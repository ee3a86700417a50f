// The runtime event dispatch hook: no runtime event is ever lost to automations and hooks.
// While a factory is installed, every write transaction of `Store` (`update`, and
// `updateService` through it) reads the log's greatest sequence before its closure and,
// after the closure, hands each event that the transaction added to the planner the factory
// yielded, queueing the "event_dispatch" job the planner asks for in the same transaction.
// An event and its dispatch job therefore commit together or not at all. Events written
// while no planner was installed are not revisited.
//
// The store knows nothing of automations: the dispatcher installs a factory that yields the
// planner for the running configuration. Without a factory, or when it yields no planner, a
// write runs no extra query.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "storage/corestore/events/runtime_events.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

// Plans one stored event (as the log returns it). None: the event needs no dispatch. A JSON
// object: queue one dispatch job. Any other text (null, an array, a number, nothing at all)
// fails the write with `ErrData`; an error fails it with that error. Runs inside the write
// transaction while the database's only connection is held: it must be quick and must not
// call the store.
using EventDispatchPlanner =
    std::function<base::Result<std::optional<std::string>>(const RuntimeEvent&)>;
// Yields the planner for the coming write transaction, or none. Called by every writing
// thread before its transaction opens, so it must be safe for concurrent calls; its error
// fails the write before anything runs.
using EventDispatchFactory = std::function<base::Result<std::optional<EventDispatchPlanner>>()>;

// The factory slot of one `Store`: empty when the store opens, at most one factory. Owned
// jointly by the store and every uninstall function, so an uninstall called after the store
// closed is harmless. Thread-safe.
class EventDispatchSlot {
 public:
  // Puts `factory` into the empty slot. `ErrData` for an empty function or an occupied
  // slot (the installed factory stays). The returned function clears the slot only while it
  // still holds this installation; calling it again, or after another installation, does
  // nothing.
  static base::Result<std::function<void()>> Install(const std::shared_ptr<EventDispatchSlot>& slot,
                                                     EventDispatchFactory factory);
  // The planner for one write: none without a factory or when the factory yields none; the
  // factory's error otherwise.
  base::Result<std::optional<EventDispatchPlanner>> Planner() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const EventDispatchFactory> factory_;  // guarded by mu_
};

// Runs `planner` over every event with a sequence above `before`, in ascending sequence,
// read in pages of 1,000, and queues the dispatch job of each event it plans. True when at
// least one job was queued (the caller wakes the job watchers after its commit). The
// planner's error, a refused planner value, an event that does not encode, a failed read or
// insert end the call with that error; the caller's transaction then rolls back.
base::Result<bool> attachRuntimeDispatchOn(sqlcipher::Session& session, uint64_t before,
                                           const EventDispatchPlanner& planner);

// Builds and inserts the dispatch job of `event`: kind "event_dispatch", queue "default",
// priority 0, origin "{}", at most 3 attempts, idempotency key "event-dispatch:" + the
// event's `ID`, available at `now`. Its payload is the planner's object with the value of
// its member "event" replaced by the event's JSON form (members re-sorted), or the event's
// JSON form alone when the object has no member "event". A job with the same key already
// queued is kept and no second one is made. `ErrData` for a `payload` that is not a JSON
// object of 1 byte to 16 MiB; the event's encoding error; the insert's error.
base::Status enqueueRuntimeDispatchOn(sqlcipher::Session& session, std::string_view payload,
                                      base::Time now, const RuntimeEvent& event);

}  // namespace quorvel::corestore
