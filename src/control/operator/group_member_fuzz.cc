// The group member body on arbitrary bytes: a body the route takes has every required member
// and names only the route's members, each once; its identifiers are the body's own texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/operator/transport_ingress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto member = operator_::DecodeGroupMember(body);
  if (!member) return 0;
  auto members = operator_::checkedGroupMembers(
      body,
      {"provider", "account_id", "chat_id", "provider_group_id", "provider_member_id",
       "provider_member_index", "expected_member_count", "wait_for_expected_member_count",
       "provider_cursor", "observed_at", "payload"},
      {"provider_member_index", "expected_member_count", "payload"},
      {"provider", "account_id", "chat_id", "provider_group_id", "provider_member_id",
       "provider_cursor", "observed_at", "payload"});
  if (!members || members->at("payload") != member->Payload) std::abort();
  const auto index = members->find("provider_member_index");
  const bool given = index != members->end() && index->second != "null";
  if (member->MemberIndex.has_value() != given) std::abort();
  return 0;
}
