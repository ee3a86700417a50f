// Feeds arbitrary bytes to the message normaliser: it must refuse or produce an event that is
// one JSON object whose event id is the stable id of its envelope, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_value.h"
#include "telegramaccount/normalize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const telegram::User bot{42, true, "Kelm", std::string("kelm_bot")};
  auto got = telegramaccount::NormalizeMessage("a1", raw, bot, base::Time::FromUnix(1781589039),
                                               "visible");
  if (!got.ok()) return 0;
  auto event = base::json::Parse(got->Event, 1024);
  if (!event.ok() || !event->is_object()) std::abort();
  auto id = telegramaccount::StableEventID("a1", got->Envelope.ChatID, got->Envelope.TransportID);
  const base::json::Value* field = event->Find("event_id");
  if (!id.ok() || field == nullptr || field->text != *id) std::abort();
  return 0;
}
