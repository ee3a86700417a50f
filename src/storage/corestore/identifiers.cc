#include "storage/corestore/identifiers.h"

#include "base/uuid.h"

namespace quorvel::corestore {

base::Result<std::string> newUUID() { return base::RandomUUID(); }

bool parseSourceUUID(std::string_view text) { return base::CanonicalUUID(text).has_value(); }

std::optional<std::string> normalizedUUID(std::string_view text) {
  return base::CanonicalUUID(text);
}

bool nonNilSurfaceID(std::string_view text) {
  return base::IsCanonicalUUID(text) && text != "00000000-0000-0000-0000-000000000000";
}

std::string nameUUID(const base::Digest256& digest) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = digest[i];
  b[6] = (b[6] & 0x0F) | 0x80;
  b[8] = (b[8] & 0x3F) | 0x80;
  return base::UUIDText(b);
}

base::Digest256 taggedFieldsDigest(std::string_view tag,
                                   const std::vector<std::string_view>& fields) {
  base::Sha256Hasher h;
  h.Update(tag);
  h.Update("\0", 1);
  for (std::string_view f : fields) {
    h.UpdateBigEndian64(f.size());
    h.Update(f);
  }
  return h.Finish();
}

}  // namespace quorvel::corestore
