#include "runner/capability/capability.h"

#include "base/json_reader.h"
#include "base/secret.h"
#include "base/sha256.h"
#include "base/uuid.h"

namespace quorvel::capability {

const base::Sentinel ErrInvalidUUID("invalid UUID");
const base::Sentinel ErrFieldBounds("field outside synthetic harness bounds");

base::Result<std::string> canonicalUUID(std::string_view text) {
  std::optional<std::string> canonical = base::CanonicalUUID(text);
  if (!canonical) return ErrInvalidUUID;
  return std::move(*canonical);
}

base::Result<std::string> Digest(std::string_view nonce, const Identity& identity) {
  QUORVEL_ASSIGN_OR_RETURN(std::string run_id, canonicalUUID(identity.RunID));
  std::string epoch = std::to_string(identity.Epoch);
  const std::string empty;
  const std::string_view fields[] = {
      kTag,
      nonce,
      run_id,
      epoch,
      identity.Account,
      identity.Chat,
      identity.Agent,
      identity.DelegationTarget ? std::string_view(*identity.DelegationTarget) : empty,
      identity.Worker,
  };
  for (std::string_view f : fields) {
    if (f.size() > kMaxFieldBytes || !base::json::ValidUTF8(f)) return ErrFieldBounds;
  }
  base::Sha256Hasher h;
  for (std::string_view f : fields) {
    h.UpdateBigEndian64(f.size());
    h.Update(f);
  }
  return base::HexLower(h.Finish());
}

bool Matches(std::string_view token, const Identity& identity) {
  if (token.size() > kMaxTokenBytes || !base::json::ValidUTF8(token)) return false;
  size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  if (token.find('.', second + 1) != std::string_view::npos) return false;
  std::string_view tag = token.substr(0, first);
  std::string_view nonce = token.substr(first + 1, second - first - 1);
  std::string_view digest = token.substr(second + 1);
  if (tag != kTag) return false;
  if (!canonicalUUID(nonce).ok()) return false;
  auto want = Digest(nonce, identity);
  if (!want.ok()) return false;
  return base::ConstantTimeEqual(digest, *want);
}

}  // namespace quorvel::capability
