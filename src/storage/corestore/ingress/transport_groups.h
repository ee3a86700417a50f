// Durable buffers of provider media groups (albums): a transport reports each member of a
// group as it arrives, the buffer seals once the group is complete or quiet, or expires at its
// hard deadline, and the transport then takes the whole group and confirms its delivery at
// the buffer's revision. The operations are methods of `Store` (store.h), each one
// transaction; every deadline is computed from the caller's `now`, never from provider
// timestamps. Member payloads are opaque canonical JSON. Records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace quorvel::corestore {

inline constexpr uint32_t kGroupMembersMax = 10;
inline constexpr size_t kGroupTextMax = 512;
inline constexpr size_t kGroupPayloadMax = 1048576;
inline constexpr int64_t kGroupsPerReadyMax = 100;

struct TransportGroupMember {
  uint32_t Ordinal = 0;
  std::optional<uint32_t> Index;
  std::string ID;
  int64_t Cursor = 0;
  std::string Digest;
  std::string Payload;  // canonical JSON
  base::Time ObservedAt;
  bool operator==(const TransportGroupMember&) const = default;
};

struct TransportGroup {
  std::string ID;
  std::string Provider;
  std::string AccountID;
  std::string ChatID;
  std::string GroupID;
  std::optional<uint32_t> ExpectedCount;
  bool WaitExpected = false;
  std::string State;  // "open", "sealed", "expired", "delivered"
  uint64_t Revision = 0;
  int64_t FirstCursor = 0;
  int64_t LastCursor = 0;
  base::Time OpenedAt;
  base::Time LastMemberAt;
  base::Time QuietAt;
  base::Time HardAt;
  std::optional<base::Time> SealedAt;
  std::optional<base::Time> DeliveredAt;
  std::optional<std::string> Reason;       // "quiet", "max_members", "hard_deadline"
  std::optional<std::string> Degradation;  // why the group may be incomplete or late
  // By provider member index where given, else arrival order.
  std::vector<TransportGroupMember> Members;
  bool operator==(const TransportGroup&) const = default;

  // The answer form: member names as stored, absent optional times and reasons left out,
  // absent counts and indexes null, times in UTC with "Z".
  std::string JSON() const;
};

struct TransportGroupAdmission {
  std::string Provider;
  std::string AccountID;
  std::string ChatID;
  std::string GroupID;
  std::string MemberID;
  std::optional<uint32_t> MemberIndex;
  std::optional<uint32_t> ExpectedCount;
  bool WaitExpected = false;
  int64_t Cursor = 0;
  base::Time ObservedAt;
  std::string Payload;  // any JSON value
};

struct TransportGroupExpectation {
  std::string Provider;
  std::string AccountID;
  std::string ChatID;
  std::string GroupID;
  uint32_t ExpectedCount = 0;
};

struct TransportGroupOutcome {
  TransportGroup Buffer;
  bool Duplicate = false;
  bool Late = false;  // the member arrived after the group was delivered
  std::string JSON() const;
};

struct ReadyTransportGroups {
  std::vector<TransportGroup> Groups;
  std::optional<base::Time> Next;  // the earliest deadline of an open group
  std::string JSON() const;
};

// The buffer id of a provider group: a pure function of the four texts, written in the text
// shape of a UUID (without version or variant bits).
std::string groupBufferID(std::string_view provider, std::string_view account,
                          std::string_view chat, std::string_view group);
// Whether `id` has the shape `groupBufferID` writes.
bool groupBufferIDShape(std::string_view id);
// 64 lower-case hexadecimal digits over the canonical payload.
std::string groupPayloadDigest(std::string_view payload);
// Each text is non-blank after trimming, at most 512 bytes and valid UTF-8.
bool groupText(const std::vector<std::string_view>& texts);

}  // namespace quorvel::corestore
