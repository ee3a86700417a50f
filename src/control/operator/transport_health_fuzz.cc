// The transport health report body on arbitrary bytes, as the state route checks it: an
// accepted report has a stored form, and that form decodes to a report with the same stored
// form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/corestore/delivery/transport_health.h"
#include "storage/corestore/stored_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::corestore;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (body.empty() || !sourceJSONValid(body)) return 0;
  auto report = DecodeTransportHealth(body);
  if (!report.ok()) return 0;
  auto stored = report->SourceJSON();
  if (!stored.ok()) std::abort();
  auto again = DecodeTransportHealth(*stored);
  if (!again.ok()) std::abort();
  auto second = again->SourceJSON();
  if (!second.ok() || *second != *stored) std::abort();
  return 0;
}
