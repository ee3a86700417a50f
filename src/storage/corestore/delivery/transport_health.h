// The health record of one channel account: the one form shared by the transports that
// report it, the store that keeps the latest per account, the control service's readiness
// and status views, the Supervisor's probe and the delivery lane, which sends nothing on an
// account whose record is not ready for delivery.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace quorvel::corestore {

struct TransportHealth {
  std::string AccountID;
  // "disabled", "pairing_required", "starting", "connected", "reconnecting", "degraded",
  // "failed", "stopped".
  std::string Connection;
  std::string History;  // "idle", "syncing", "capped", "error"
  uint64_t ImportedMessages = 0;
  std::optional<uint64_t> DatabaseBytes;
  uint64_t ReconnectCount = 0;
  std::optional<base::Time> ConnectedSince;
  std::optional<std::string> LastEvent;
  std::optional<std::string> LastError;
  // Present only when catch-up polling is configured.
  std::optional<uint64_t> CatchupPollMillis;
  std::optional<base::Time> CatchupCursorAt;
  std::optional<base::Time> CatchupLastScanAt;
  std::optional<uint64_t> CatchupLastScanMillis;
  uint64_t CatchupRecoveredMessages = 0;
  std::optional<std::string> CatchupLastError;
  std::optional<base::Time> HeartbeatAt;
  base::Time UpdatedAt;  // UTC

  // The stored form: canonical JSON with all seventeen members (absent values null), times
  // in UTC with "Z" and the shortest fraction of 3, 6 or 9 digits. Decoded again before it is
  // returned, so a record the decoder would refuse is `ErrData`.
  base::Result<std::string> SourceJSON() const;
  base::Result<std::string> MarshalJSON() const { return SourceJSON(); }
  bool operator==(const TransportHealth&) const = default;
};

// The strict decoder of reports and stored records: unknown members are ignored, a known
// member given twice or a required one missing is refused; an enumeration may also be given
// as {"value": null}. `ErrData` on every refusal.
base::Result<TransportHealth> DecodeTransportHealth(std::string_view text);

// True when the account may be sent on at `now`: connected for at least 5 s and, with
// catch-up polling configured, a catch-up scan finished within this connection.
bool DeliveryReady(const std::optional<TransportHealth>& record, base::Time now);

}  // namespace quorvel::corestore
