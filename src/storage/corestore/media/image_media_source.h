// The exact media source of a stored message: its logical transport identifier, source
// revision, media descriptor and whether the account itself sent it. Read by
// `Store::ImageMediaSource` (store.h); callers can never substitute a locator of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "storage/corestore/conversation/envelope.h"

namespace quorvel::corestore {

struct ImageMediaSource {
  std::string TransportID;
  uint64_t SourceRevision = 0;
  std::optional<MediaAttachment> Media;
  bool FromMe = false;
};

}  // namespace quorvel::corestore
