// Delivery items and the audit log.
//
// A delivery job sends its output as numbered items. Each item gets one row of
// `job_delivery_items` before the provider is called, so that a message is never sent twice:
// an item whose outcome is unknown ("sending" when the service stopped, or "ambiguous") is
// never reserved again and waits for reconciliation by the owner.
//
// `audit_log` is the append-only record of owner-relevant actions.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "storage/sqlcipher/db.h"

namespace quorvel::corestore {

extern const base::Sentinel ErrAmbiguous;    // "delivery outcome requires reconciliation"
extern const base::Sentinel ErrDigest;       // "delivery item digest changed"
extern const base::Sentinel ErrReservation;  // "delivery item is not reserved"

// The read form of one item.
struct Delivery {
  std::string State;  // "sending", "delivered", "retry_wait", "ambiguous", "failed"
  std::optional<std::string> ProviderID;  // "provider_transport_id"
  std::optional<std::string> Error;       // "last_error"
  bool operator==(const Delivery&) const = default;
};

// The item (`job_id`, `ordinal`), or none.
base::Result<std::optional<Delivery>> deliveryOn(sqlcipher::Session& session,
                                                 std::string_view job_id, uint32_t ordinal);

}  // namespace quorvel::corestore
